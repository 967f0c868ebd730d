// What a run with several workers asks of the host: how many processors
// it may use, and that the signals which end a run reach its main thread.
#pragma once

#include "platform_types.hpp"

// The processors this process may run on (its affinity, not the machine's
// count); at least 1.
unsigned usable_processors();
// The calling thread (a worker) no longer takes the signals that end a
// run, nor the alarm of one held up: the main thread takes them, whose
// handlers see every batch. Nothing on Windows, whose console handler runs
// on a thread of its own.
void leave_ending_signals_to_main_thread();
// Asks, before a worker starts, what the calls ask once per process and
// could not ask safely beside other threads (the umask, read by setting it).
void prepare_for_workers();
// A folder handle of its own for a worker, the same folder as `folder`
// (a new descriptor; on Windows the path): errno, or 0.
int share_folder(const folder_handle& folder, folder_handle& copy);

// Where each worker may have a descriptor table of its own (Linux: threads
// that share one wait for each other in the kernel's lock of it at every
// open and close), the main thread's descriptors reach a worker through
// this source (a pidfd of the process); where they may not, workers share
// the table and every call below takes the handle as it is.
struct descriptor_source {
    int pidfd = -1;  // -1: the table is shared
};
// Made by the main thread before any worker starts; false in `own` where
// the kernel refuses (pidfd_getfd before Linux 5.6, a seccomp filter) or
// /proc, through which a signal removes a worker's temporary files, is
// missing.
descriptor_source open_descriptor_source();
void close_descriptor_source(descriptor_source& source);
// In a worker, first: a table of its own, a copy of the main thread's now.
// False: it goes on sharing it.
bool leave_shared_table(const descriptor_source& source);
// The worker's own handle of the main thread's `folder`: errno, or 0.
int take_folder(const descriptor_source& source, const folder_handle& folder, folder_handle& own);
// The thread that made a batch, where it has a table of its own, else 0:
// a signal handler in the main thread removes its files through it.
int own_table_task();
// Removes `name` in `folder` of the table of thread `task` (own_table_task),
// from a signal handler: only calls such a handler may make.
void remove_in_task(int task, const folder_handle& folder, const char* name);
