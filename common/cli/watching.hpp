// Watching folders while scan files arrive: what each watched folder holds
// of its first scan file not converted yet, what the host's notices told of
// it, and the rules that tell when it is ready: complete (its rows all
// there) and no longer written (its writer closed it, or, where no close can
// be seen, unchanged for the settle time). A pass converts what is ready, as
// -u converts; the wait between passes takes no CPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "convert.hpp"
#include "options.hpp"
#include "platform_watch.hpp"

struct reporter;

using watch_clock = std::chrono::steady_clock;

// One watched folder: a few dozen bytes and its path.
struct watched_folder {
    std::string path;  // as messages name it
    int watch = -1;    // the host's watch, or -1: polled
    // Its first scan file not converted: N, the rows it needs, how it
    // looked when last seen and since when it looks so.
    int n = -1;
    std::uint32_t rows = 0;
    file_look look{};
    watch_clock::time_point since{};
    bool offered = false;  // handed to the conversion as it looks now
    bool failed = false;   // and failed so: said once, again only if it changes
    bool counted = false;  // among the scan folders watched
    // The gaps said already: those below this number, and the first
    // missing scan file a folder ended at.
    int gaps_said_below = 0;
    int missing_said = -1;
    // The failure said last (how the run ended, at which scan file, why):
    // the same again is not said again.
    int failed_end = -1;
    int failed_at = 0;
    int failed_error = 0;
    // What the notices told: a scan file written since its last close, and
    // one closed after its last write.
    int written = -1;
    int closed = -1;
    // Where its next pass starts: the scan files before it were converted,
    // and no notice told of a change to them since (0 where polled).
    int resume = 0;
};

struct watch_state {
    const options& given;
    reporter& reports;
    watcher queue{};
    bool notices = false;       // the host gives notices
    bool limit_warned = false;  // past its limit of watches
    bool polled = false;        // some folder is polled
    std::map<file_identity, watched_folder> folders{};
    std::unordered_map<int, file_identity> by_watch{};
    watched_folder* current = nullptr;              // of the folder being converted
    const folder_handle* current_folder = nullptr;  // and the folder itself, open
    bool first_pass = true;
    std::size_t scan_folders = 0;  // scan folders watched
    bool pass_due = false;
    watch_clock::time_point last_arrival{};
    watch_clock::time_point deadline = watch_clock::time_point::max();
};

// Opens the queue of notices, where the host gives them.
void begin_watching(watch_state& state);
void end_watching(watch_state& state);
// A folder a pass entered, watched from now on; the one being converted
// when `scan_folder`.
void watch_entered(watch_state& state, const folder_handle& folder, const char* path,
                   bool scan_folder);
// The driver's question: whether N.bin, as `scan` shows it, is ready.
bool ready_to_convert(void* context, int n, std::uint32_t rows, const file_look& scan);
// How the current folder's run ended: a scan file it was handed that failed
// is said once.
void watched_outcome(watch_state& state, const run_outcome& outcome);
// Waits until a pass is due: false when the watch is to end (a signal
// asked, or --idle passed with no scan file arriving).
bool wait_for_pass(watch_state& state);
// Names the scan files not converted at the end, still incomplete or
// written: true when there are none.
bool say_incomplete(watch_state& state);
