#include "convert.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace {

// The files of the current run; absent between runs.
io_handle in = no_file;
output_file out;
path_text out_path;  // the name `out` takes once it is closed

// A whole scan file of the largest image, and an output buffer larger than
// any output (399 rows of text at four bytes a pixel need 389 KiB), so that
// each file is one read and one write. Static: no file costs an allocation.
// Page-aligned like the file pages the kernel copies them from and to, which
// suits its copy loops (a read into a buffer 32 bytes off was 8 % slower).
constexpr std::size_t page_size = 4096;
alignas(page_size) std::array<scan_row, max_row_count> scan_rows;
constexpr std::size_t output_buffer_size = std::size_t{512} * 1024;
alignas(page_size) std::array<unsigned char, output_buffer_size> output_buffer;
// The largest output: a text row is a line break and 249 numbers of up to
// three digits, each with a tab.
static_assert(output_buffer_size >= max_row_count * (1 + (row_width - 1) * 4));
output_sink out_sink;              // where the steps write `out`
bool out_keeps_partial = false;    // what file_close does with `out`
numbered_names outputs_before;     // the output folder's numbered names as the run starts
file_time scan_info_modified = 0;  // of this run's scaninfo.dat, for an update
// An update's folders, held open for the run.
folder_handle input_folder = no_folder;
folder_handle output_folder = no_folder;

// An output is up to date when it is not older than its scan file and
// scaninfo.dat; an equal time counts as up to date, as make and cp -u count it.
bool up_to_date(const output_status& status, file_time scan_modified) {
    return status.modified >= std::max(scan_modified, scan_info_modified);
}

// A partial output the run keeps is dated a second before its scan file, so
// that an update converts it again rather than trust it.
void date_before_scan_file(file_time scan_modified) {
    if (scan_modified > 0) {
        set_modified_time(out_path.data(), scan_modified - 1'000'000'000);
    }
}

// The file name at the end of a path.
const char* name_in(const path_text& path) {
    const char* name = path.data() + std::strlen(path.data());
    while (name > path.data() && !is_separator(name[-1])) {
        --name;
    }
    return name;
}

bool text_mode(const char* open_mode) { return std::strchr(open_mode, 'b') == nullptr; }

// The input that an output would be written into, for the message.
path_text input_found;

bool is_target(const char* path, void* target) {
    file_identity input;
    if (identity_of(path, input) && input == *static_cast<const file_identity*>(target)) {
        std::snprintf(input_found.data(), input_found.size(), "%s", path);
        return true;
    }
    return false;
}

// Whether writing to an output would change an input of the run: a link
// (symbolic or hard) to scaninfo.dat or a scan file of any of its folders,
// gaps in the numbering included, or a symbolic link to a name that inputs
// have, whether or not that file exists yet. Only an output that is a link
// can lead to one, so a plain output costs no look-up.
bool writes_into_input(const output_status& status, const char* output_path,
                       const run_folders& folders) {
    if (!status.linked) {
        return false;
    }
    if (status.target_exists) {
        auto* target = const_cast<file_identity*>(&status.target);
        if (any_input_of(folders.input, is_target, target)) {
            return true;
        }
        for (const char* folder : folders.protected_inputs) {
            if (any_input_of(folder, is_target, target)) {
                return true;
            }
        }
    }
    return status.symbolic && link_leads_to_input_name(output_path, input_found);
}

// Where a row is decoded: straight into the output when the format writes
// it as it is, so its row step has nothing left to copy.
pixel_row& pixel_row_for(const output_format& format, pixel_row& scratch) {
    if (format.writes_pixel_rows) {
        if (unsigned char* at = room(out_sink, row_width)) {
            return *new (at) pixel_row;  // its bytes are all written by the decoding
        }
    }
    return scratch;
}

// Ends a run on a failure: both files closed, the output keeping what was
// written of it.
run_outcome failed(run_outcome outcome) {
    file_close();
    return outcome;
}

// Converts N.bin; nothing when it was converted and the run goes on.
std::optional<run_outcome> convert_file(const output_format& format, const run_folders& folders,
                                        std::uint32_t rows, int n, const run_events& events) {
    path_text scan_path;
    if (!numbered_path(scan_path, folders.input, scan_name_format, n)) {
        return run_outcome{.end = run_end::scan_file_not_opened, .n = n, .error = ENAMETOOLONG};
    }
    const bool out_named = numbered_path(out_path, folders.output, format.name_format, n);
    output_status status;
    if (out_named && may_exist(outputs_before, n)) {
        status = folders.update_only
                     ? inspect_output_at(output_folder, out_path.data(), name_in(out_path))
                     : inspect_output(out_path.data());
    }
    // An update looks at the times alone: a scan file whose output is up to
    // date is not even opened. (A linked output is checked as always first.)
    if (folders.update_only && status.earlier_output && !status.linked) {
        file_time scan_modified = 0;
        if (const int error =
                modified_time_at(input_folder, scan_path.data(), name_in(scan_path), scan_modified);
            error != 0) {
            return run_outcome{.end = run_end::scan_file_not_opened, .n = n, .error = error};
        }
        if (up_to_date(status, scan_modified)) {
            events.skipped(n);
            return std::nullopt;
        }
    }
    if (const int error = open_input(scan_path.data(), in); error != 0) {
        return run_outcome{.end = run_end::scan_file_not_opened, .n = n, .error = error};
    }
    if (!out_named) {
        return failed({.end = run_end::output_not_opened, .n = n, .error = ENAMETOOLONG});
    }
    if (writes_into_input(status, out_path.data(), folders)) {
        return failed({.end = run_end::output_is_input,
                       .n = n,
                       .input_path = input_found.data(),
                       .input_exists = status.target_exists});
    }
    if (folders.update_only && status.earlier_output && status.linked &&
        up_to_date(status, modified_time(in))) {
        close_file(in);
        events.skipped(n);
        return std::nullopt;
    }
    if (const int error = open_output(out_path.data(), text_mode(format.open_mode), status, out);
        error != 0) {
        return failed({.end = run_end::output_not_opened, .n = n, .error = error});
    }
    out_keeps_partial = folders.keep_partial_outputs && !status.earlier_output;
    out_sink = {.buffer = output_buffer, .used = 0, .error = 0};
    events.started(n);
    if (!row_count_acceptable(rows)) {
        return failed({.end = run_end::row_count_too_large, .n = n, .value = rows});
    }
    const io_result read = read_scan_rows(in, std::span(scan_rows).first(rows));
    const std::size_t rows_read = complete_rows(read);

    if (!format.head(out_sink, rows)) {
        return failed({.end = run_end::write_failed, .n = n, .error = out_sink.error});
    }
    pixel_row scratch{};
    for (std::uint32_t j = 0; j < rows; ++j) {
        if (j >= rows_read) {
            return failed({.end = run_end::scan_file_short, .n = n, .row = j, .error = read.error});
        }
        pixel_row& pixels = pixel_row_for(format, scratch);
        if (const auto bad_z_elev = decode_scan_row(scan_rows[j], pixels)) {
            return failed(
                {.end = run_end::z_elev_out_of_bounds, .n = n, .row = j, .value = *bad_z_elev});
        }
        if (!format.row(out_sink, pixels)) {
            return failed({.end = run_end::write_failed,
                           .n = n,
                           .row = j,
                           .at_row = true,
                           .error = out_sink.error});
        }
    }
    if (!format.tail(out_sink, rows)) {
        return failed({.end = run_end::write_failed, .n = n, .error = out_sink.error});
    }
    if (const int error = commit_output(
            out, out_path.data(), std::span(output_buffer).first(out_sink.used), out_keeps_partial);
        error != 0) {
        if (out_keeps_partial) {
            date_before_scan_file(modified_time(in));
        }
        close_file(in);
        return run_outcome{.end = run_end::write_failed, .n = n, .error = error};
    }
    close_file(in);  // only read: nothing to lose in its close
    events.converted(scan_path.data(), out_path.data(), rows);
    return std::nullopt;
}

}  // namespace

unsigned char* no_room(output_sink& sink) {
    sink.error = EFBIG;
    return nullptr;
}

bool put(output_sink& sink, std::span<const unsigned char> bytes) {
    unsigned char* at = room(sink, bytes.size());
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, bytes.data(), bytes.size());
    sink.used += bytes.size();
    return true;
}

bool write_nothing(output_sink&, std::uint32_t) { return true; }

bool join_path(path_text& path, const char* folder, const char* name) {
    const std::size_t folder_size = std::strlen(folder);
    const std::size_t separator =
        folder_size > 0 && !is_separator(folder[folder_size - 1]) && !is_drive(folder) ? 1 : 0;
    const std::size_t name_size = std::strlen(name);
    if (folder_size + separator + name_size >= path.size()) {
        return false;
    }
    std::memcpy(path.data(), folder, folder_size);
    path[folder_size] = path_separator;
    std::memcpy(path.data() + folder_size + separator, name, name_size + 1);
    return true;
}

bool numbered_path(path_text& path, const char* folder, const char* name_format, int n) {
    // Long enough for "-2147483648.tif" and its NUL.
    std::array<char, 16> name{};
    return numbered_name(name, name_format, n) && join_path(path, folder, name.data());
}

void file_close() {
    if (out.handle == no_file) {
        close_file(in);
        return;
    }
    if (out_keeps_partial) {
        const file_time scan_modified = in != no_file ? modified_time(in) : 0;
        close_file(in);
        commit_output(out, out_path.data(), std::span(output_buffer).first(out_sink.used), true);
        date_before_scan_file(scan_modified);
    } else {
        close_file(in);
        abandon_output(out);
    }
}

run_outcome convert_folder(const output_format& format, const run_folders& folders,
                           const run_events& events) {
    path_text path;
    if (!join_path(path, folders.input, scan_info_name)) {
        return {.end = run_end::scan_info_not_opened, .error = ENAMETOOLONG};
    }
    if (const int error = open_input(path.data(), in); error != 0) {
        return {.end = run_end::scan_info_not_opened, .error = error};
    }
    events.scan_info_opened();
    scan_info info{};
    const io_result read = read_scan_info(in, info);
    if (!complete(read, info)) {
        return failed({.end = run_end::scan_info_short, .error = read.error});
    }
    scan_info_modified = folders.update_only ? modified_time(in) : 0;
    if (const int error = close_file(in); error != 0) {
        return {.end = run_end::scan_info_not_closed, .error = error};
    }
    const std::uint32_t rows = row_count(info);
    list_numbered_names(folders.output, format.name_format, outputs_before);
    if (folders.update_only) {
        input_folder = open_folder(folders.input);
        output_folder = std::strcmp(folders.output, folders.input) == 0
                            ? input_folder
                            : open_folder(folders.output);
    }
    for (int n = 0;; ++n) {
        if (const auto outcome = convert_file(format, folders, rows, n, events)) {
            if (output_folder != input_folder) {
                close_folder(output_folder);
            }
            close_folder(input_folder);
            output_folder = no_folder;
            return *outcome;
        }
    }
}
