#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_list.hpp"
#include "folder_report.hpp"
#include "folder_walk.hpp"
#include "menu.hpp"
#include "operands.hpp"
#include "options.hpp"
#include "platform_arguments.hpp"
#include "platform_threads.hpp"
#include "reporting.hpp"
#include "run_report.hpp"
#include "watching.hpp"
#include "workers.hpp"

#ifndef PROJECT_NAME
#error "the build defines PROJECT_NAME and PROJECT_VERSION"
#endif

namespace {

// One run of the command line: what it was given and where it is.
struct command_line_run {
    const output_format& format;
    reporter& reports;
    const options& given;
    const run_files& own;  // its log and list
    run_events events;
    run_batch batch;
    unsigned next_number = 0;
    folder_report current;  // the folder being converted, when `converting`
    bool converting = false;
    std::deque<folder_report> ended;  // converted, their outputs waiting
    bool first_folder_done = false;   // its outputs appear at once; later ones may wait
    bool all_converted = true;
    std::vector<int> present;  // past the gaps: the scan files of the folder being converted
    // Watching: its folders' state; in a pass after the first, a folder
    // that converted nothing and failed nothing logs no line.
    watch_state* watching = nullptr;
    bool later_pass = false;
    file_time started = 0;           // when the run began: no temporary of an earlier one is newer
    worker_pool* workers = nullptr;  // with -j: they convert, the run tells
};

// A folder is done: counted, and its line logged; in the report, its scan
// files and itself (`folder`, where it was converted), its `warnings` and
// its `failure`.
void folder_done(command_line_run& run, bool ok, long converted, long up_to_date,
                 const char* logged, bool warned = false, const folder_report* folder = nullptr,
                 const std::vector<std::string>& warnings = {},
                 const report_failure* failure = nullptr) {
    ++run.reports.counts.folders_done;
    run.reports.counts.folders_failed += ok ? 0 : 1;
    const folder_state state = !ok      ? folder_state::failed
                               : warned ? folder_state::warning
                                        : folder_state::ok;
    if (run.later_pass && state == folder_state::ok && converted == 0) {
        update_status_line(run.reports);
        return;
    }
    run.all_converted =
        log_folder(run.reports, state, converted, up_to_date, logged) && ok && run.all_converted;
    report_folder(run.reports, state, logged, folder, warnings, failure);
    update_status_line(run.reports);
}

// The temporary files a killed run left where a folder's outputs go, a
// warning a line, said where `said` (in any case counted, and added to
// `warnings` for the report). Never removed: a
// temporary file another run still writes looks the same, and nothing tells
// them apart but that run's end.
void say_leftovers(command_line_run& run, const folder_report& folder, bool said,
                   std::vector<std::string>& warnings) {
    char what[160];
    const auto warn_leftover = [&](const char* what_of) {
        ++run.reports.counts.warnings;
        if (reporting_run(run.reports)) {
            warnings.emplace_back(what_of);  // for the report
        }
        if (said) {
            warning_line(run.reports, folder.output.c_str(), what_of);
        }
    };
    const auto warn_named = [&](const std::string& name) {
        std::snprintf(what, sizeof what,
                      "%s is a temporary file left by an interrupted run; remove it once no run "
                      "writes here",
                      name.c_str());
        warn_leftover(what);
    };
    for (const std::string& name : folder.leftover_names) {
        warn_named(name);  // a dry run names each
    }
    if (folder.leftovers == 1 && folder.leftover_names.empty()) {
        warn_named(folder.oldest_leftover);
    } else if (folder.leftovers > 1 && folder.leftover_names.empty()) {
        std::snprintf(what, sizeof what,
                      "%ld temporary files left by interrupted runs, the oldest %s; remove them "
                      "once no run writes here (-n names them)",
                      folder.leftovers, folder.oldest_leftover.c_str());
        warn_leftover(what);
    }
}

// A folder that converted all is done, with what the user should know of it
// said first: on standard error, except where an update converted nothing
// there (a nightly run would repeat it; a dry run is asked for to be told),
// and in any case in the log and the summary's count, a warning a line.
void converted_done(command_line_run& run, const folder_report& folder) {
    const bool said = !run.given.update || run.given.dry_run || folder.converted > 0;
    std::vector<std::string> warnings;  // for the report: every one, said or not
    const auto warn = [&](const char* what) {
        ++run.reports.counts.warnings;
        if (reporting_run(run.reports)) {
            warnings.emplace_back(what);
        }
        if (said) {
            warning_line(run.reports, folder.input.c_str(), what);
        }
    };
    char what[160];
    // Watching, each gap is said once, as it is first seen.
    watched_folder* watched = folder.watched;
    for (const auto& [first, last] : folder.gaps) {
        if (watched != nullptr) {
            if (first < watched->gaps_said_below) {
                continue;
            }
            watched->gaps_said_below = last + 1;
        }
        if (first == last) {
            std::snprintf(what, sizeof what, "%d.bin is missing; converted past it", first);
        } else {
            std::snprintf(what, sizeof what, "%d.bin to %d.bin are missing; converted past them",
                          first, last);
        }
        warn(what);
    }
    if (folder.not_converted > 0 && watched != nullptr && watched->missing_said == folder.missing) {
        // said when first seen
    } else if (folder.not_converted > 0) {
        if (watched != nullptr) {
            watched->missing_said = folder.missing;
        }
        // An update says it where outputs of the scan files after it stand:
        // a scan file removed since its neighbours were converted.
        const auto warn_gap = [&](const char* text) {
            ++run.reports.counts.warnings;
            if (reporting_run(run.reports)) {
                warnings.emplace_back(text);
            }
            if (said || folder.later_outputs) {
                warning_line(run.reports, folder.input.c_str(), text);
            }
        };
        if (folder.not_converted == 1) {
            std::snprintf(what, sizeof what, "%d.bin is missing; %d.bin after it was not converted",
                          folder.missing, folder.after_missing);
        } else {
            std::snprintf(what, sizeof what,
                          "%d.bin is missing; %d.bin and %ld more scan file%s after it were not "
                          "converted",
                          folder.missing, folder.after_missing, folder.not_converted - 1,
                          folder.not_converted == 2 ? "" : "s");
        }
        warn_gap(what);
    }
    if (folder.no_rows) {
        warn("scaninfo.dat gives 0 rows: every image is empty");
    }
    if (const rows_beyond& beyond = folder.beyond; beyond.files > 0) {
        char files[64];
        if (beyond.files == 1) {
            std::snprintf(files, sizeof files, "%d.bin holds", beyond.first);
        } else {
            std::snprintf(files, sizeof files, "%d.bin and %d more scan file%s hold", beyond.first,
                          beyond.files - 1, beyond.files == 2 ? "" : "s");
        }
        const unsigned long long given = beyond.given;
        const unsigned long long last = beyond.held - 1;
        if (last == given) {
            std::snprintf(what, sizeof what,
                          "%s %llu rows; scaninfo.dat gives %llu: row %llu not converted", files,
                          static_cast<unsigned long long>(beyond.held), given, given);
        } else {
            std::snprintf(what, sizeof what,
                          "%s %llu rows; scaninfo.dat gives %llu: rows %llu to %llu not converted",
                          files, static_cast<unsigned long long>(beyond.held), given, given, last);
        }
        warn(what);
    }
    for (const int n : folder.gone) {
        std::array<char, 16> output{};  // "2147483647.tif" and its NUL
        numbered_name(output, run.format.name_format, n);
        const std::string shown =
            folder.output_elsewhere ? joined_path(folder.output, output.data()) : output.data();
        std::snprintf(what, sizeof what,
                      "%s has no scan file %d.bin; it is kept from an earlier scan", shown.c_str(),
                      n);
        warn(what);
    }
    say_leftovers(run, folder, said, warnings);
    folder_done(run, true, folder.converted, folder.up_to_date, folder.logged.c_str(),
                folder.no_rows || folder.not_converted > 0 || folder.beyond.files > 0 ||
                    !folder.gone.empty() || folder.leftovers > 0,
                &folder, warnings);
}

// The temporary files a killed run left where the folder's outputs go
// (`output`), older than this run: from the search's listing where it made
// one, else from one made now. A newer one may be another run's, still
// being written.
void note_leftovers(command_line_run& run, const walk_found& found, const folder_handle& output) {
    std::vector<std::string> listed;
    const std::vector<std::string>* names = found.temporaries;
    if (names == nullptr) {
        bool holds_scan_info = false;
        std::vector<std::string> subfolders;
        std::vector<int> scan_numbers;
        if (list_folder(output, holds_scan_info, subfolders, scan_numbers, nullptr, nullptr,
                        run.format.name_format, &listed) != 0) {
            return;
        }
        names = &listed;
    }
    folder_report& folder = run.current;
    for (const std::string& name : *names) {
        name_status status;
        if (look_at(output, name.c_str(), status) != 0 || status.is != name_status::kind::regular ||
            status.modified >= run.started) {
            continue;
        }
        if (folder.leftovers++ == 0 || status.modified < folder.oldest_leftover_time) {
            folder.oldest_leftover = name;
            folder.oldest_leftover_time = status.modified;
        }
        if (run.given.dry_run) {
            folder.leftover_names.push_back(name);
        }
        if (reporting_run(run.reports)) {
            folder.leftovers_all.push_back(name);
        }
    }
    std::sort(folder.leftover_names.begin(), folder.leftover_names.end());
    std::sort(folder.leftovers_all.begin(), folder.leftovers_all.end());
}

// What the listings of a folder that converted all, up to its first missing
// scan file `n`, tell: the scan files after `n`, and in a dry run the
// outputs without a scan file. From the search's own listing where it made
// one, else from one made now; under -o, the outputs from a listing of the
// output folder (`output`, unless it does not exist yet). Only a dry run
// looks at output names.
void check_listings(const command_line_run& run, folder_report& folder, const walk_found& found,
                    int n, const folder_handle& output, bool output_exists) {
    const char* output_format = run.given.dry_run ? run.format.name_format : nullptr;
    const bool beside = run.given.output_folder == nullptr;
    const std::vector<int>* scans = found.scan_numbers;
    const std::vector<int>* outputs = found.output_numbers;
    std::vector<int> scans_listed, outputs_listed, others;
    std::vector<std::string> subfolders;
    bool holds_scan_info = false;
    if (scans == nullptr) {
        if (list_folder(found.input, holds_scan_info, subfolders, scans_listed,
                        beside ? output_format : nullptr, &outputs_listed) != 0) {
            return;
        }
        scans = &scans_listed;
        outputs = beside && output_format != nullptr ? &outputs_listed : nullptr;
    }
    folder.missing = n;
    for (const int number : *scans) {
        if (number > n) {
            folder.after_missing =
                folder.not_converted == 0 ? number : std::min(folder.after_missing, number);
            ++folder.not_converted;
            if (reporting_run(run.reports)) {
                folder.not_converted_numbers.push_back(number);
            }
            if (run.given.update && output_exists && !folder.later_outputs) {
                std::array<char, 16> name{};
                name_status status{};
                folder.later_outputs = numbered_name(name, run.format.name_format, number) &&
                                       look_at(output, name.data(), status) == 0 &&
                                       status.is != name_status::kind::missing;
            }
        }
    }
    std::sort(folder.not_converted_numbers.begin(), folder.not_converted_numbers.end());
    if (output_format == nullptr) {
        return;
    }
    if (outputs == nullptr) {
        if (!output_exists || list_folder(output, holds_scan_info, subfolders, others,
                                          output_format, &outputs_listed) != 0) {
            return;
        }
        outputs = &outputs_listed;
    }
    // Below `n` every scan file is there: the run went through them.
    others.clear();
    std::copy_if(scans->begin(), scans->end(), std::back_inserter(others),
                 [n](int number) { return number > n; });
    std::sort(others.begin(), others.end());
    for (const int number : *outputs) {
        if (number >= n && !std::binary_search(others.begin(), others.end(), number)) {
            folder.gone.push_back(number);
        }
    }
    std::sort(folder.gone.begin(), folder.gone.end());
    folder.output_elsewhere = !beside;
}

// The numbers of the scan files of a folder, ascending, from the search's
// own listing where it made one, else from one made now.
void scan_files_present(const walk_found& found, std::vector<int>& present) {
    if (found.scan_numbers != nullptr) {
        present = *found.scan_numbers;
    } else {
        std::vector<int> outputs;
        std::vector<std::string> subfolders;
        bool holds_scan_info = false;
        if (list_folder(found.input, holds_scan_info, subfolders, present, nullptr, &outputs) !=
            0) {
            present.clear();
        }
    }
    std::sort(present.begin(), present.end());
}

// The gaps before the scan files `present` up to `end`, where the run
// ended, as ranges of missing numbers.
void past_gaps_of(const std::vector<int>& present, int end,
                  std::vector<std::pair<int, int>>& gaps) {
    int next = 0;
    for (const int number : present) {
        if (number >= end) {
            break;
        }
        if (number > next) {
            gaps.emplace_back(next, number - 1);
        }
        next = std::max(next, number + 1);
    }
}

// The first scan file of a folder that has no 0.bin, from the search's own
// listing where it made one, else from one made now: 0 for none.
int first_scan_file(const walk_found& found) {
    std::vector<int> listed, outputs;
    std::vector<std::string> subfolders;
    bool holds_scan_info = false;
    const std::vector<int>* scans = found.scan_numbers;
    if (scans == nullptr) {
        if (list_folder(found.input, holds_scan_info, subfolders, listed, nullptr, &outputs) != 0) {
            return 0;
        }
        scans = &listed;
    }
    int first = 0;
    for (const int number : *scans) {
        first = number > 0 && (first == 0 || number < first) ? number : first;
    }
    return first;
}

// Reports the ended folders before the one numbered `before`.
void report_ended(command_line_run& run, unsigned before) {
    while (!run.ended.empty() && run.ended.front().number < before) {
        const folder_report& folder = run.ended.front();
        if (!folder.failure) {
            converted_done(run, folder);
        } else {
            report(run.reports, folder.shown(), *folder.failure);
            std::vector<std::string> warnings;
            say_leftovers(run, folder, true, warnings);
            const report_failure failure = failure_of(run.format, *folder.failure);
            folder_done(run, false, folder.converted, folder.up_to_date, folder.logged.c_str(),
                        false, &folder, warnings, &failure);
        }
        run.ended.pop_front();
    }
}

folder_report* folder_numbered(command_line_run& run, unsigned number) {
    if (run.converting && run.current.number == number) {
        return &run.current;
    }
    for (folder_report& folder : run.ended) {
        if (folder.number == number) {
            return &folder;
        }
    }
    return nullptr;
}

void say_converted(void* context, unsigned number, int n, std::uint32_t rows) {
    auto& run = *static_cast<command_line_run*>(context);
    report_ended(run, number);
    ++run.reports.counts.converted;
    if (folder_report* folder = folder_numbered(run, number)) {
        ++folder->converted;
        if (reporting_run(run.reports)) {
            folder->scans.push_back({.n = n, .converted = true, .rows = rows});
        }
        if (run.given.verbose || run.given.dry_run) {
            print_converted(run.reports, folder->shown(), n, rows);
        }
    }
    update_status_line(run.reports);
}
void say_up_to_date(void* context, int n) {
    auto& run = *static_cast<command_line_run*>(context);
    ++run.current.up_to_date;
    if (reporting_run(run.reports)) {
        run.current.scans.push_back({.n = n, .converted = false, .rows = 0});
    }
    ++run.reports.counts.up_to_date;
    update_status_line(run.reports);
}
void nothing_at_scan_info(void*) {}
void folder_failed(void* context, unsigned number, const run_outcome& outcome) {
    auto& run = *static_cast<command_line_run*>(context);
    if (folder_report* folder = folder_numbered(run, number);
        folder != nullptr && !folder->failure) {
        folder->failure = outcome;
    }
}
// A batch is committed: its folders are reported, and their log lines made
// durable with it, so that after a power cut the log holds whole lines of
// folders whose outputs are there.
void batch_done(void* context) {
    auto& run = *static_cast<command_line_run*>(context);
    report_ended(run, ~0u);
    sync_log(run.reports);
    sync_report(run.reports);
}

// Commits what waits and reports every folder ended: before anything else
// is said of a later folder.
void settle(command_line_run& run) {
    if (run.workers != nullptr) {
        finish_jobs(*run.workers);
    } else {
        commit_batch(run.batch, run.events);
    }
}

// The part of N a folder belongs to: a hash of its operand's real path
// (`real`) joined with the folder's path below the operand (`path` past the
// operand's own spelling). So `runs`, `./runs/`, a link to it or its
// absolute path give each folder the same part, on every machine that
// mounts the archive at the same place, and on Windows whichever separators
// its path has. Never device and inode numbers: they differ between hosts.
unsigned long shard_of(const options& given, std::string_view real, std::string_view operand,
                       std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    const auto add = [&hash](char c) {
        hash = (hash ^ static_cast<unsigned char>(is_separator(c) ? '/' : c)) * 0x100000001b3u;
    };
    for (const char c : real) {
        add(c);
    }
    std::string_view below = path.substr(std::min(operand.size(), path.size()));
    while (!below.empty() && is_separator(below.front())) {
        below.remove_prefix(1);
    }
    if (!below.empty()) {
        if (real.empty() || !is_separator(real.back())) {
            add('/');
        }
        for (const char c : below) {
            add(c);
        }
    }
    return static_cast<unsigned long>(hash % given.shards) + 1;
}

// Watching: whether the folder's run failed as it failed last, which was
// said then (the next pass would repeat it at every arrival).
bool watched_failure_said(command_line_run& run, const run_outcome& outcome) {
    watched_folder* watched = run.current.watched;
    if (watched == nullptr) {
        return false;
    }
    const bool failed = outcome.end != run_end::scan_file_waiting &&
                        outcome.end != run_end::interrupted &&
                        !(outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT);
    if (!failed) {
        if (outcome.end != run_end::scan_file_waiting) {
            watched->failed_end = -1;  // converted past it
        }
        return false;
    }
    const int end = static_cast<int>(outcome.end);
    if (watched->failed_end == end && watched->failed_at == outcome.n &&
        watched->failed_error == outcome.error) {
        return true;
    }
    watched->failed_end = end;
    watched->failed_at = outcome.n;
    watched->failed_error = outcome.error;
    return false;
}

void folder_converted(command_line_run& run, const run_outcome& outcome, const walk_found& found);

// With -j, in the worker that converted the folder: its gaps and listings
// checked, as a run without workers checks them.
void job_ended(void* context, folder_job& job, const run_folders& own) {
    const auto& run = *static_cast<const command_line_run*>(context);
    const run_outcome& outcome = job.outcome;
    if (run.given.past_gaps) {
        past_gaps_of(job.present, outcome.n, job.report.gaps);
    }
    if (outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT && outcome.n > 0) {
        const walk_found found{
            .path = job.report.input.c_str(),
            .input = own.input_at,
            .scan_numbers = job.listed ? &job.scan_numbers : nullptr,
            .output_numbers = job.outputs_listed ? &job.output_numbers : nullptr};
        check_listings(run, job.report, found, outcome.n, own.output_at, job.output_exists);
    }
}

// With -j, in the main thread: a worker's folder told as if it had been
// converted here, through the same calls, in the order it was found.
void tell_job(void* context, folder_job& job) {
    auto& run = *static_cast<command_line_run*>(context);
    run.current = std::move(job.report);
    run.converting = true;
    for (const job_event& event : job.events) {
        if (event.converted) {
            say_converted(&run, run.current.number, event.n, event.rows);
        } else {
            say_up_to_date(&run, event.n);
        }
    }
    run.converting = false;
    run.current.failure = job.failure;
    const walk_found found{.path = run.current.logged.c_str(),
                           .input = job.folders.input_at,
                           .scan_numbers = job.listed ? &job.scan_numbers : nullptr,
                           .output_numbers = job.outputs_listed ? &job.output_numbers : nullptr};
    folder_converted(run, job.outcome, found);
    report_ended(run, ~0u);
}

// With -j, in the main thread while it waits for a worker's folder.
void waiting_for_job(void* context) {
    update_status_line(static_cast<command_line_run*>(context)->reports);
}

// With -j: the folder `folders` (of the walk, open until the walk moves on)
// goes to a worker, with folders of its own and a copy of what the walk
// listed of it.
void hand_to_worker(command_line_run& run, const walk_found& found, const run_folders& folders,
                    bool output_exists) {
    auto job = std::make_unique<folder_job>();
    job->folders = folders;
    const auto share = [&] {
        job->folders.input_at = no_folder;
        job->folders.output_at = no_folder;
        int error = share_folder(folders.input_at, job->folders.input_at);
        if (error == 0 && (error = share_folder(folders.output_at, job->folders.output_at)) != 0) {
            close_folder(job->folders.input_at);
        }
        return error;
    };
    int error = share();
    if (error != 0) {
        settle(run);  // the folders of those handed out are closed as they are told
        error = share();
    }
    if (error != 0) {
        error_line(run.reports, found.path, "", error);
        const report_failure failure{
            .kind = "folder_not_shared", .n = -1, .reason = error_text(error)};
        folder_done(run, false, 0, 0, found.path, false, nullptr, {}, &failure);
        return;
    }
    job->report = std::move(run.current);
    job->output_exists = output_exists;
    job->listed = found.scan_numbers != nullptr;
    job->outputs_listed = found.output_numbers != nullptr;
    if (job->listed) {
        job->scan_numbers = *found.scan_numbers;
    }
    if (job->outputs_listed) {
        job->output_numbers = *found.output_numbers;
    }
    job->present = run.present;
    job->folders.present = job->present;
    run.first_folder_done = true;
    hand_job(*run.workers, std::move(job));
}

// Converts the scan folder the walk found; it is reported now, or once its
// outputs are durable.
void convert_found(command_line_run& run, folder_walk& walk, const walk_found& found) {
    const options& given = run.given;
    folder_handle output = no_folder;
    std::string where;
    bool output_exists = false;  // not yet, in a dry run
    bool ok = true;
    report_failure failure{.kind = "output_folder", .n = -1, .reason = {}};
    if (const int error = walk_output(walk, !given.dry_run, output, where); error != 0) {
        if (error == outputs_would_mix) {
            settle(run);
            error_start(run.reports, where.c_str());
            print(stderr, "%s", "output folder is the scan folder ");
            write_path(stderr, walk.mixed_scan_folder.c_str());
            print(stderr, "%s\n", ": their outputs would mix");
            failure.reason = where + ": output folder is the scan folder " +
                             walk.mixed_scan_folder + ": their outputs would mix";
            ok = false;
        } else if (!given.dry_run || error != ENOENT) {
            settle(run);
            error_line(run.reports, where.c_str(), "cannot create", error);
            failure.reason = where + ": cannot create: " + error_text(error);
            ok = false;
        }
    } else if (const int work_error = may_work_in(output); work_error != 0) {
        settle(run);
        error_line(run.reports, walk.output_path.c_str(), "", work_error);
        failure.reason = walk.output_path + ": " + error_text(work_error);
        ok = false;
    } else {
        output_exists = true;
    }
    if (!ok) {
        folder_done(run, false, 0, 0, found.path, false, nullptr, {}, &failure);
        return;
    }
    run.current = {.number = run.next_number++,
                   .input = found.path,
                   .output = walk.output_path,
                   .logged = found.path,
                   .failure = std::nullopt};
    if (output_exists) {
        note_leftovers(run, found, output);
    }
    run.present.clear();
    if (given.past_gaps) {
        scan_files_present(found, run.present);
    }
    if (run.watching != nullptr) {
        watch_entered(*run.watching, found.input, found.path, true);
        run.current.watched = run.watching->current;
    }
    const run_folders folders{
        .input_at = found.input,
        .output_at = output,
        .no_output_folder = !output_exists,
        .keep_partial_outputs = false,
        .update_only = given.update,
        .dry_run = given.dry_run,
        .present = run.present,
        .start = run.current.watched != nullptr ? run.current.watched->resume : 0,
        .ready = run.watching != nullptr ? ready_to_convert : nullptr,
        .ready_context = run.watching,
        .number = run.current.number,
        .own = &run.own,
        .wait_after_end = run.first_folder_done};
    if (run.workers != nullptr) {
        hand_to_worker(run, found, folders, output_exists);
        return;
    }
    run.converting = true;
    run_outcome outcome = convert_folder(run.format, folders, run.events, run.batch);
    run.converting = false;
    if (run.watching != nullptr) {
        watched_outcome(*run.watching, outcome);
        // An acquisition not begun yet, without scaninfo.dat or 0.bin, is waited for.
        if (outcome.error == ENOENT && (outcome.end == run_end::scan_info_not_opened ||
                                        (outcome.end == run_end::scan_file_not_opened &&
                                         outcome.n == 0 && first_scan_file(found) == 0))) {
            outcome = {.end = run_end::scan_file_waiting};
        }
    }
    if (outcome.end == run_end::interrupted) {
        return;  // cut short: never reported, nor logged
    }
    if (given.past_gaps) {
        past_gaps_of(run.present, outcome.n, run.current.gaps);
    }
    if (outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT && outcome.n > 0) {
        check_listings(run, run.current, found, outcome.n, output, output_exists);
    }
    folder_converted(run, outcome, found);
}

// A folder's run ended (`outcome`); its gaps and listings were checked.
// `found` is the folder as the walk found it, its input folder open.
void folder_converted(command_line_run& run, const run_outcome& outcome, const walk_found& found) {
    run.current.no_rows = outcome.no_rows;
    run.current.beyond = outcome.beyond;
    run.first_folder_done = true;
    if (outcome.waiting) {
        run.ended.push_back(std::move(run.current));  // all converted, not yet durable
        return;
    }
    if (watched_failure_said(run, outcome)) {
        update_status_line(run.reports);
        return;
    }
    shown_folders shown = run.current.shown();
    shown.input_at = found.input;  // still open: for the names beside a missing input
    if (outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT && outcome.n == 0) {
        shown.first_scan = first_scan_file(found);
    }
    if (report(run.reports, shown, outcome)) {
        converted_done(run, run.current);
    } else {
        std::vector<std::string> warnings;
        say_leftovers(run, run.current, true, warnings);  // a failing folder's too
        const report_failure failure = failure_of(run.format, outcome);
        folder_done(run, false, run.current.converted, run.current.up_to_date,
                    run.current.logged.c_str(), false, &run.current, warnings, &failure);
    }
}

// A folder a watching run's walk entered: watched from now on.
void folder_entered(void* context, const folder_handle& folder, const char* path) {
    watch_entered(*static_cast<watch_state*>(context), folder, path, false);
}

// Converts the folders of one operand, as its walk finds them.
void convert_operand(command_line_run& run, const operand& item, const std::string& real,
                     folder_handle output, folder_walk& walk, std::string& last_output) {
    const options& given = run.given;
    walk_begin(
        walk,
        {.operand = item.path,
         .search = given.recursive,
         .output_base = output,
         .output_base_path = given.output_folder,
         .placement = item.placement.c_str(),
         .output_format =
             given.dry_run && given.output_folder == nullptr ? run.format.name_format : nullptr,
         .temporary_format = given.output_folder == nullptr ? run.format.name_format : nullptr,
         .entered = run.watching == nullptr ? nullptr : folder_entered,
         .entered_context = run.watching});
    bool found_failed = false;
    std::size_t scan_folders = 0;  // found, in any part
    walk_found found;
    while (end_asked() == 0 && walk_next(walk, found)) {
        scan_folders += found.error == 0 ? 1 : 0;
        if (shard_of(given, real, item.path, found.path) != given.shard) {
            continue;
        }
        ++run.reports.counts.folders;
        last_output = walk.output_path;
        if (found.error == 0) {
            convert_found(run, walk, found);
            continue;
        }
        settle(run);
        const bool not_a_folder = found.operand && found.error == ENOTDIR;
        if (not_a_folder) {
            say_not_a_folder(run.reports, found.path);
        } else {  // the folder itself, not its scaninfo.dat
            say_folder_not_opened(run.reports, found.path, found.error);
        }
        found_failed = true;
        const report_failure failure{
            .kind = not_a_folder ? "not_a_folder" : "folder_not_opened",
            .n = -1,
            .reason = not_a_folder ? "is a file, not a folder" : error_text(found.error)};
        folder_done(run, false, 0, 0, found.path, false, nullptr, {}, &failure);
    }
    // A watch waits for scan folders to come.
    if (given.recursive && scan_folders == 0 && !found_failed && end_asked() == 0 &&
        run.watching == nullptr && shard_of(given, real, item.path, item.path) == given.shard) {
        settle(run);
        error_line(run.reports, item.path, "no scan folders (no scaninfo.dat)");
        tally& counts = run.reports.counts;
        ++counts.folders;
        ++counts.folders_done;
        ++counts.folders_failed;
        log_folder(run.reports, folder_state::failed, 0, 0, item.path);
        const report_failure failure{
            .kind = "no_scan_folders", .n = -1, .reason = "no scan folders (no scaninfo.dat)"};
        report_folder(run.reports, folder_state::failed, item.path, nullptr, {}, &failure);
        run.all_converted = false;
    }
}

// Whether the scan folders of the tree at `path` are below it (none at it).
bool scans_only_below(const char* path) {
    folder_walk walk;
    walk_begin(walk, {.operand = path, .search = true});
    walk_found found;
    bool below = false;
    while (walk_next(walk, found)) {
        if (found.error == 0) {
            below = !found.operand;
            break;
        }
    }
    walk_end(walk);
    return below;
}

// After a drop that failed: what to drop instead, or how to convert a tree.
void hint_after_drop(const reporter& reports, const std::vector<operand>& operands) {
    bool files = false;
    for (const operand& item : operands) {
        folder_handle folder = no_folder;
        const int error = open_folder_at(no_folder, item.path, true, false, folder);
        close_folder(folder);
        if (error == ENOTDIR) {
            files = true;
        } else if (error == 0 && scans_only_below(item.path)) {
            print_tree_hint(reports, item.path);
        }
    }
    if (files) {
        print_drop_folder_hint();
    }
}

// A signal asked the run to end: what waits is given up unflushed, what was
// reported is kept and summed up, and the program ends by that signal.
[[noreturn]] void end_interrupted(command_line_run& run, int signal) {
    reporter& reports = run.reports;
    const options& given = run.given;
    if (run.workers != nullptr) {
        stop_workers(*run.workers);  // what they converted and is final is told
    }
    run.batch.outputs.reset();  // what waits is given up
    report_end(reports, true, signal);
    close_report(reports);
    close_standard_output(reports);
    close_log(reports);
    print_summary(reports, given.dry_run, nullptr, true);
    std::fflush(stderr);
    end_by_signal(signal);
}

// Opens the log, or the report (`is_report`), appended to: never an input,
// by its own name or by any link it leads through, or the next -u would
// convert that folder again; never the list, nor (the report) the log. 0,
// or the exit status, the error said.
int open_run_file(reporter& reports, const char* path, bool is_report,
                  const file_identity& list_identity, const file_identity& log_identity,
                  file_identity& identity) {
    const char* noun = is_report ? "report" : "log";
    if (is_report && std::strcmp(path, "-") == 0) {
        std::uint64_t links = 0;
        open_report(reports, path, identity, links);  // standard output, as it is
        return 0;
    }
    // Any other error is the opening's to tell.
    if (path_text input; find_file_to_write(path, input) != 0 && input[0] != '\0') {
        error_start(reports, path);
        print(stderr, "a %s cannot be written into an input", noun);
        if (std::strcmp(input.data(), path) != 0) {
            print(stderr, "%s", ": ");
            write_path(stderr, input.data());
        }
        print(stderr, "%c", '\n');
        return exit_failed;
    }
    // A name Windows would map onto another (a trailing dot or space) or
    // read as a device's (CON, AUX, ...; NUL is none): refused, as for an
    // output folder, before anything is made under it.
    if (const std::string_view name = name_in_path(path);
        is_verbatim_only_name(name) && !names_null_device(path)) {
        error_line(reports, path, "", verbatim_only);
        return exit_failed;
    }
    std::uint64_t links = 0;
    const int error = is_report ? open_report(reports, path, identity, links)
                                : open_log(reports, path, identity, links);
    if (error != 0) {
        error_line(reports, path, "", error);
        return exit_failed;
    }
    std::FILE* const stream = is_report ? reports.report_file : reports.log_file;
    // A name the system mapped onto an input ("0.bin\.", "SCANINFO.DAT.",
    // an 8.3 name, on Windows): refused before a line is written.
    if (name_text final;
        stream != nullptr && stream_final_name(stream, final) == 0 && is_input_name(final.data())) {
        error_start(reports, path);
        print(stderr, "a %s cannot be written into an input: the system opens that name as %s\n",
              noun, final.data());
        return exit_failed;
    }
    // One with another name could be an input under it (a hard link to a
    // scan file); the list's lines are never appended to, nor the log's
    // mixed with the report's.
    const bool known = identity != file_identity{};
    if (links > 1) {
        error_start(reports, path);
        print(stderr, "has more than one name (a hard link): a %s must have one\n", noun);
        return exit_failed;
    }
    if (known && (identity == list_identity || identity == log_identity)) {
        error_start(reports, path);
        print(stderr, "is the %s: a %s cannot be the %s\n",
              identity == list_identity ? "--files-from list" : "log", noun,
              identity == list_identity ? "list" : "log");
        return exit_failed;
    }
    return 0;
}

}  // namespace

int run_command_line(const output_format& format, int argc, char** argv) {
    reporter reports{.format = format};
    // The arguments as given, for the report: reading the options gathers the folders.
    const std::vector<const char*> arguments(argv + 1, argv + argc);
    options given;
    if (const int status = read_options(reports, argc, argv, given); status != 0) {
        return status;
    }
    given.update = given.update || given.watch;  // a watch converts as -u does, then what comes
    if (given.help) {
        print_help(format);
        return close_standard_output(reports) ? exit_converted : exit_failed;
    }
    if (given.version) {
        print(stdout, "%.*s (%s) %s\n", static_cast<int>(format.name.size()), format.name.data(),
              PROJECT_NAME, PROJECT_VERSION);
        return close_standard_output(reports) ? exit_converted : exit_failed;
    }
    std::vector<const char*> paths(argv + 1, argv + 1 + given.folder_count);
    std::string list;
    file_identity list_identity{};
    if (given.files_from != nullptr) {
        if (const int status = read_folder_list(reports, given, list, paths, list_identity);
            status != 0) {
            close_standard_output(reports);
            return status;
        }
    }
    if (paths.empty() && given.files_from == nullptr) {
        return usage_error(reports, "missing FOLDER operand");
    }
    std::vector<operand> operands;
    folder_handle output = no_folder;
    if (const int status = plan_operands(reports, given, paths, operands, output); status != 0) {
        if (status != exit_usage) {
            close_standard_output(reports);
        }
        return status;
    }
    // From here on a signal ends the run with its interrupted summary, even
    // one that comes as the log is opened.
    guard_outputs(true);
    // The files of the run: never an input or an output of its folders.
    run_files own_files;
    file_identity log_identity{};
    if (given.log_file != nullptr) {
        if (const int status =
                open_run_file(reports, given.log_file, false, list_identity, {}, log_identity);
            status != 0) {
            close_log(reports);
            close_standard_output(reports);
            return status;
        }
        add_run_file(own_files, log_identity, run_files::kind::log);
    }
    if (given.report_file != nullptr) {
        file_identity report_identity{};
        if (const int status = open_run_file(reports, given.report_file, true, list_identity,
                                             log_identity, report_identity);
            status != 0) {
            close_report(reports);
            close_log(reports);
            close_standard_output(reports);
            return status;
        }
        add_run_file(own_files, report_identity, run_files::kind::report);
    }
    add_run_file(own_files, list_identity, run_files::kind::list);

    // Each operand's real path, for the parts of --shard: asked now, while
    // relative paths still start from where the program started. One that
    // cannot be told (it cannot be opened: that is reported as it is
    // reached) counts as it is spelt.
    std::vector<std::string> real_paths(given.shards > 1 ? operands.size() : 0);
    for (std::size_t i = 0; i < real_paths.size(); ++i) {
        if (!operands[i].covered && real_folder_path(operands[i].path, real_paths[i]) != 0) {
            real_paths[i] = operands[i].path;
        }
    }
    start_status_line(reports, given.progress);
    command_line_run run{.format = format,
                         .reports = reports,
                         .given = given,
                         .own = own_files,
                         .events = {},
                         .batch = {},
                         .current = {},
                         .ended = {},
                         .present = {}};
    run.events = {&run,           nothing_at_scan_info, say_converted,
                  say_up_to_date, folder_failed,        batch_done};
    run.batch = make_run_batch(false);
    run.started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    folder_walk walk;
    std::string last_output;
    const std::string unsharded;
    watch_state watching{.given = given, .reports = reports};
    if (given.watch) {
        begin_watching(watching);
        run.watching = &watching;
    }
    // Workers only where there is more than one folder to share among them,
    // and not for a watch, whose passes wait for scan files as they come.
    const unsigned jobs =
        std::min(given.jobs == 0 ? usable_processors() : given.jobs, unsigned{max_jobs});
    worker_owner workers;
    if (jobs > 1 && !given.watch && (given.recursive || operands.size() > 1)) {
        workers = start_workers(jobs, std::size_t{4} * jobs, format, false,
                                {&run, job_ended, tell_job, waiting_for_job});
        run.workers = workers.get();
    }
    report_run(reports, {.program = format.name,
                         .version = PROJECT_VERSION,
                         .mode = given.dry_run  ? "dry_run"
                                 : given.watch  ? "watch"
                                 : given.update ? "update"
                                                : "convert",
                         .arguments = arguments,
                         .operands = {argv + 1, argv + 1 + given.folder_count},
                         .files_from = given.files_from,
                         .shard = given.shard,
                         .shards = given.shards,
                         .jobs = run.workers != nullptr ? jobs : 1});
    const auto pass = [&] {
        for (std::size_t i = 0; i < operands.size() && end_asked() == 0; ++i) {
            if (!operands[i].covered) {
                convert_operand(run, operands[i], real_paths.empty() ? unsharded : real_paths[i],
                                output, walk, last_output);
            }
        }
        if (end_asked() == 0) {
            settle(run);
        }
    };
    pass();
    bool incomplete = false;
    if (given.watch) {
        // Each later pass counts what it converts, failures and warnings it
        // says, and folders new to the watch; not the folders again.
        run.later_pass = true;
        while (end_asked() == 0 && wait_for_pass(watching)) {
            const tally before = reports.counts;
            const std::size_t known = watching.scan_folders;
            pass();
            tally& counts = reports.counts;
            counts.folders = before.folders + (watching.scan_folders - known);
            counts.folders_done = before.folders_done + (watching.scan_folders - known);
            counts.up_to_date = before.up_to_date;
            counts.warnings = before.warnings + (counts.warnings_said - before.warnings_said);
        }
        incomplete = !say_incomplete(watching);
        end_watching(watching);
    }
    if (const int signal = end_asked(); signal != 0) {
        end_interrupted(run, signal);
    }
    walk_end(walk);
    close_folder(output);
    // A console opened for this run alone (a folder dropped onto the
    // program) closes as it ends: say what was done, and wait for Enter.
    // Asked while standard output is still open: it is part of the answer.
    // Only for a command line as a drop gives it: folders, no option.
    const bool waiting = given.folder_count == argc - 1 && console_is_ours_alone();
    report_end(reports, false);
    const bool reported = close_report(reports);
    const bool output_closed = close_standard_output(reports);
    const bool logged = close_log(reports);
    if (waiting && reports.counts.folders_failed > 0) {
        hint_after_drop(reports, operands);
    }
    if (status_line_shown(reports) || given.verbose || given.dry_run || waiting ||
        reports.counts.folders_failed > 0 || reports.counts.warning_said || incomplete) {
        print_summary(reports, given.dry_run,
                      waiting && reports.counts.folders == 1 ? last_output.c_str() : nullptr);
    }
    if (waiting) {
        print(stderr, "Press Enter to close this window.");
        for (int c = std::getchar(); c != EOF && c != '\n';) {
            c = std::getchar();
        }
    }
    return run.all_converted && !incomplete && output_closed && logged && reported ? exit_converted
                                                                                   : exit_failed;
}

int converter_main(const output_format& format, int argc, char** argv) {
    platform_arguments(argc, argv);
    return argc <= 1 ? run_menu(format) : run_command_line(format, argc, argv);
}
