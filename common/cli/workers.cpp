// The workers of a run with -j: each takes whole folders, converts them
// into a batch of its own, and commits it before it waits for more, so a
// folder's report is never held by an idle worker.
#include "workers.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform_signals.hpp"
#include "platform_threads.hpp"

struct worker_pool {
    const output_format& format;
    job_hooks hooks;
    std::size_t window;
    bool watched;
    std::mutex lock;
    std::condition_variable work;   // a job waits for a worker, or the workers are to stop
    std::condition_variable told;   // a job is final
    std::deque<folder_job*> queue;  // not yet taken by a worker
    std::deque<std::unique_ptr<folder_job>> handed;  // in the walk's order, not yet told
    bool stopping = false;
    descriptor_source source;  // how a worker with a table of its own takes the jobs' folders
    std::vector<std::thread> threads;
};

namespace {

// One worker: the jobs it took whose outputs may still wait in its batch,
// and the one it converts.
struct worker {
    worker_pool& pool;
    std::vector<folder_job*> held;
    folder_job* current = nullptr;
};

folder_job* held_job(worker& me, unsigned number) {
    for (folder_job* job : me.held) {
        if (job->report.number == number) {
            return job;
        }
    }
    return nullptr;
}

// Every job whose run has ended and whose outputs wait no more is final.
void finish_ended(worker& me) {
    bool any = false;
    {
        const std::lock_guard guard(me.pool.lock);
        std::erase_if(me.held, [&any](folder_job* job) {
            if (!job->ended) {
                return false;
            }
            job->final = true;
            any = true;
            return true;
        });
    }
    if (any) {
        me.pool.told.notify_one();
    }
}

void scan_info_opened(void*) {}
void converted(void* context, unsigned folder, int n, std::uint32_t rows) {
    if (folder_job* job = held_job(*static_cast<worker*>(context), folder)) {
        job->events.push_back({.converted = true, .n = n, .rows = rows});
    }
}
void skipped(void* context, int n) {
    if (folder_job* job = static_cast<worker*>(context)->current) {
        job->events.push_back({.converted = false, .n = n});
    }
}
void folder_failed(void* context, unsigned folder, const run_outcome& outcome) {
    if (folder_job* job = held_job(*static_cast<worker*>(context), folder);
        job != nullptr && !job->failure) {
        job->failure = outcome;
    }
}
void batch_done(void* context) { finish_ended(*static_cast<worker*>(context)); }

// The job's folders as the worker's own handles, or errno.
int take_folders(const worker_pool& pool, const folder_job& job, run_folders& own) {
    own = job.folders;
    own.input_at = no_folder;
    own.output_at = no_folder;
    int error = take_folder(pool.source, job.folders.input_at, own.input_at);
    if (error == 0 &&
        (error = take_folder(pool.source, job.folders.output_at, own.output_at)) != 0) {
        close_folder(own.input_at);
    }
    return error;
}

void work(worker_pool& pool) {
    leave_ending_signals_to_main_thread();
    leave_shared_table(pool.source);  // before its batch, which then knows
    worker me{.pool = pool, .held = {}};
    const run_events events{&me, scan_info_opened, converted, skipped, folder_failed, batch_done};
    run_batch batch = make_run_batch(pool.watched);
    for (;;) {
        // Its batch is committed before it waits for more, and as soon as
        // the main thread waits for one of its folders (the oldest not yet
        // told): so the window moves on. Asked under the lock it waits
        // with, so no job is taken by another between the two.
        folder_job* job = nullptr;
        bool commit = false;
        {
            std::unique_lock guard(pool.lock);
            if (!me.held.empty() &&
                (pool.queue.empty() || std::find(me.held.begin(), me.held.end(),
                                                 pool.handed.front().get()) != me.held.end())) {
                commit = true;
            } else {
                pool.work.wait(guard, [&pool] { return pool.stopping || !pool.queue.empty(); });
                if (pool.queue.empty() || end_asked() != 0) {
                    break;
                }
                job = pool.queue.front();
                pool.queue.pop_front();
            }
        }
        if (commit) {
            if (end_asked() != 0) {
                break;  // what waits is given up with the batch
            }
            commit_batch(batch, events);
            finish_ended(me);
            continue;
        }
        me.held.push_back(job);
        me.current = job;
        run_folders own;
        if (const int error = take_folders(pool, *job, own); error != 0) {
            // As a folder that cannot be opened, which ends before its
            // first output: the earlier folders' are committed first.
            commit_batch(batch, events);
            job->outcome = {.end = run_end::scan_info_not_opened, .error = error};
        } else {
            job->outcome = convert_folder(pool.format, own, events, batch);
        }
        me.current = nullptr;
        if (job->outcome.end == run_end::interrupted) {
            break;  // never told; what waits is given up with the batch
        }
        pool.hooks.ended(pool.hooks.context, *job, own);
        close_folder(own.input_at);
        close_folder(own.output_at);
        job->ended = true;
        if (!job->outcome.waiting) {
            finish_ended(me);
        }
    }
    pool.told.notify_one();
}

void close_job(folder_job& job) {
    close_folder(job.folders.input_at);
    close_folder(job.folders.output_at);
}

// Tells the final jobs at the front; waits for the front one while more
// than `keep` are handed out, unless the run is asked to end.
void tell_front(worker_pool& pool, std::size_t keep) {
    for (;;) {
        std::unique_ptr<folder_job> job;
        {
            std::unique_lock guard(pool.lock);
            if (pool.handed.empty()) {
                return;
            }
            if (!pool.handed.front()->final) {
                if (pool.handed.size() <= keep || end_asked() != 0) {
                    return;
                }
                // A signal wakes no one: look at end_asked now and then.
                if (pool.told.wait_for(guard, std::chrono::milliseconds(50)) ==
                        std::cv_status::timeout &&
                    pool.hooks.waiting != nullptr) {
                    guard.unlock();
                    pool.hooks.waiting(pool.hooks.context);
                }
                continue;
            }
            job = std::move(pool.handed.front());
            pool.handed.pop_front();
        }
        pool.hooks.tell(pool.hooks.context, *job);
        close_job(*job);
    }
}

void end_workers(worker_pool& pool) {
    {
        const std::lock_guard guard(pool.lock);
        pool.stopping = true;
    }
    pool.work.notify_all();
    for (std::thread& thread : pool.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace

void pool_deleter::operator()(worker_pool* pool) const {
    end_workers(*pool);
    for (const std::unique_ptr<folder_job>& job : pool->handed) {
        close_job(*job);
    }
    close_descriptor_source(pool->source);
    delete pool;
}

worker_owner start_workers(unsigned count, std::size_t window, const output_format& format,
                           bool watched, const job_hooks& hooks) {
    prepare_for_workers();
    worker_owner pool(new worker_pool{.format = format,
                                      .hooks = hooks,
                                      .window = window,
                                      .watched = watched,
                                      .lock = {},
                                      .work = {},
                                      .told = {},
                                      .queue = {},
                                      .handed = {},
                                      .stopping = false,
                                      .source = open_descriptor_source(),
                                      .threads = {}});
    pool->threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        pool->threads.emplace_back(work, std::ref(*pool));
    }
    return pool;
}

void hand_job(worker_pool& pool, std::unique_ptr<folder_job> job) {
    {
        const std::lock_guard guard(pool.lock);
        pool.queue.push_back(job.get());
        pool.handed.push_back(std::move(job));
    }
    pool.work.notify_one();
    tell_front(pool, pool.window);
}

void finish_jobs(worker_pool& pool) { tell_front(pool, 0); }

void stop_workers(worker_pool& pool) {
    end_workers(pool);
    tell_front(pool, 0);
}
