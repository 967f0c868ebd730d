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
