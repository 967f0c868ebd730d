// What the files layer's own files share: a batch's outputs, written and
// waiting to be committed, possibly in several folders, and the one being
// written (the last, not yet finished): the one state a signal or console
// handler reads, which removes every temporary file of them. An entry
// counts once it is complete; the counts grow after.
#pragma once

#include <chrono>
#include <csignal>

#include "output_batch.hpp"
#include "platform_threads.hpp"

struct held_folder {
    folder_handle at;  // what `path` leads from
    path_text path;
    unsigned number;  // the putter's number of the folder's run
    folder_handle handle;
    // Its flush commits one log holding every change made before, after a
    // cache flush (flush_commits_earlier): its files need only their data
    // written before their renames.
    bool logged;
    // It gives new files an ACL of its own (a default ACL): a replacement
    // that had none must lose it.
    bool default_acl;
    // The folder of the scan files of the folder's run, held open to look at
    // them again as their outputs commit (`scan_known`): the output folder's
    // own handle where it is the same, else one of its own (`scan_owned`).
    bool scan_known;
    bool scan_owned;
    folder_handle scan_handle;
};
struct waiting_output {
    name_text temporary;  // in its folder
    name_text name;       // what it replaces there
    io_handle file;       // held open until it is made durable, where the platform does that
    std::size_t folder;   // in `folders`
};
struct output_batch {
    std::array<held_folder, waiting_outputs_capacity> folders;
    volatile std::sig_atomic_t folder_count;
    std::array<waiting_output, waiting_outputs_capacity> outputs;
    volatile std::sig_atomic_t count;
    // Beside each waiting output, what its putter told of it.
    std::array<output_facts, waiting_outputs_capacity> facts;
    // The worker thread that made it, where that thread has a descriptor
    // table of its own (its folders' handles are in it), else 0.
    int task;
    std::chrono::steady_clock::time_point first_waiting;
    std::chrono::steady_clock::duration longest_wait;
};

// The table of platform calls in use.
const platform_calls& platform();

// Splits an output's path into the target's folder and name: after the last
// separator, or on Windows after a drive ("C:name"); false when too long.
bool split_path(const char* path, output_target& target);
