// What each platform's file layer provides to the shared one (file_io.cpp):
// single system calls, and where the pending temporary output is kept for a
// signal handler. Included by the file layer only.
#pragma once

#include <csignal>

#include "file_io.hpp"

// The temporary output being written, if any: a signal handler removes it.
extern path_text temporary_path;
extern volatile std::sig_atomic_t temporary_pending;

// One read or write call: the bytes moved, or -1 with errno set.
long read_some(io_handle file, unsigned char* into, std::size_t size);
long write_some(io_handle file, const unsigned char* bytes, std::size_t size);
// Creates a file that must not exist yet; no_file with errno set on failure.
io_handle create_new(const char* path, bool text);
// Puts `from` in the place of `to`, replacing it; errno, or 0.
int replace_file(const char* from, const char* to);
int remove_file(const char* path);
long process_id();

// Creates a new temporary file beside `path` and makes it the pending one.
int create_temporary(const char* path, bool text, io_handle& file);
