// What each platform's file layer provides to the shared one (file_io.cpp):
// single system calls, and where the pending temporary output is kept for a
// signal handler. Included by the file layer only.
#pragma once

#include <csignal>
#include <cstdint>

#include "file_io.hpp"

// The file being made for an output, if any: a temporary file, or a new file
// under the output's own name. A signal handler removes it.
extern path_text temporary_path;
extern volatile std::sig_atomic_t temporary_pending;

// One read or write call: the bytes moved, or -1 with errno set.
long read_some(io_handle file, unsigned char* into, std::size_t size);
long write_some(io_handle file, const unsigned char* bytes, std::size_t size);
// Creates a file that must not exist yet, with at most `permissions`;
// no_file with errno set on failure.
io_handle create_new(const char* path, bool text, unsigned permissions);
// Puts `from` in the place of `to`, replacing it; errno, or 0.
int replace_file(const char* from, const char* to);
int remove_file(const char* path);
// Unpredictable bits, asked of the system once per process.
std::uint64_t random_seed();
// Writes `content` over an open file from its start and, for a regular file,
// cuts it to that length, with the ending signals held, so that it is never
// left half written by them; a regular file's room is taken first, so a
// full disk fails before anything is overwritten. errno, or 0.
int write_in_place(io_handle file, bool regular, std::span<const unsigned char> content);

// Makes one folder; one that is there already is no error. errno, or 0.
int make_folder(const char* path);
// How much of a path names where it starts: "/", "C:\\", "\\\\server\\share\\"...
std::size_t root_length(const char* path);

// Creates a new temporary file beside `path` and makes it the pending one.
int create_temporary(const char* path, bool text, unsigned permissions, io_handle& file);
