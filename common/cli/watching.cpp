/*
 * Decides when a scan file that may still be growing can be converted, and how long to sleep
 * between passes. After begin_watching, a pass calls watch_entered for a folder, ready_to_convert
 * for its scan files and watched_outcome when its run ends; wait_for_pass then sleeps until the
 * next pass. What they learn is kept in one watched_folder per folder identity. The notices reach
 * heard from within wait_for_pass, and ready_to_convert weighs them against the file's size and
 * how long it has looked the same, leaving in the shared deadline the time at which an unready
 * file settles.
 */
#include "watching.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform_signals.hpp"
#include "reporting.hpp"

namespace {

using std::chrono::milliseconds;

// N of "N.bin" as the scan files are named (no sign, no leading zero); -1
// for any other name.
int scan_number(std::string_view name) {
    // Five to fourteen characters leave one to ten digits before ".bin", and ten is as many as the
    // largest int has.
    if (!name.ends_with(".bin") || name.size() < 5 || name.size() > 14) {
        return -1;
    }
    const std::string_view digits = name.substr(0, name.size() - 4);
    // "0.bin" gives 0, but "07.bin" is refused, so no two names stand for the same number.
    if (digits.size() > 1 && digits[0] == '0') {
        return -1;
    }
    long n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n <= 2147483647L ? static_cast<int>(n) : -1;
}

// A notice: what it tells of its folder's scan files, and whether a pass is due.
void heard(void* context, const watch_notice& notice) {
    watch_state& state = *static_cast<watch_state*>(context);
    using kind = watch_notice::kind;
    const auto now = watch_clock::now();
    if (notice.is == kind::overflow) {
        state.pass_due = true;  // notices were lost: look at everything
        // A resume above 0 relies on every change before it having been told, which no longer
        // holds once notices are lost.
        for (auto& [identity, folder] : state.folders) {
            folder.resume = 0;
        }
        return;
    }
    const auto known = state.by_watch.find(notice.watch);
    if (known == state.by_watch.end()) {
        return;
    }
    watched_folder& folder = state.folders[known->second];
    const std::string_view name = notice.name.data();
    if (notice.folder) {
        // A folder below, made or moved in: a pass finds it (-r).
        state.pass_due =
            state.pass_due || notice.is == kind::created || notice.is == kind::moved_in;
        return;
    }
    if (name == scan_info_name) {
        // A new acquisition: its scan files start again.
        if (notice.is == kind::closed_written || notice.is == kind::moved_in) {
            // With n at -1, the next ready_to_convert sees any scan file as new, so an earlier
            // failure or settle time does not carry over to the new acquisition.
            folder.n = -1;
            folder.resume = 0;
            folder.written = folder.closed = -1;
            state.pass_due = true;
        }
        state.last_arrival = now;
        return;
    }
    const int n = scan_number(name);
    if (n < 0) {
        return;
    }
    state.last_arrival = now;
    // With resume at 7, a notice for 3.bin sends the next pass back to the start, while one for
    // 7.bin changes nothing here, as the pass begins there anyway.
    if (n < folder.resume && notice.is != kind::other) {
        folder.resume = 0;  // a scan file converted before changed, came or went
    }
    // A number is never in both slots. Writing 5.bin sets written to 5, its close moves the 5 to
    // closed, and a further write moves it back and clears closed.
    switch (notice.is) {
        case kind::written:
            folder.written = n;
            folder.closed = folder.closed == n ? -1 : folder.closed;
            break;
        case kind::closed_written:
            folder.closed = n;
            folder.written = folder.written == n ? -1 : folder.written;
            state.pass_due = true;
            break;
        case kind::moved_in:
            folder.closed = n;  // complete as it came
            folder.written = folder.written == n ? -1 : folder.written;
            state.pass_due = true;
            break;
        default:
            break;
    }
}

}  // namespace

void begin_watching(watch_state& state) {
    // A poll interval given by the user keeps the queue from being opened at all, so every folder
    // is then polled.
    state.notices = state.given.poll_ms == 0 && open_watcher(state.queue) == 0;
    state.last_arrival = watch_clock::now();
}

void end_watching(watch_state& state) { close_watcher(state.queue); }

void watch_entered(watch_state& state, const folder_handle& folder, const char* path,
                   bool scan_folder) {
    file_identity identity{};
    // Without an identity the folder has no entry: current stays null, so ready_to_convert lets
    // every scan file through and watched_outcome records nothing.
    if (folder_identity(folder, identity) != 0) {
        state.current = nullptr;
        return;
    }
    // A folder met again, even by another path, keeps its first entry and path. Map entries do not
    // move when others are added, so current stays valid.
    auto [at, made] = state.folders.try_emplace(identity);
    watched_folder& watched = at->second;
    if (made) {
        watched.path = path;
        if (state.notices && notices_see_all(folder)) {
            if (const int error = watch_folder(state.queue, folder, watched.watch); error != 0) {
                watched.watch = -1;
                // Any other error also leaves the folder polled, but without a warning.
                if (error == ENOSPC && !state.limit_warned) {
                    state.limit_warned = true;
                    warning_line(state.reports, path,
                                 "past the system's limit of watches: it and the folders after "
                                 "it are polled");
                }
            } else {
                state.by_watch[watched.watch] = identity;
            }
        }
        state.polled = state.polled || watched.watch < 0;
    }
    if (scan_folder) {
        state.current = &watched;
        state.current_folder = &folder;
        if (!watched.counted) {
            watched.counted = true;
            ++state.scan_folders;
        }
    }
}

bool ready_to_convert(void* context, int n, std::uint32_t rows, const file_look& scan) {
    watch_state& state = *static_cast<watch_state*>(context);
    if (state.current == nullptr) {
        return true;
    }
    watched_folder& folder = *state.current;
    const auto now = watch_clock::now();
    // Any difference in number, row count or look restarts the settle time and clears an earlier
    // failure, so a file that failed is tried again once it changes.
    if (folder.n != n || !(folder.look == scan) || folder.rows != rows) {
        state.last_arrival = now;  // a scan file came, grew or changed
        folder.n = n;
        folder.rows = rows;
        folder.look = scan;
        folder.since = now;
        folder.offered = folder.failed = false;
    }
    if (folder.failed) {
        return false;  // said as it is: again only once it changes
    }
    // Both factors are widened to 64 bits before multiplying, so a large row count cannot wrap. A
    // file longer than its rows need also counts as complete.
    const bool complete =
        scan.size >= static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(sizeof(scan_row));
    // With a settle time of 500 ms, a watched file unchanged for 200 ms is ready after the first
    // pass only if it is complete and its close was noticed. At 500 ms it is offered even if
    // short, unless a write is still open, and watched_outcome then records the failure.
    const bool settled = now - folder.since >= milliseconds(state.given.settle_ms);
    bool ready = false;
    if (state.first_pass) {
        ready = complete;  // what the folder holds, as -u converts it; a short one waits
    } else if (folder.watch >= 0) {
        // Its writer's close is seen: a file written since is not ready;
        // one that no notice told of, or that stopped short, is once settled.
        ready = folder.written != n && ((complete && folder.closed == n) || settled);
    } else {
        ready = settled;
    }
    if (ready && folder.watch < 0 && state.current_folder != nullptr) {
        // Polled: a writer that still holds it open, where the host tells.
        char name[16];
        std::snprintf(name, sizeof name, "%d.bin", n);
        ready = !held_for_writing(*state.current_folder, name);
    }
    // A file with a write still open sets no deadline, since its close will itself make a pass
    // due. For the others the earliest settle time of all folders wins.
    if (!ready && folder.written != n) {
        state.deadline =
            std::min(state.deadline, folder.since + milliseconds(state.given.settle_ms));
    }
    // Kept so that watched_outcome can tell a failure of the file handed over from one at a file
    // that was held back.
    folder.offered = ready;
    return ready;
}

void watched_outcome(watch_state& state, const run_outcome& outcome) {
    if (state.current == nullptr) {
        return;
    }
    watched_folder& folder = *state.current;
    const bool scan_failed = outcome.end == run_end::scan_file_short ||
                             outcome.end == run_end::z_elev_out_of_bounds ||
                             outcome.end == run_end::row_count_too_large;
    if (scan_failed && folder.offered && outcome.n == folder.n) {
        folder.failed = true;
    }
    // The next pass starts where this one stopped, where notices tell of
    // every change before it.
    const bool stopped_at_scan =
        outcome.end == run_end::scan_file_waiting || scan_failed ||
        (outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT);
    // If the run stopped at 7.bin, the next pass starts at 7. A polled folder starts at 0 again,
    // because nothing would tell of a change to the earlier files.
    folder.resume = folder.watch >= 0 && stopped_at_scan ? outcome.n : 0;
    state.current = nullptr;
    state.current_folder = nullptr;
}

bool wait_for_pass(watch_state& state) {
    state.first_pass = false;
    const milliseconds poll{state.given.poll_ms > 0 ? state.given.poll_ms : 1000};
    for (;;) {
        if (end_asked() != 0) {
            return false;
        }
        const auto now = watch_clock::now();
        // last_arrival moves with notices and also when ready_to_convert sees a file change, so
        // arrivals in polled folders put off the idle end too.
        if (state.given.idle_ms > 0 &&
            now - state.last_arrival >= milliseconds(state.given.idle_ms)) {
            return false;
        }
        if (state.pass_due || now >= state.deadline) {
            state.pass_due = false;
            // Cleared because the coming pass sets it anew from the files it finds not ready.
            state.deadline = watch_clock::time_point::max();
            return true;
        }
        auto until = state.deadline;
        if (state.polled || !state.notices) {
            until = std::min(until, now + poll);
        }
        if (state.given.idle_ms > 0) {
            until = std::min(until, state.last_arrival + milliseconds(state.given.idle_ms));
        }
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on waits of 0. A time
        // already past gives 0, and -1 stands for no time limit, when neither a deadline, a poll
        // nor an idle limit applies.
        const long timeout =
            until == watch_clock::time_point::max()
                ? -1
                : static_cast<long>(std::chrono::ceil<milliseconds>(
                                        std::max(until - now, watch_clock::duration{}))
                                        .count());
        if (state.notices) {
            const int handed =
                wait_for_notices(state.queue, static_cast<int>(timeout), heard, &state);
            // A wait cut short by a deadline or the idle limit is not a poll: the top of the loop
            // deals with those.
            if (handed == 0 && (state.polled || !state.notices) &&
                watch_clock::now() >= now + poll) {
                state.pass_due = true;
            }
        } else {
            wait_for_notices(state.queue, static_cast<int>(timeout), heard, &state);
            state.pass_due = true;  // a poll: look again
        }
    }
}

bool say_incomplete(watch_state& state) {
    bool none = true;
    for (auto& [identity, folder] : state.folders) {
        // n below 0 means that no scan file of this folder is being waited for.
        if (folder.n < 0 || folder.offered || folder.failed || folder.failed_end >= 0) {
            continue;  // converted, or its failure said
        }
        none = false;
        char name[32];
        std::snprintf(name, sizeof name, "%d.bin", folder.n);
        const std::string path = joined_path(folder.path, name);
        char what[96];
        // The division drops a row only partly written: 60 and a half rows of 100 are told as 60.
        const long long held = folder.look.size / static_cast<long long>(sizeof(scan_row));
        if (held < static_cast<long long>(folder.rows)) {
            std::snprintf(what, sizeof what, "incomplete: %lld rows of %lu", held,
                          static_cast<unsigned long>(folder.rows));
        } else {
            std::snprintf(what, sizeof what, "%s", "still being written");
        }
        error_line(state.reports, path.c_str(), what);
    }
    return none;
}
