#include "convert.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "scan_reads.hpp"

namespace {

// Who hears of a commit: the front end, as the folder numbered `current`
// runs (none at the run's end). Each folder that loses outputs in it fails
// at the first of them, once the commit is done; the current folder's
// failure is kept for its run to end with.
struct commit_hearing {
    const run_events& events;
    unsigned current = ~0u;
    // The folders that lost outputs: the first output lost, how many, and why.
    struct loss {
        unsigned folder = 0;
        int n = 0;
        int outputs = 0;
        output_fate fate = output_fate::not_written;
        int error = 0;
        bool renaming = false;
        std::string temporary_left{};  // the first of its temporary files that stays
        int temporary_error = 0;
    };
    std::array<loss, waiting_outputs_capacity> losses{};
    std::size_t lost = 0;
    std::optional<run_outcome> current_failed{};
};

void heard(void* context, const output_report& report) {
    commit_hearing& hearing = *static_cast<commit_hearing*>(context);
    const output_facts& facts = report.facts;
    if (report.fate == output_fate::durable) {
        if (!facts.cut) {  // a cut output the menu keeps is no converted file
            hearing.events.converted(hearing.events.context, facts.folder, facts.n, facts.rows);
        }
        return;
    }
    const auto keep_temporary = [&report](commit_hearing::loss& loss) {
        if (report.temporary_left != nullptr && loss.temporary_left.empty()) {
            loss.temporary_left = report.temporary_left;
            loss.temporary_error = report.temporary_error;
        }
    };
    for (std::size_t i = 0; i < hearing.lost; ++i) {
        if (hearing.losses[i].folder == facts.folder) {
            ++hearing.losses[i].outputs;
            keep_temporary(hearing.losses[i]);
            return;
        }
    }
    commit_hearing::loss& loss = hearing.losses[hearing.lost++];
    loss = {facts.folder, facts.n, 1, report.fate, report.error, report.renaming};
    keep_temporary(loss);
}

void commit_done(void* context) {
    commit_hearing& hearing = *static_cast<commit_hearing*>(context);
    for (std::size_t i = 0; i < hearing.lost; ++i) {
        const commit_hearing::loss& loss = hearing.losses[i];
        // A refused rename is an output that cannot be opened, as the menu
        // knows it: the file under its name stays as it was.
        run_outcome outcome = loss.renaming
                                  ? run_outcome{.end = run_end::output_not_opened,
                                                .n = loss.n,
                                                .replace_refused = true,
                                                .error = loss.error}
                                  : run_outcome{.end = run_end::write_failed,
                                                .n = loss.n,
                                                .started = true,
                                                .error = loss.error,
                                                .more_outputs = loss.outputs - 1,
                                                .in_place = loss.fate == output_fate::not_durable};
        outcome.temporary_left = loss.temporary_left;
        outcome.temporary_error = loss.temporary_error;
        if (loss.folder == hearing.current) {
            hearing.current_failed = outcome;
        } else {
            hearing.events.folder_failed(hearing.events.context, loss.folder, outcome);
        }
    }
    hearing.lost = 0;
    hearing.events.batch_done(hearing.events.context);
}

commit_listener listener_of(commit_hearing& hearing) { return {&hearing, heard, commit_done}; }

// One folder's conversion, as the steps below share it.
struct folder_run {
    const output_format& format;
    const run_folders& folders;
    const run_events& events;
    run_batch& batch;
    commit_hearing hearing;
    std::uint32_t rows = 0;
    file_time scan_info_changed = 0;  // of its scaninfo.dat, for an update
    io_handle in = no_file;           // the scan file being read; absent between files
    path_text out_path;               // the output's name
    output_target out_target;         // the file it replaces, and where
    path_text input_found;            // a link from the output to an input: where it leads
    rows_beyond beyond;               // its scan files with whole rows past `rows`
};

// Makes the waiting outputs durable under their names; how the run of the
// current folder ends when that fails for one of its outputs. An earlier
// folder with outputs given up hears it through folder_failed.
std::optional<run_outcome> commit_folder_run(folder_run& run) {
    commit_outputs(*run.batch.outputs, listener_of(run.hearing));
    return std::exchange(run.hearing.current_failed, std::nullopt);
}

// Whether the output of complete size `target` holds at its two ends what
// the complete output of `rows` holds there: read back, a read at each end,
// so that a zero-filled or foreign file of the right size is converted again.
// Where the open-files limit is met, the waiting outputs are committed
// first, as a put does; a failure of the folder's own is kept in `run`'s
// hearing for the run to end with.
bool complete_ends(folder_run& run, const output_target& target, std::span<const scan_row> rows) {
    output_ends expected;
    run.format.complete_ends(rows, expected);
    path_text path;
    if (!join_path(path, target.folder.data(), target.name.data())) {
        return false;
    }
    io_handle file = no_file;
    int error = open_input(target.at, path.data(), file);
    if ((error == EMFILE || error == ENFILE) && outputs_waiting(*run.batch.outputs) > 0) {
        commit_outputs(*run.batch.outputs, listener_of(run.hearing));
        error = open_input(target.at, path.data(), file);
    }
    if (error != 0) {
        return false;  // converted again: that tells why, if anything is wrong
    }
    std::array<unsigned char, output_end_capacity> found{};
    const auto same_at = [&](std::int64_t offset, const unsigned char* bytes, std::size_t size) {
        const io_result got = read_fully_at(file, std::span(found).first(size), offset);
        return got.bytes == size && std::memcmp(found.data(), bytes, size) == 0;
    };
    const auto tail_size = static_cast<std::int64_t>(expected.tail_size);
    const bool same = same_at(0, expected.head.data(), expected.head_size) &&
                      same_at(target.size - tail_size, expected.tail.data(), expected.tail_size);
    close_file(file);
    return same;
}

// An output is up to date when it is not older than anything its content
// comes from (an equal time counts, as make and cp -u count it), its size
// is exactly the complete output's, and so are its two ends (complete_ends).
// Where that size depends on the pixels, the scan file, open in `run.in`, is
// read for it: one read, a fraction of converting; what was read is in
// `read`, for the conversion when the output is not up to date.
bool up_to_date(folder_run& run, const output_target& target, file_time scan_changed,
                const char* scan_path, std::optional<io_result>& read) {
    const output_format& format = run.format;
    if (target.modified < std::max(scan_changed, run.scan_info_changed) ||
        !row_count_acceptable(run.rows)) {
        return false;  // converted again, or refused for its row count
    }
    const std::span<scan_row> wanted = std::span(run.batch.space->scan_rows).first(run.rows);
    if (format.size_needs_rows) {
        if (run.in == no_file && open_input(run.folders.input_at, scan_path, run.in) != 0) {
            return false;  // its open tells
        }
        read = read_scan_rows(run.in, wanted);
        if (complete_rows(*read) != run.rows) {
            return false;
        }
    }
    return format.complete_size(target.size, wanted) && complete_ends(run, target, wanted);
}

// Counts N.bin, of `size` bytes, where it holds whole rows past the height:
// told from the size the driver was given anyway, at no cost of its own.
void note_rows_held(folder_run& run, int n, std::int64_t size) {
    const auto held =
        static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) / sizeof(scan_row);
    if (run.rows == 0 || held <= run.rows) {
        return;  // no rows: that is warned of for the whole folder
    }
    if (run.beyond.files++ == 0) {
        run.beyond = {.given = run.rows, .first = n, .held = held, .files = 1};
    }
}

bool text_mode(const char* open_mode) { return std::strchr(open_mode, 'b') == nullptr; }

// Where a row is decoded: straight into the output when the format writes
// it as it is, so its row step has nothing left to copy.
pixel_row& pixel_row_for(const output_format& format, output_sink& out, pixel_row& scratch) {
    if (format.writes_pixel_rows) {
        if (unsigned char* at = room(out, row_width)) {
            return *new (at) pixel_row;  // its bytes are all written by the decoding
        }
    }
    return scratch;
}

// Closes the scan file, when open: only read, nothing to lose in its close.
void file_close(folder_run& run) { close_file(run.in); }

// Whether a folder's run ended with every scan file converted.
bool all_converted(const run_outcome& outcome) {
    return outcome.end == run_end::scan_file_not_opened && outcome.error == ENOENT && outcome.n > 0;
}

// Ends a run: the scan file closed, and every output put (a cut one the
// menu keeps included) on disk under its name before the run reports its
// end, unless the folder converted all and its outputs may wait for a later
// folder's. An output before it that cannot be put there ends the run in
// its place.
run_outcome run_ended(folder_run& run, run_outcome outcome) {
    file_close(run);
    output_batch& batch = *run.batch.outputs;
    if (!(run.folders.wait_after_end && all_converted(outcome) && !commit_due(batch))) {
        if (const auto failure = commit_folder_run(run)) {
            outcome = *failure;
        }
    }
    outcome.waiting = outputs_waiting(batch) > 0;
    return outcome;
}

// Converts the open scan file N.bin into `out`, in memory: nothing, or how
// the conversion failed, with what was converted before it in `out`. Its
// rows are read, unless an update's check has read them (`read_before`).
std::optional<run_outcome> convert_in_memory(folder_run& run, int n, output_sink& out,
                                             const std::optional<io_result>& read_before) {
    const output_format& format = run.format;
    const std::uint32_t rows = run.rows;
    if (!row_count_acceptable(rows)) {
        return run_outcome{.end = run_end::row_count_too_large, .n = n, .value = rows};
    }
    const std::span<scan_row> scan_rows = std::span(run.batch.space->scan_rows).first(rows);
    const io_result read = read_before ? *read_before : read_scan_rows(run.in, scan_rows);
    const std::size_t rows_read = complete_rows(read);
    if (!format.head(out, rows)) {
        return run_outcome{.end = run_end::write_failed, .n = n, .error = out.error};
    }
    pixel_row scratch{};
    for (std::uint32_t j = 0; j < rows; ++j) {
        if (j >= rows_read) {
            return run_outcome{
                .end = run_end::scan_file_short, .n = n, .row = j, .error = read.error};
        }
        pixel_row& pixels = pixel_row_for(run.format, out, scratch);
        if (const auto bad_z_elev = decode_scan_row(scan_rows[j], pixels)) {
            return run_outcome{
                .end = run_end::z_elev_out_of_bounds, .n = n, .row = j, .value = *bad_z_elev};
        }
        if (!format.row(out, pixels)) {
            return run_outcome{
                .end = run_end::write_failed, .n = n, .row = j, .at_row = true, .error = out.error};
        }
    }
    if (!format.tail(out, rows)) {
        return run_outcome{.end = run_end::write_failed, .n = n, .error = out.error};
    }
    return std::nullopt;
}

// How N's conversion ends once its output was put (in a dry run: once it
// is known whether it could be): the output is made before its scan file
// is converted, as far as the messages tell, so one that cannot be made is
// the reason the run ends; then the conversion's own failure. Nothing when
// both went through.
std::optional<run_outcome> conversion_end(folder_run& run, int n, const put_result& put,
                                          const std::optional<run_outcome>& failed) {
    if (!put.made && put.error != 0) {
        return run_ended(run, {.end = run_end::output_not_opened,
                               .n = n,
                               .at_folder = put.at_folder,
                               .folder = put.at_folder ? run.out_target.folder.data() : "",
                               .error = put.error});
    }
    if (failed) {
        run_outcome outcome = *failed;
        outcome.started = true;
        return run_ended(run, outcome);
    }
    return std::nullopt;
}

// How a dry run's N.bin, converted in memory (`failed` where that failed),
// ends: as the run would, its output only checked: whether the file under
// its name may be replaced and a file made in its folder.
std::optional<run_outcome> dry_run_end(folder_run& run, int n,
                                       const std::optional<run_outcome>& failed) {
    file_close(run);
    // As in a run, an output that cannot be made is the reason it ends; its
    // folder, where it is not there yet, is the run's to make.
    const put_result put = run.folders.no_output_folder ? put_result{} : may_put(run.out_target);
    if (auto end = conversion_end(run, n, put, failed)) {
        return end;
    }
    run.events.converted(run.events.context, run.folders.number, n, run.rows);
    return std::nullopt;
}

// Where N.bin (`output` false: the input `name`) or the file N's output
// replaces is one of the run's own files: how the folder's run ends, before
// anything of that file is written.
std::optional<run_outcome> run_file_met(folder_run& run, int n, const file_identity& identity,
                                        bool output, const char* name) {
    const run_files::file* own = run_file_of(run.folders.own, identity);
    if (own == nullptr) {
        return std::nullopt;
    }
    return run_ended(run, {.end = run_end::run_file,
                           .n = n,
                           .input_path = output ? "" : name,
                           .run_file_is_output = output,
                           .run_file_is = own->is});
}

// With files of its own (the log, the list), a run first compares every
// scan file of the folder it would convert, and every file their outputs
// would replace, with them: one look at each name, so that nothing of the
// folder is written where one of them would be met later. How the folder's
// run ends then, or nothing.
std::optional<run_outcome> run_files_among(folder_run& run) {
    const run_folders& folders = run.folders;
    if (folders.own == nullptr || folders.own->count == 0) {
        return std::nullopt;
    }
    std::size_t listed = 0;
    for (int n = folders.start;; ++n) {
        if (!folders.present.empty()) {  // past the gaps: the scan files listed
            while (listed < folders.present.size() && folders.present[listed] < n) {
                ++listed;
            }
            if (listed == folders.present.size()) {
                return std::nullopt;
            }
            n = folders.present[listed++];
        }
        name_text scan, output;
        file_look look{};
        if (!numbered_name(scan, scan_name_format, n) ||
            look_at_file(folders.input_at, scan.data(), look) != 0) {
            return std::nullopt;  // the folder's end: told as the run meets it
        }
        if (auto met = run_file_met(run, n, look.identity, false, scan.data())) {
            return met;
        }
        if (!folders.no_output_folder && numbered_name(output, run.format.name_format, n) &&
            look_at_file(folders.output_at, output.data(), look) == 0) {
            if (auto met = run_file_met(run, n, look.identity, true, "")) {
                return met;
            }
        }
    }
}

// Converts N.bin; nothing when it was converted and the run goes on.
std::optional<run_outcome> convert_file(folder_run& run, int n) {
    const output_format& format = run.format;
    const run_folders& folders = run.folders;
    const std::uint32_t rows = run.rows;
    path_text scan_path;
    if (!numbered_name(scan_path, scan_name_format, n)) {
        return run_ended(run,
                         {.end = run_end::scan_file_not_opened, .n = n, .error = ENAMETOOLONG});
    }
    run.input_found[0] = '\0';
    run.out_target = {};
    const int target_error =
        folders.no_output_folder ? 0
        : numbered_name(run.out_path, format.name_format, n)
            ? find_output(folders.output_at, run.out_path.data(), run.out_target, run.input_found)
            : ENAMETOOLONG;
    // An update looks at the times alone where the output's size tells the
    // rest: a scan file whose output is up to date is not even opened. Where
    // the size needs the pixels, it opens the scan file at once, for its
    // times and rows, and converts from there when its output is not up to
    // date. A dry run does the same, and converts in memory what a run would.
    const bool updating = folders.update_only && target_error == 0 &&
                          run.out_target.is == output_target::kind::regular;
    if (target_error == 0 && run.out_target.is == output_target::kind::regular) {
        file_identity replaced = run.out_target.identity;
        if (replaced == file_identity{} && folders.own != nullptr && folders.own->count > 0) {
            // Not told by the look at its name (on Windows): asked, for a
            // run that has files of its own.
            path_text path;
            file_look look{};
            if (join_path(path, run.out_target.folder.data(), run.out_target.name.data()) &&
                look_at_file(run.out_target.at, path.data(), look) == 0) {
                replaced = look.identity;
            }
        }
        if (auto met = run_file_met(run, n, replaced, true, "")) {
            return met;
        }
    }
    // The scan file as it was read: its output's commit looks at it again.
    file_look scan{};
    const int scan_error = updating && format.size_needs_rows
                               ? open_input(folders.input_at, scan_path.data(), run.in, &scan)
                           : updating ? look_at_file(folders.input_at, scan_path.data(), scan)
                                      : 0;
    if (updating && scan_error == 0) {
        if (auto met = run_file_met(run, n, scan.identity, false, scan_path.data())) {
            return met;
        }
        note_rows_held(run, n, scan.size);
    }
    std::optional<io_result> read_before;
    const bool skipped =
        updating && scan_error == 0 &&
        up_to_date(run, run.out_target, scan.changed, scan_path.data(), read_before);
    if (run.hearing.current_failed) {
        // The outputs its check committed failed the folder.
        file_close(run);
        return std::exchange(run.hearing.current_failed, std::nullopt);
    }
    if (skipped) {
        file_close(run);
        run.events.skipped(run.events.context, n);
        return std::nullopt;
    }
    if (folders.ready != nullptr) {
        // Watching: the scan file as it is now, looked at where the update did not.
        if (run.in == no_file && (!updating || scan_error != 0) &&
            look_at_file(folders.input_at, scan_path.data(), scan) != 0) {
            scan = {};  // missing: its open tells
        } else if (!folders.ready(folders.ready_context, n, rows, scan)) {
            file_close(run);
            return run_ended(run, {.end = run_end::scan_file_waiting, .n = n});
        }
    }
    if (run.in == no_file) {
        if (const int error = open_input(folders.input_at, scan_path.data(), run.in, &scan);
            error != 0) {
            return run_ended(run, {.end = run_end::scan_file_not_opened, .n = n, .error = error});
        }
        if (auto met = run_file_met(run, n, scan.identity, false, scan_path.data())) {
            return met;
        }
        if (!updating) {
            note_rows_held(run, n, scan.size);  // else counted at its look above
        }
    }
    if (target_error != 0) {
        if (run.input_found[0] != '\0') {
            return run_ended(run, {.end = run_end::output_is_input,
                                   .n = n,
                                   .input_path = run.input_found.data(),
                                   .input_exists = target_error == EEXIST});
        }
        return run_ended(run, {.end = run_end::output_not_opened, .n = n, .error = target_error});
    }
    output_sink out{.buffer = run.batch.space->output, .used = 0, .error = 0};
    const std::optional<run_outcome> failed = convert_in_memory(run, n, out, read_before);
    if (folders.dry_run) {
        return dry_run_end(run, n, failed);
    }
    // Where no earlier output stands, the menu keeps a failed conversion as
    // far as it went, dated a second before its scan file.
    const bool keep_cut =
        folders.keep_partial_outputs && run.out_target.is == output_target::kind::none;
    const file_time scan_modified = keep_cut ? scan.modified : 0;
    const output_put how{.text = text_mode(format.open_mode),
                         .cut = failed.has_value(),
                         .keep_cut = keep_cut,
                         .cut_dated = scan_modified > 0 ? scan_modified - 1'000'000'000 : 0};
    const std::span<const unsigned char> content =
        std::span(run.batch.space->output).first(out.used);
    const output_facts facts{.folder = folders.number,
                             .n = n,
                             .rows = rows,
                             .scan = scan,
                             .scan_folder = &folders.input_at};
    const put_result put = put_output(*run.batch.outputs, run.out_target, content, how, facts,
                                      listener_of(run.hearing));
    if (put.held_back) {
        // The outputs it waited for failed the folder first.
        file_close(run);
        return std::exchange(run.hearing.current_failed, std::nullopt);
    }
    // The scan file stays open while its output is made: a low open-files
    // limit is then met at the output, where committing the waiting outputs
    // makes room, not at the next scan file.
    file_close(run);
    if (auto end = conversion_end(run, n, put, failed)) {
        return end;
    }
    if (put.error != 0) {
        return run_ended(
            run, {.end = run_end::write_failed, .n = n, .started = true, .error = put.error});
    }
    if (run.out_target.is == output_target::kind::device) {
        run.events.converted(run.events.context, folders.number, n,
                             rows);  // nothing waits before it
        return std::nullopt;
    }
    if (commit_due(*run.batch.outputs)) {
        return commit_folder_run(run);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A folder's run up to its end, before its outputs are committed.
run_outcome run_folder(folder_run& run) {
    const run_folders& folders = run.folders;
    file_look record{};  // of scaninfo.dat, as it is opened
    if (const int error = open_input(folders.input_at, scan_info_name, run.in, &record);
        error != 0) {
        return {.end = run_end::scan_info_not_opened, .error = error};
    }
    if (const run_files::file* own = run_file_of(folders.own, record.identity)) {
        close_file(run.in);
        return {.end = run_end::run_file,
                .n = -1,  // before any scan file
                .input_path = scan_info_name,
                .run_file_is = own->is};
    }
    run.events.scan_info_opened(run.events.context);
    scan_info info{};
    const io_result read = read_scan_info(run.in, info);
    if (!complete(read, info)) {
        close_file(run.in);
        return {.end = run_end::scan_info_short, .error = read.error};
    }
    run.scan_info_changed = folders.update_only ? record.changed : 0;
    if (const int error = close_file(run.in); error != 0) {
        return {.end = run_end::scan_info_not_closed, .error = error};
    }
    run.rows = row_count(info);
    if (auto met = run_files_among(run)) {
        met->no_rows = run.rows == 0;
        return *met;
    }
    const auto converted_up_to_end = [&run](int n) -> std::optional<run_outcome> {
        if (end_asked() != 0) {
            return run_outcome{.end = run_end::interrupted, .n = n};
        }
        if (auto outcome = convert_file(run, n)) {
            outcome->no_rows = run.rows == 0;
            outcome->beyond = run.beyond;
            return outcome;
        }
        return std::nullopt;
    };
    int n = folders.start;
    for (const int listed : folders.present) {
        if (listed >= n) {
            n = listed;
            if (auto outcome = converted_up_to_end(n)) {
                return *outcome;
            }
            ++n;
        }
    }
    for (;; ++n) {
        if (auto outcome = converted_up_to_end(n)) {
            return *outcome;
        }
    }
}

}  // namespace

run_batch make_run_batch(bool watched) {
    return {make_output_batch(watched), std::make_unique_for_overwrite<conversion_space>()};
}

run_outcome convert_folder(const output_format& format, const run_folders& folders,
                           const run_events& events, run_batch& batch) {
    folder_run run{.format = format,
                   .folders = folders,
                   .events = events,
                   .batch = batch,
                   .hearing = {.events = events, .current = folders.number},
                   .out_path = {},
                   .out_target = {},
                   .input_found = {},
                   .beyond = {}};
    const run_outcome outcome = run_folder(run);
    if (outcome.end == run_end::scan_info_not_opened || outcome.end == run_end::scan_info_short ||
        outcome.end == run_end::scan_info_not_closed ||
        (outcome.end == run_end::run_file && outcome.n < 0)) {
        // Ended before its first output: the earlier folders' are reported first.
        commit_folder_run(run);
    }
    return outcome;
}

void commit_batch(run_batch& batch, const run_events& events) {
    commit_hearing hearing{.events = events};
    commit_outputs(*batch.outputs, listener_of(hearing));
}
