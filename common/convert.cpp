#include "convert.hpp"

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
output_sink out_sink;           // where the steps write `out`
numbered_names outputs_before;  // the output folder's numbered names as the run starts

bool text_mode(const char* open_mode) { return std::strchr(open_mode, 'b') == nullptr; }

// Which input, if any, writing to an output would change: scaninfo.dat or any
// scan file of the folder. Only an output that is a link can lead to one, so
// a plain output costs no look-up.
std::optional<int> input_behind(const output_status& status, const file_identity& scan_info_file,
                                const char* input_folder) {
    if (!status.linked || !status.target_exists) {
        return std::nullopt;
    }
    if (status.target == scan_info_file) {
        return scan_info_input;
    }
    path_text scan_path;
    file_identity scan_file;
    for (int k = 0; numbered_path(scan_path, input_folder, scan_name_format, k) &&
                    identity_of(scan_path.data(), scan_file);
         ++k) {
        if (scan_file == status.target) {
            return k;
        }
    }
    return std::nullopt;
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
                                        std::uint32_t rows, int n,
                                        const file_identity& scan_info_file,
                                        const run_events& events) {
    path_text scan_path;
    if (!numbered_path(scan_path, folders.input, scan_name_format, n)) {
        return run_outcome{.end = run_end::scan_file_not_opened, .n = n, .error = ENAMETOOLONG};
    }
    if (const int error = open_input(scan_path.data(), in); error != 0) {
        return run_outcome{.end = run_end::scan_file_not_opened, .n = n, .error = error};
    }
    if (!numbered_path(out_path, folders.output, format.name_format, n)) {
        return failed({.end = run_end::output_not_opened, .n = n, .error = ENAMETOOLONG});
    }
    const output_status status =
        may_exist(outputs_before, n) ? inspect_output(out_path.data()) : output_status{};
    if (const auto input = input_behind(status, scan_info_file, folders.input)) {
        return failed({.end = run_end::output_is_input, .n = n, .input = *input});
    }
    if (const int error = open_output(out_path.data(), text_mode(format.open_mode), status, out);
        error != 0) {
        return failed({.end = run_end::output_not_opened, .n = n, .error = error});
    }
    out_sink = {.buffer = output_buffer, .used = 0, .file = out.handle, .error = 0};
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
    close_file(in);  // only read: nothing to lose in its close
    const bool drained = drain(out_sink);
    const int close_error = finish_output(out, out_path.data());
    if (!drained || close_error != 0) {
        return run_outcome{
            .end = run_end::write_failed, .n = n, .error = drained ? close_error : out_sink.error};
    }
    events.converted(scan_path.data(), out_path.data(), rows);
    return std::nullopt;
}

}  // namespace

unsigned char* room_after_drain(output_sink& sink, std::size_t size) {
    if (!drain(sink) || size > sink.buffer.size()) {
        return nullptr;
    }
    return sink.buffer.data() + sink.used;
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

bool drain(output_sink& sink) {
    if (sink.error != 0) {
        return false;
    }
    const io_result written = write_fully(sink.file, std::span(sink.buffer).first(sink.used));
    sink.used = 0;
    sink.error = written.error;
    return written.error == 0;
}

bool write_nothing(output_sink&, std::uint32_t) { return true; }

bool join_path(path_text& path, const char* folder, const char* name) {
    const std::size_t folder_size = std::strlen(folder);
    const bool separator = folder_size > 0 && !is_separator(folder[folder_size - 1]);
    const int size =
        std::snprintf(path.data(), path.size(), "%s%s%s", folder, separator ? "/" : "", name);
    return size >= 0 && static_cast<std::size_t>(size) < path.size();
}

bool numbered_path(path_text& path, const char* folder, const char* name_format, int n) {
    // Long enough for "-2147483648.tif" and its NUL.
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), name_format, n);
    return join_path(path, folder, name.data());
}

void file_close() {
    close_file(in);
    if (out.handle != no_file) {
        drain(out_sink);
        finish_output(out, out_path.data());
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
    file_identity scan_info_file;
    identity_of(in, scan_info_file);
    if (!complete(read, info)) {
        return failed({.end = run_end::scan_info_short, .error = read.error});
    }
    if (const int error = close_file(in); error != 0) {
        return {.end = run_end::scan_info_not_closed, .error = error};
    }
    const std::uint32_t rows = row_count(info);
    list_numbered_names(folders.output, format.name_format, outputs_before);
    for (int n = 0;; ++n) {
        if (const auto outcome = convert_file(format, folders, rows, n, scan_info_file, events)) {
            return *outcome;
        }
    }
}
