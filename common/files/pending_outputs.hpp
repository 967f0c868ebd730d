// What the files layer's own files share: the outputs written and waiting
// for commit_outputs, possibly of several folders, and the one being
// written (the last, not yet finished): the one state a signal or console
// handler sees, which removes every temporary file of them. An entry
// counts once it is complete; the counts grow after. Zero-initialised, so
// that it takes no room in the program file: the counts tell what holds.
#pragma once

#include <csignal>

#include "outputs.hpp"

struct held_folder {
    folder_handle at;  // what `path` leads from
    path_text path;
    folder_handle handle;
    // Its flush commits one log holding every change made before, after a
    // cache flush (flush_commits_earlier): its files need only their data
    // written before their renames.
    bool logged;
    // It gives new files an ACL of its own (a default ACL): a replacement
    // that had none must lose it.
    bool default_acl;
};
struct waiting_output {
    name_text temporary;  // in its folder
    name_text name;       // what it replaces there
    int tag;
    io_handle file;      // held open until it is made durable, where the platform does that
    std::size_t folder;  // in `folders`
};
struct pending_outputs {
    std::array<held_folder, waiting_outputs_capacity> folders;
    volatile std::sig_atomic_t folder_count;
    // New outputs may still be made in the last folder (else a new one is held).
    bool last_folder_current;
    std::array<waiting_output, waiting_outputs_capacity> outputs;
    volatile std::sig_atomic_t count;
};
extern pending_outputs pending;

// The table of platform calls in use.
const platform_calls& platform();

// Splits an output's path into the target's folder and name: after the last
// separator, or on Windows after a drive ("C:name"); false when too long.
bool split_path(const char* path, output_target& target);
