// Workers that convert whole folders at once (-j), each with a batch of its
// own, while the main thread walks the tree and says everything: a folder's
// record (its -v lines, how it ended) is handed back to the main thread,
// which tells it in the order the walk found the folders, once it is final
// (its outputs durable, or failed), through the same code as a run without
// workers. No worker prints, counts or touches the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "convert.hpp"
#include "folder_report.hpp"

// What a worker heard of a folder's run, in order: an output made durable
// (with its rows), or one up to date.
struct job_event {
    bool converted = false;
    int n = 0;
    std::uint32_t rows = 0;
};

// One folder for a worker, and what became of it.
struct folder_job {
    folder_report report;  // as the main thread began it; the worker adds the listings' facts
    // Its folders, the main thread's own handles (closed once it is told),
    // and what the walk listed of it (`listed` false: it listed nothing).
    run_folders folders;
    bool output_exists = false;
    bool listed = false, outputs_listed = false;
    std::vector<int> scan_numbers, output_numbers;
    std::vector<int> present;  // past the gaps: its scan files, which folders.present views
    // What the worker did.
    std::vector<job_event> events;
    run_outcome outcome;
    std::optional<run_outcome> failure;  // its waiting outputs failed at their commit
    bool ended = false;                  // convert_folder returned
    bool final = false;                  // nothing more will be heard of it
};

// What the front end does with a job: in the worker, once the folder's run
// has ended (`ended`, with the worker's own handles of its folders); in the
// main thread, to tell a final one (`tell`).
struct job_hooks {
    void* context = nullptr;
    void (*ended)(void* context, folder_job& job, const run_folders& own) = nullptr;
    void (*tell)(void* context, folder_job& job) = nullptr;
    // In the main thread, every twentieth of a second while it waits for
    // the oldest job (the status line's clock goes on).
    void (*waiting)(void* context) = nullptr;
};

struct worker_pool;
struct pool_deleter {
    // Ends the workers (each between files, their waiting outputs given up)
    // and closes the jobs' folders.
    void operator()(worker_pool* pool) const;
};
using worker_owner = std::unique_ptr<worker_pool, pool_deleter>;

// `count` workers converting in `format`, with at most `window` folders
// handed out past the oldest one not yet told.
worker_owner start_workers(unsigned count, std::size_t window, const output_format& format,
                           bool watched, const job_hooks& hooks);
// Hands a job to the workers, telling the final ones at the front; waits
// while the window is full (not once the run is asked to end).
void hand_job(worker_pool& pool, std::unique_ptr<folder_job> job);
// Tells every job handed out, waiting for each: before the main thread says
// anything of its own, and at the run's end.
void finish_jobs(worker_pool& pool);
// The run was asked to end: the workers stop between files; the jobs final
// by then are told in order up to the first that is not, the others never.
void stop_workers(worker_pool& pool);
