/*
 * Writes a run's report as JSON Lines: one object for the run, one for a folder after those of its
 * scans, and one for the end with the counts. Each object is built as text in a string and handed
 * to write_line, which flushes it to the stream open_report chose. failure_of turns the way a
 * conversion ended into the kind and reason that report_folder writes. The reporter holds the
 * shared state: without an open stream the writers do nothing, and once report_failed is set they
 * stay silent for good. So open_report comes first and close_report last.
 */
#include "run_report.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "folder_report.hpp"

namespace {

// The length of the UTF-8 character that starts at `at`, or 0 where the
// bytes there are none (a stray, overlong or cut sequence, a surrogate).
std::size_t utf8_length(std::string_view text, std::size_t at) {
    // Through unsigned char, because a plain char may be signed and a byte such as 0xC3 would then
    // compare as negative. `at` must lie inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (first < 0x80) {
        // ASCII stands alone. 0xC0 and 0xC1, which could only start overlong forms, fall through
        // to the last branch and give 0.
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would spell a character that fits in two bytes, and
        // after 0xED one above 0x9F would spell a surrogate, so both ranges are narrowed.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        // The same for four bytes: 0xF0 needs 0x90 or more so as not to be overlong, and 0xF4 at
        // most 0x8F so as to stay within U+10FFFF.
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so that a sequence cut off by the end of the text is refused
    // before its second byte is read.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void append_escape(std::string& out, unsigned code) {
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "\\u%04X", code);
    out += escape.data();
}

void append_number(std::string& out, long long value) { out += std::to_string(value); }

// Starts with a comma, so the object must already have its first member; that is why the objects
// here open with a member written by hand. The name goes in unescaped and must need no escaping.
void append_field(std::string& out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

void append_string_field(std::string& out, std::string_view name, std::string_view value) {
    append_field(out, name);
    append_json_string(out, value);
}

// The folder `path` names as the system knows it, as a JSON string, or null
// where it cannot be told (gone, unreadable, too long for the system).
void append_real_path(std::string& out, std::string_view name, const char* path) {
    std::string real;
    append_field(out, name);
    if (real_folder_path(path, real) == 0) {
        append_json_string(out, real);
    } else {
        out += "null";
    }
}

void append_strings(std::string& out, std::string_view name, const std::vector<std::string>& all) {
    append_field(out, name);
    out += '[';
    for (std::size_t i = 0; i < all.size(); ++i) {
        out += i == 0 ? "" : ",";
        append_json_string(out, all[i]);
    }
    out += ']';
}

// Writes one object, whole, at once: `line` without its end.
void write_line(reporter& reports, std::string& line) {
    if (reports.report_file == nullptr || reports.report_failed) {
        return;
    }
    line += '\n';  // "\n" on every host: JSON Lines
    // Flushed line by line, so that a run that dies later leaves its earlier objects with the
    // system and not in the stream's buffer.
    if (std::fwrite(line.data(), 1, line.size(), reports.report_file) != line.size() ||
        std::fflush(reports.report_file) != 0 || std::ferror(reports.report_file) != 0) {
        // A failure is told here once; the flag then turns later calls away at the top. EIO gives
        // the message a reason where errno has none.
        error_line(reports, reports.report_path, "cannot write", errno != 0 ? errno : EIO);
        reports.report_failed = true;
    }
}

std::string numbered(const char* folder, const char* name_format, int n) {
    std::array<char, 16> name{};
    numbered_name(name, name_format, n);
    return joined_path(folder, name.data());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_length(text, at);
        if (length == 0) {
            append_escape(out, 0xDC00u + c);  // a byte of no character
            ++at;
            continue;
        }
        // From here on `c` is the first byte of a valid character. Bytes that start a longer one
        // are 0xC2 or above, so they match none of the special cases and are copied whole.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // JSON forbids raw control characters below 0x20 in a string; 0x7F is allowed there
            // but escaped all the same.
            append_escape(out, c);
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    out += '"';
}

// Returns 0 or the error of opening, in which case report_path is left as it was. For "-" the
// identity is left untouched as well, since no file is opened by name.
int open_report(reporter& reports, const char* path, file_identity& identity,
                std::uint64_t& links) {
    if (std::strcmp(path, "-") == 0) {
        reports.report_file = stdout;
        reports.report_path = "standard output";
        // Keeps sync_report and close_report from syncing or closing a stream that this code does
        // not own.
        reports.report_to_standard_output = true;
        links = 1;
        return 0;
    }
    name_status status;
    if (const int error = open_log_stream(path, reports.report_file, status, links); error != 0) {
        return error;
    }
    identity = status.identity;
    reports.report_path = path;
    return 0;
}

// Also false after a failed write, so the callers skip building objects that write_line would
// drop.
bool reporting_run(const reporter& reports) {
    return reports.report_file != nullptr && !reports.report_failed;
}

void report_run(reporter& reports, const report_run_facts& facts) {
    if (!reporting_run(reports)) {
        return;
    }
    std::string line = "{\"type\":\"run\"";
    append_string_field(line, "program", facts.program);
    append_string_field(line, "version", facts.version);
    append_string_field(line, "mode", facts.mode);
    append_field(line, "arguments");
    line += '[';
    for (std::size_t i = 0; i < facts.arguments.size(); ++i) {
        line += i == 0 ? "" : ",";
        append_json_string(line, facts.arguments[i]);
    }
    line += ']';
    append_field(line, "operands");
    line += '[';
    for (std::size_t i = 0; i < facts.operands.size(); ++i) {
        line += i == 0 ? "{" : ",{";
        // The first member, written by hand without the leading comma that append_real_path puts
        // before the second.
        line += "\"path\":";
        append_json_string(line, facts.operands[i]);
        append_real_path(line, "real_path", facts.operands[i]);
        line += '}';
    }
    line += ']';
    append_field(line, "files_from");
    if (facts.files_from != nullptr) {
        append_json_string(line, facts.files_from);
    } else {
        line += "null";
    }
    append_field(line, "shard");
    line += "{\"part\":";
    append_number(line, static_cast<long long>(facts.shard));
    line += ",\"of\":";
    append_number(line, static_cast<long long>(facts.shards));
    line += '}';
    append_field(line, "jobs");
    append_number(line, facts.jobs);
    line += '}';
    write_line(reports, line);
    // The run's line is made durable at once rather than when the report is closed. The result can
    // be ignored because a failure stays in report_failed.
    sync_report(reports);
}

// Gives a fixed `kind` for programs and a `reason` for people. `n` stays the scan's number where
// the failure belongs to one scan and becomes -1 where it concerns the whole folder; report_folder
// writes a "failed" scan line only for the former. Call it only for an end that has a case below:
// for others `kind` stays null, and report_folder needs a string there.
report_failure failure_of(const output_format& format, const run_outcome& outcome) {
    report_failure failure{.kind = nullptr, .n = outcome.n, .reason = {}};
    std::string& reason = failure.reason;
    const std::string scan = numbered("", scan_name_format, outcome.n);
    const std::string output = numbered("", format.name_format, outcome.n);
    // Adds the system's reason after a colon only when there is an error number, so the text never
    // ends in an empty reason.
    const auto with_error = [&](std::string text) {
        if (outcome.error != 0) {
            text += text.empty() ? "" : ": ";
            text += error_text(outcome.error);
        }
        return text;
    };
    const auto row = std::to_string(outcome.row);
    switch (outcome.end) {
        case run_end::scan_file_not_opened:
            // A scan file that does not exist means the folder has none to convert, which is a
            // fact about the folder, hence -1. With another error, such as a refused permission,
            // the file is there or may be, so the scan keeps its number.
            failure.kind = outcome.error == ENOENT ? "no_scan_files" : "scan_file_not_opened";
            reason = outcome.error == ENOENT ? "no " + scan : with_error(scan);
            failure.n = outcome.error == ENOENT ? -1 : outcome.n;
            break;
        case run_end::scan_info_not_opened:
            failure.kind = "scan_info_not_opened";
            reason = with_error(scan_info_name);
            failure.n = -1;
            break;
        case run_end::scan_info_short:
            failure.kind = "scan_info_short";
            // A failed read and a file that is too short share one kind here; only the reason
            // tells them apart. For scan files, below, the kind differs too.
            reason = outcome.error != 0
                         ? with_error(std::string(scan_info_name) + " cannot be read")
                         : std::string(scan_info_name) + " is shorter than " +
                               std::to_string(scan_info_size) + " bytes";
            failure.n = -1;
            break;
        case run_end::scan_info_not_closed:
            failure.kind = "scan_info_not_closed";
            reason = with_error(std::string(scan_info_name) + " cannot be closed");
            failure.n = -1;
            break;
        case run_end::output_not_opened:
            failure.kind = "output_not_opened";
            reason = with_error(output + " cannot be created");
            break;
        case run_end::output_is_input:
            failure.kind = "output_is_input";
            reason = output + " leads to the input " + outcome.input_path;
            break;
        case run_end::run_file:
            failure.kind = "run_file";
            reason = (outcome.run_file_is_output ? output : outcome.input_path) +
                     " is a file of this run (its log, report or list)";
            break;
        case run_end::row_count_too_large:
            failure.kind = "row_count_too_large";
            reason =
                std::string(scan_info_name) + " gives too many rows; " + output + " not written";
            break;
        case run_end::scan_file_short:
            failure.kind = outcome.error != 0 ? "scan_file_unreadable" : "scan_file_short";
            reason = outcome.error != 0 ? with_error(scan + " cannot be read at row " + row)
                                        : scan + " ends inside row " + row;
            reason += "; " + output + " not written";
            break;
        case run_end::z_elev_out_of_bounds:
            failure.kind = "z_elev_out_of_bounds";
            reason = scan + " row " + row + ": z_elev " + std::to_string(outcome.value) +
                     " out of bounds (at most " + std::to_string(max_z_elev) + "); " + output +
                     " not written";
            break;
        case run_end::write_failed:
            // With in_place the output already stands under its name and only flushing its folder
            // failed, so the reason must not say that it cannot be written.
            failure.kind = outcome.in_place ? "folder_not_flushed" : "write_failed";
            reason = with_error(output + (outcome.in_place ? " is in place, its folder not flushed"
                                                           : " cannot be written"));
            break;
        case run_end::interrupted:
        // Stopping between scans or while waiting for one looks the same in the report, and no
        // single scan is blamed.
        case run_end::scan_file_waiting:
            failure.kind = "interrupted";
            reason = "interrupted";
            failure.n = -1;
            break;
    }
    return failure;
}

// `folder` may be null, for a folder with no conversion to tell of: then `given` is its path,
// there are no scan lines, the counts are 0 and the output is null. `failure` is null when there
// is none. The folder's line comes last, so a reader who meets it has already seen its scans.
void report_folder(reporter& reports, folder_state state, const char* given,
                   const folder_report* folder, const std::vector<std::string>& warnings,
                   const report_failure* failure) {
    if (!reporting_run(reports)) {
        return;
    }
    const char* input = folder != nullptr ? folder->input.c_str() : given;
    std::string real;
    std::string real_json;
    if (real_folder_path(input, real) == 0) {
        append_json_string(real_json, real);
    } else {
        real_json = "null";
    }
    // Its scan files first, as they were told, then the folder.
    std::string line;
    // Starts a new object in `line`, dropping the one just written, and leaves it open so that the
    // caller can add "rows" or "reason" before the brace. It reads `folder`, so it may only be
    // called where that is not null.
    const auto scan_line = [&](int n, const char* what) {
        line = "{\"type\":\"scan\",\"folder\":" + real_json;
        append_string_field(line, "folder_given", input);
        append_field(line, "n");
        append_number(line, n);
        append_string_field(line, "state", what);
        append_string_field(line, "output",
                            numbered(folder->output.c_str(), reports.format.name_format, n));
    };
    if (folder != nullptr) {
        for (const scan_told& scan : folder->scans) {
            scan_line(scan.n, scan.converted ? "converted" : "up_to_date");
            if (scan.converted) {
                append_field(line, "rows");
                append_number(line, scan.rows);
            }
            line += '}';
            write_line(reports, line);
        }
        // Scan 0 counts as a scan, hence >= 0. A failure of the folder as a whole, with -1, shows
        // only in the folder's own line.
        if (failure != nullptr && failure->n >= 0) {
            scan_line(failure->n, "failed");
            append_string_field(line, "reason", failure->reason);
            line += '}';
            write_line(reports, line);
        }
        for (const int n : folder->not_converted_numbers) {
            scan_line(n, "not_converted");
            // The reason names the missing scan, not this one: with 3 missing and 4 and 5 listed,
            // both lines name the file of scan 3.
            append_string_field(line, "reason",
                                numbered("", scan_name_format, folder->missing) + " is missing");
            line += '}';
            write_line(reports, line);
        }
    }
    // Indexed by folder_state, so the order must follow that enum, and a new state needs its word
    // here or the index runs past the end.
    constexpr std::array<const char*, 3> words{"ok", "warning", "failed"};
    line = "{\"type\":\"folder\",\"path\":" + real_json;
    append_string_field(line, "given", input);
    append_field(line, "output");
    if (folder != nullptr) {
        append_json_string(line, folder->output);
    } else {
        line += "null";
    }
    append_string_field(line, "state", words[static_cast<std::size_t>(state)]);
    const auto count = [&](std::string_view name, long long value) {
        append_field(line, name);
        append_number(line, value);
    };
    // Written as 0 even without a folder, so that a folder line has the same fields in every case.
    count("converted", folder != nullptr ? folder->converted : 0);
    count("up_to_date", folder != nullptr ? folder->up_to_date : 0);
    count("not_converted", folder != nullptr ? folder->not_converted : 0);
    append_strings(line, "warnings", warnings);
    std::vector<std::string> gone;
    if (folder != nullptr) {
        for (const int n : folder->gone) {
            gone.push_back(numbered(folder->output.c_str(), reports.format.name_format, n));
        }
    }
    append_strings(line, "outputs_without_scan_file", gone);
    std::vector<std::string> leftovers;
    if (folder != nullptr) {
        for (const std::string& name : folder->leftovers_all) {
            leftovers.push_back(joined_path(folder->output.c_str(), name.c_str()));
        }
    }
    append_strings(line, "leftover_temporaries", leftovers);
    append_field(line, "failure");
    if (failure != nullptr) {
        line += "{\"kind\":";
        append_json_string(line, failure->kind);
        append_string_field(line, "reason", failure->reason);
        line += '}';
    } else {
        line += "null";
    }
    line += '}';
    write_line(reports, line);
}

// Ends the report with a "summary" object, or an "interrupted" one that also carries the signal.
// The line is flushed but not made durable here; close_report does that.
void report_end(reporter& reports, bool interrupted, int signal) {
    if (!reporting_run(reports)) {
        return;
    }
    const tally& counts = reports.counts;
    std::string line = interrupted ? "{\"type\":\"interrupted\"" : "{\"type\":\"summary\"";
    const auto count = [&](std::string_view name, long long value) {
        append_field(line, name);
        append_number(line, value);
    };
    if (interrupted) {
        count("signal", signal);
    }
    // An interrupted run counts only the folders it finished: with 10 found and 4 done it says 4,
    // where a complete run says 10.
    count("folders", static_cast<long long>(interrupted ? counts.folders_done : counts.folders));
    count("folders_failed", static_cast<long long>(counts.folders_failed));
    count("converted", counts.converted);
    count("up_to_date", counts.up_to_date);
    count("warnings", static_cast<long long>(counts.warnings));
    line += '}';
    write_line(reports, line);
}

// False once the report has failed, now or earlier; true when there is no report or it goes to
// standard output, for which nothing is synced.
bool sync_report(reporter& reports) {
    if (reports.report_file == nullptr || reports.report_failed ||
        reports.report_to_standard_output) {
        return !reports.report_failed;
    }
    if (const int error = make_stream_durable(reports.report_file); error != 0) {
        error_line(reports, reports.report_path, "cannot write", error);
        reports.report_failed = true;
    }
    return !reports.report_failed;
}

bool close_report(reporter& reports) {
    if (reports.report_file == nullptr) {
        return true;
    }
    // Must come before fclose, as it needs the open stream. Its result is dropped because
    // report_failed is read at the end.
    sync_report(reports);
    if (!reports.report_to_standard_output) {
        // The stream is closed even after an earlier failure, but a failed close is then not told
        // a second time.
        const bool closed = std::fclose(reports.report_file) == 0;
        if (!closed && !reports.report_failed) {
            error_line(reports, reports.report_path, "cannot write", errno);
            reports.report_failed = true;
        }
    }
    // Later writes now do nothing, and a second call returns true whatever happened, so the first
    // call's result is the one to heed.
    reports.report_file = nullptr;
    return !reports.report_failed;
}
