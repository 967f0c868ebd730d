// What each platform's file layer provides to the shared one (file_io.cpp):
// single system calls, and the outputs waiting to be renamed into place,
// which a signal handler removes. Included by the file layer, and by tests
// that put faults into its calls.
#pragma once

#include <csignal>
#include <cstdint>

#include "file_io.hpp"

// The outputs written and waiting for commit_outputs, possibly of several
// folders, and the one being written (the last, not yet finished): the one
// state a signal or console handler sees, which removes every temporary file
// of them. An entry counts once it is complete; the counts grow after.
struct held_folder {
    folder_handle at = no_folder;  // what `path` leads from
    path_text path{};
    folder_handle handle = no_folder;
    // Its flush commits one log holding every change made before, after a
    // cache flush (flush_commits_earlier): its files need only their data
    // written before their renames.
    bool logged = false;
    // It gives new files an ACL of its own (a default ACL): a replacement
    // that had none must lose it.
    bool default_acl = false;
};
struct waiting_output {
    name_text temporary{};  // in its folder
    name_text name{};       // what it replaces there
    int tag = 0;
    io_handle file = no_file;  // held open until it is made durable, where the platform does that
    std::size_t folder = 0;    // in `folders`
};
struct pending_outputs {
    std::array<held_folder, waiting_outputs_capacity> folders{};
    volatile std::sig_atomic_t folder_count = 0;
    // New outputs may still be made in the last folder (else a new one is held).
    bool last_folder_current = false;
    std::array<waiting_output, waiting_outputs_capacity> outputs{};
    volatile std::sig_atomic_t count = 0;
};
extern pending_outputs pending;

// Whether finished temporary files stay open until the commit makes them
// durable, one by one: on POSIX, where a rename needs no file closed.
#ifdef _WIN32
inline constexpr bool flush_at_commit = false;
#else
inline constexpr bool flush_at_commit = true;
#endif

// Splits an output's path into the target's folder and name: after the last
// separator, or on Windows after a drive ("C:name"); false when too long.
bool split_path(const char* path, output_target& target);

// Opens the folder `path` of the folder `at` to make files in: no_folder
// with errno set on failure. "" is `at` itself.
folder_handle open_folder(folder_handle at, const char* path);
// Creates the file `name` in the folder, which must not exist yet, with at
// most `permissions`; no_file with errno set on failure.
io_handle create_new_at(folder_handle folder, const char* folder_path, const char* name, bool text,
                        unsigned permissions);
// Puts `from` in the place of `to` in the folder, replacing it; errno, or 0.
int rename_at(folder_handle folder, const char* folder_path, const char* from, const char* to);
int remove_at(folder_handle folder, const char* folder_path, const char* name);
// Puts the folder's entries, renames included, on stable storage.
int sync_folder(folder_handle folder);
// Whether the folder's flush (sync_folder) also makes durable every write
// that completed before it, with the file metadata changed by then: a file
// system whose flush commits a log that holds all earlier changes, in order,
// after a flush of the disk's cache. False where that is not known.
bool flush_commits_earlier(folder_handle folder);
// Whether the folder gives the files made in it an ACL (a default ACL).
bool has_default_acl(folder_handle folder);
// Done with a temporary file's content: its writing out to the disk is
// started, and the file stays open for make_durable at the batch's commit;
// or, where the platform flushes each file as it closes it
// (flush_at_commit false), it is flushed here. errno, or 0.
int finish_temporary(io_handle file);
// A finished temporary file's content and size on stable storage, only this
// file's; with `data_only`, its content written to the disk and no more, for
// a folder whose flush commits the rest (flush_commits_earlier). errno, or 0.
int make_durable(io_handle file, bool data_only);
// Gives a temporary file that replaces `target`, made in `folder` (the
// target's, held), the target's access: its permission bits, owner and
// group where the system lets us, and ACL.
int take_on_access(io_handle temporary, const output_target& target, const held_folder& folder);
// Whether the user may write the existing output `target`, as opening it
// for writing would tell: errno, or 0.
int may_write(const output_target& target);
// Opens a device for writing; errno, or 0.
int open_device(const output_target& target, io_handle& file);
int set_modified_time(io_handle file, file_time time);

// What a name is, looked at without following a link in its place.
struct name_status {
    enum class kind { missing, regular, link, folder, device, other };
    kind is = kind::missing;
    // Of a regular file: what an update and a replacement need.
    std::int64_t size = 0;
    file_time modified = 0;
    unsigned permissions = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};
// Looks at `path` of the folder `at`, a link there as itself: errno, or 0
// (a missing name is no error).
int look_at(folder_handle at, const char* path, name_status& status);
// What the symbolic link `path` of the folder `at` holds, spelt so that the
// file operations can take it: errno, or 0.
int read_link(folder_handle at, const char* path, path_text& target);
// Whether a link's target leads from the root (or a drive), not from the
// folder the link is in.
bool is_absolute_path(const char* path);

// One read or write call: the bytes moved, or -1 with errno set.
long read_some(io_handle file, unsigned char* into, std::size_t size);
long write_some(io_handle file, const unsigned char* bytes, std::size_t size);
// Unpredictable bits, asked of the system once per process.
std::uint64_t random_seed();

// The primitive calls the shared layer makes for outputs, in one table:
// each platform fills `native_calls` with its own; a test puts a fault into
// any of them (a full disk at the K-th write, a failed flush, a refused
// rename) with no real file system behind it.
struct platform_calls {
    folder_handle (*open_folder)(folder_handle at, const char* path);
    io_handle (*create_new_at)(folder_handle folder, const char* folder_path, const char* name,
                               bool text, unsigned permissions);
    long (*read_some)(io_handle file, unsigned char* into, std::size_t size);
    long (*write_some)(io_handle file, const unsigned char* bytes, std::size_t size);
    int (*finish_temporary)(io_handle file);
    int (*make_durable)(io_handle file, bool data_only);
    int (*rename_at)(folder_handle folder, const char* folder_path, const char* from,
                     const char* to);
    int (*remove_at)(folder_handle folder, const char* folder_path, const char* name);
    int (*sync_folder)(folder_handle folder);
    int (*look_at)(folder_handle at, const char* path, name_status& status);
    int (*read_link)(folder_handle at, const char* path, path_text& target);
};
extern const platform_calls native_calls;
// The table the layer uses from now on: `native_calls` unless a test says.
void use_platform_calls(const platform_calls& calls);
