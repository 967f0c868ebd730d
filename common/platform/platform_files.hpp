// The host's calls on files: each one system call, or a few that together
// answer one question, with errno (or a reason of platform_types.hpp) back.
// The rules that use them live in the files layer above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform_types.hpp"

// Opens the file `path` of the folder `at` for reading; a FIFO (which would
// wait for a writer), a socket or a device is refused as not_regular_file.
// A folder opens, and its read fails. Its size, times and identity, where
// asked, from the same look at the file that tells it is regular.
int open_input(const folder_handle& at, const char* path, io_handle& file,
               file_look* look = nullptr);
// Closes an open file and marks it absent; the close's own error, or 0.
int close_file(io_handle& file);
// One read or write call: the bytes moved, or -1 with errno set.
long read_some(io_handle file, unsigned char* into, std::size_t size);
long write_some(io_handle file, const unsigned char* bytes, std::size_t size);
// One read of the bytes at `offset` of a file opened by open_input, as they
// lie on disk: the bytes moved, or -1 with errno set.
long read_at(io_handle file, unsigned char* into, std::size_t size, std::int64_t offset);

// Looks at the file `path` of the folder `at` leads to, a link followed:
// errno, or 0.
int look_at_file(const folder_handle& at, const char* path, file_look& look);
// The modification time alone, of an open file.
file_time modified_time(io_handle file);
int set_modified_time(io_handle file, file_time time);
// The same of the file `name` of a folder held open, for a file closed already.
int set_modified_time_at(const folder_handle& folder, const char* name, file_time time);

// Looks at `path` of the folder `at`, a link there as itself: errno, or 0
// (a missing name is no error).
int look_at(const folder_handle& at, const char* path, name_status& status);
// What the symbolic link `path` of the folder `at` holds, spelt so that the
// file operations can take it: errno, or 0.
int read_link(const folder_handle& at, const char* path, path_text& target);

// Creates the file `name` in the folder, which must not exist yet, with at
// most `permissions`; no_file with errno set on failure.
io_handle create_new_at(const folder_handle& folder, const char* name, bool text,
                        unsigned permissions);
// Puts `from` in the place of `to` in the folder, replacing it; errno, or 0.
int rename_at(const folder_handle& folder, const char* from, const char* to);
int remove_at(const folder_handle& folder, const char* name);
// Done with a temporary file's content: its writing out to the disk is
// started, and the file stays open for make_durable at the batch's commit;
// or, where the platform flushes each file as it closes it
// (flush_at_commit false), it is flushed here. errno, or 0.
int finish_temporary(io_handle file);
// A finished temporary file's content and size on stable storage, only this
// file's; with `data_only`, its content written to the disk and no more, for
// a folder whose flush commits the rest (flush_commits_earlier). errno, or 0.
int make_durable(io_handle file, bool data_only);
// Whether finished temporary files stay open until the commit makes them
// durable, one by one: on POSIX, where a rename needs no file closed.
#ifdef _WIN32
inline constexpr bool flush_at_commit = false;
#else
inline constexpr bool flush_at_commit = true;
#endif

// Gives a temporary file that replaces `replaced`, the file `name` of the
// held folder `folder`, its access: its permission bits, owner and group
// where the system lets us, and ACL; where the folder gives new files an
// ACL of its own (`default_acl`) and `replaced` had none, none either.
int take_on_access(io_handle temporary, const folder_handle& folder, const char* name,
                   const name_status& replaced, bool default_acl);
// Whether the user may write the existing file `path` of the folder `at`,
// `file` as look_at told it, as opening it for writing would tell: errno, or 0.
int may_write(const folder_handle& at, const char* path, const name_status& file);
// Opens the device `path` of the folder `at` for writing; errno, or 0.
int open_device(const folder_handle& at, const char* path, io_handle& file);

// Unpredictable bits, asked of the system once per process.
std::uint64_t random_seed();

// Opens the file `path` for appending lines to, creating it where missing,
// never waiting on it: a FIFO without a reader is refused at once. What it
// is, in `status` (of the file its links lead to), and its link count in
// `links`: where it is the null device, `stream` stays null and the result
// is 0; any other device, a FIFO, a socket or a folder is refused as
// not_regular_file. errno, or 0.
int open_log_stream(const char* path, std::FILE*& stream, name_status& status,
                    std::uint64_t& links);
// The last name of the file an open stream is, as the system knows it: on
// Windows after it mapped the name it was given (a trailing dot or space
// dropped, "x\." and "x\y\.." resolved, an 8.3 name long, a drive made with
// subst followed); elsewhere the name given stands. ENOSYS where the system
// does not tell; errno, or 0.
int stream_final_name(std::FILE* stream, name_text& name);

// Opens the file `path` as a C stream in `mode` ("rb" to read, "ab" to
// append), on Windows through the wide calls so that any name works: null,
// with errno set, on failure.
std::FILE* open_stream(const char* path, const char* mode);
// Which file an open stream reads or writes: errno, or 0.
int stream_identity(std::FILE* stream, file_identity& identity);
// What a C stream opened for writing holds, written out and on stable
// storage: errno, or 0.
int make_stream_durable(std::FILE* stream);
// Standard input read as the bytes it holds (on Windows not as text).
void binary_input(std::FILE* stream);
