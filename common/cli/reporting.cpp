#include "reporting.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "exit_status.hpp"
#include "platform_arguments.hpp"

namespace {

void clear_status_line(status_line& progress) {
    if (progress.shown > 0) {
        erase_terminal_line(stderr, progress.shown);
        progress.shown = 0;
    }
}

}  // namespace

void print(std::FILE* stream, const char* format, ...) {
    std::array<char, 3 * path_capacity> text{};
    std::va_list arguments;
    va_start(arguments, format);
    const int size = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    if (size > 0) {
        write_text(stream, std::string_view(text.data(), std::min(static_cast<std::size_t>(size),
                                                                  text.size() - 1)));
    }
}

// The system's reason in words, the same on every host.
const char* error_text(int error) {
    switch (error) {
        case not_regular_file:
            return "not a regular file";
        case link_to_nothing:
            return "symbolic link to nothing";
        case in_use:
            return "is in use by another program";
        case verbatim_only:
            return "a name Explorer and cmd cannot open (a trailing dot or space, or a "
                   "device's name)";
        case read_only_file:
            return "is read-only";
        default:
            break;
    }
#ifdef _WIN32
    // The system's own words, as Windows shows them for the errors these
    // numbers stand for here (without their final period, as the reason
    // ends a line), where the C runtime's are a Unix system's.
    switch (error) {
        case ENOENT:
            return "The system cannot find the file specified";
        case EACCES:
            return "Access is denied";
        case EIO:
            return "The request could not be performed because of an I/O device error";
        case ENOSPC:
            return "There is not enough space on the disk";
        case ENAMETOOLONG:
            return "The filename or extension is too long";
        case EINVAL:
            return "The filename, directory name, or volume label syntax is incorrect";
        case EEXIST:
            return "The file exists";
        case ENOTDIR:
            return "The directory name is invalid";
        case ENOTEMPTY:
            return "The directory is not empty";
        case EROFS:
            return "The media is write protected";
        case EPIPE:
            return "The pipe is being closed";
        default:
            break;
    }
#endif
    return std::strerror(error);
}

void write_path(std::FILE* stream, const char* path) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    const char* end = path;
    while (*end != '\0' && !control(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end == '\0') {
        write_text(stream, path);  // whole, at any length
        return;
    }
#ifdef _WIN32
    // In double quotes, as PowerShell writes a string: a control character
    // as its escape (`t for a tab), and `, " and $ escaped. Written at once,
    // so that a console is given whole characters.
    std::string quoted = "\"";
    for (const char* at = path; *at != '\0'; ++at) {
        const char c = *at;
        constexpr std::string_view named = "\a\b\t\n\v\f\r\x1B";
        if (const auto found = named.find(c); found != named.npos) {
            quoted += '`';
            quoted += "abtnvfre"[found];
        } else if (control(static_cast<unsigned char>(c))) {
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "`u{%x}", static_cast<unsigned char>(c));
            quoted += escape.data();
        } else {
            if (c == '`' || c == '"' || c == '$') {
                quoted += '`';
            }
            quoted += c;
        }
    }
    write_text(stream, quoted + '"');
#else
    bool quoted = false;  // inside '...'
    for (const char* at = path; *at != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (control(c)) {
            if (quoted) {
                print(stream, "%c", '\'');
                quoted = false;
            }
            const bool run_goes_on = at != path && control(static_cast<unsigned char>(at[-1]));
            if (!run_goes_on) {
                print(stream, "%s", "$'");
            }
            constexpr std::string_view named = "\a\b\t\n\v\f\r";
            if (const auto found = named.find(static_cast<char>(c)); found != named.npos) {
                print(stream, "\\%c", "abtnvfr"[found]);
            } else {
                print(stream, "\\%03o", c);
            }
            if (!control(static_cast<unsigned char>(at[1])) || at[1] == '\0') {
                print(stream, "%c", '\'');
            }
            continue;
        }
        if (!quoted) {
            print(stream, "%c", '\'');
            quoted = true;
        }
        if (c == '\'') {
            print(stream, "%s", "'\\''");
        } else {
            print(stream, "%c", c);
        }
    }
    if (quoted) {
        print(stream, "%c", '\'');
    }
#endif
}

void program_error(reporter& reports, const char* what, int error) {
    clear_status_line(reports.progress);
    print(stderr, "%.*s: %s: %s\n", static_cast<int>(reports.format.name.size()),
          reports.format.name.data(), what, error_text(error));
}

// "PROGRAM: PATH: " and then the rest of the line.
void error_start(reporter& reports, const char* path) {
    clear_status_line(reports.progress);
    print(stderr, "%.*s: ", static_cast<int>(reports.format.name.size()),
          reports.format.name.data());
    write_path(stderr, path);
    print(stderr, "%s", ": ");
}

// "PROGRAM: PATH: WHAT", then ": REASON" where the system gave one, and
// "; OUTPUT not written" where a conversion failed.
void error_line(reporter& reports, const char* path, const char* what, int error,
                const char* output_not_written) {
    error_start(reports, path);
    print(stderr, "%s", what);
    if (error != 0) {
        print(stderr, "%s%s", *what != '\0' ? ": " : "", error_text(error));
    }
    if (output_not_written != nullptr) {
        print(stderr, "; ");
        write_path(stderr, output_not_written);
        print(stderr, "%s", " not written");
    }
    print(stderr, "%c", '\n');
}

// "PROGRAM: " and the words of a usage error, as GNU getopt words them, then
// the hint to --help.
int usage_error(const reporter& reports, const char* format, std::string_view text,
                std::string_view more) {
    const auto name = reports.format.name;
    const int n = static_cast<int>(name.size());
    print(stderr, "%.*s: ", n, name.data());
    print(stderr, format, static_cast<int>(text.size()), text.data(), static_cast<int>(more.size()),
          more.data());
#ifdef _WIN32
    constexpr const char* help = "/?";
#else
    constexpr const char* help = "--help";
#endif
    print(stderr, "\nTry '%.*s %s' for more information.\n", n, name.data(), help);
    return exit_usage;
}

void start_status_line(reporter& reports, bool wanted) {
    reports.progress.enabled = wanted && is_terminal(stderr);
    reports.progress.started = std::chrono::steady_clock::now();
}

void update_status_line(reporter& reports) {
    status_line& progress = reports.progress;
    const tally& counts = reports.counts;
    if (!progress.enabled) {
        return;
    }
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (now - progress.started < milliseconds(500) || now - progress.drawn < milliseconds(100)) {
        return;
    }
    progress.drawn = now;
    const auto seconds = duration_cast<std::chrono::seconds>(now - progress.started).count();
    std::array<char, 160> line{};
    const int size =
        std::snprintf(line.data(), line.size(),
                      "%zu/%zu folders, %ld converted, %ld up to date, %zu failed, %lld:%02lld",
                      counts.folders_done, counts.folders, counts.converted, counts.up_to_date,
                      counts.folders_failed, static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    // Shorter than the terminal is wide: a line that fills it would wrap.
    const int width = terminal_width(stderr);
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : line.size() - 1;
    const std::size_t length = std::min({static_cast<std::size_t>(std::max(size, 0)), room});
    // The line before it erased to the end of the line, not padded over: a
    // terminal narrowed since would wrap the padding onto a line of its own.
    erase_terminal_line(stderr, progress.shown);
    print(stderr, "%.*s", static_cast<int>(length), line.data());
    progress.shown = length;
    progress.ever_shown = true;
}

bool status_line_shown(const reporter& reports) { return reports.progress.ever_shown; }

void print_summary(reporter& reports, bool dry_run, const char* where, bool interrupted) {
    const tally& counts = reports.counts;
    clear_status_line(reports.progress);
    const auto plural = [](auto count) { return count == 1 ? "" : "s"; };
    print(stderr, "%s %ld file%s in ", dry_run ? "would convert" : "converted", counts.converted,
          plural(counts.converted));
    if (where != nullptr) {
        write_path(stderr, where);
    } else {
        // Cut short, only the folders done: those reported whole.
        const std::size_t folders = interrupted ? counts.folders_done : counts.folders;
        print(stderr, "%zu folder%s", folders, plural(folders));
    }
    print(stderr, ", %ld up to date, %zu folder%s failed", counts.up_to_date, counts.folders_failed,
          plural(counts.folders_failed));
    if (counts.warnings > 0) {
        print(stderr, ", %zu warning%s", counts.warnings, plural(counts.warnings));
    }
    // Those an update did not say again (of folders it converted nothing
    // in): where they are to be read.
    if (const std::size_t unsaid =
            counts.warnings - std::min(counts.warnings, counts.warnings_said);
        unsaid > 0) {
        // The log and the report are closed by now: told by their names.
        const bool log = reports.log_path != nullptr, report = reports.report_path != nullptr;
        const char* where_kept = log && report ? "see the log and the report"
                                 : log         ? "see the log"
                                 : report      ? "see the report"
                                               : "-n shows them";
        print(stderr, " (%zu not shown again by -u: %s)", unsaid, where_kept);
    }
    print(stderr, "%s\n", interrupted ? ", interrupted" : "");
}

void print_tree_hint(const reporter& reports, const char* folder) {
    // The program by its full path, which works whether or not its folder
    // is on the PATH (a program dropped onto is seldom there).
    std::string program;
    if (program_file(program)) {
        program = "\"" + program + "\"";
    } else {
        program = reports.format.name;
    }
    print(stderr, "The scans of ");
    write_path(stderr, folder);
    print(stderr,
          " are in its subfolders. To convert all of them, type in a Command Prompt:\n"
          "  %s -r \"%s\"\n",
          program.c_str(), folder);
}

void print_drop_folder_hint() {
    print(stderr, "%s",
          "Drop the folder that holds scaninfo.dat and the scan files onto the program,\n"
          "not the files themselves.\n");
}

namespace {

// A path the file layer found from the output folder, as the user knows
// it: joined to the folder's path unless it starts from a root.
std::string shown_path(const shown_folders& folders, const char* found) {
    if (is_absolute_path(found)) {
        return found;
    }
    if (found[0] == '\0') {
        return folders.output[0] != '\0' ? folders.output : ".";
    }
    return joined_path(folders.output, found);
}

// FOLDER/N.EXT, of any length.
std::string numbered_shown(const char* folder, const char* name_format, int n) {
    std::array<char, 16> name{};  // "-2147483648.tif" and its NUL
    numbered_name(name, name_format, n);
    return joined_path(folder, name.data());
}

// "; there is FOLDER/OTHER: rename it NAME" where an input is missing but
// the folder holds it in other letter case (a card written elsewhere).
void say_other_case(const shown_folders& folders, const char* name) {
    name_text other;
    if (folders.input_at != no_folder && name_in_other_case(folders.input_at, name, other)) {
        print(stderr, "%s", "; there is ");
        write_path(stderr, joined_path(folders.input, other.data()).c_str());
        print(stderr, ": rename it %s", name);
    }
}

// On Windows, where the missing folder's path has a name that ends in dots
// or spaces (not one of them alone, nor . or ..), which is then no name
// of the folder: what Windows does with such a name, and the path that
// reaches the folder cmd and Explorer show.
void say_windows_reading(const char* folder) {
#ifdef _WIN32
    const std::string_view path = folder;
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) {
        return;  // taken as it is, as asked
    }
    // A drive's letter is no name: C:. is C:'s current folder.
    std::size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    std::string read(path.substr(0, start));
    bool changed = false;
    for (;;) {
        const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
        std::string_view name = path.substr(start, end - start);
        if (name.find_first_not_of(". ") != name.npos) {
            const std::size_t kept = name.find_last_not_of(". ") + 1;
            changed = changed || kept < name.size();
            name = name.substr(0, kept);
        }
        read += name;
        if (end == path.size()) {
            break;
        }
        read += path[end];
        start = end + 1;
    }
    if (changed) {
        print(stderr, "%s", "; Windows drops the dots and spaces that end a name: give ");
        write_path(stderr, read.c_str());
        print(stderr, "%s", ", the folder cmd and Explorer open");
    }
#else
    (void)folder;
#endif
}

}  // namespace

void say_folder_not_opened(reporter& reports, const char* path, int error) {
    error_start(reports, path);
    print(stderr, "%s", error_text(error));
    if (error == ENOENT) {
        say_windows_reading(path);
    }
    print(stderr, "%c", '\n');
}

namespace {

// A folder no file can be made in, as the system says, and what to do:
// put the outputs elsewhere.
bool says_read_only(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

void warning_line(reporter& reports, const char* folder, const char* what) {
    error_start(reports, folder);
    print(stderr, "warning: %s\n", what);
    reports.counts.warning_said = true;
    ++reports.counts.warnings_said;
}

void say_not_a_folder(reporter& reports, const char* path) {
    // Its folder: the path up to its last name, without the separators
    // between them; "." for a name alone.
    std::string_view text = path;
    while (text.size() > 1 && is_separator(text.back())) {
        text.remove_suffix(1);
    }
    std::size_t name_at = text.size();
    while (name_at > 0 && !is_separator(text[name_at - 1])) {
        --name_at;
    }
    std::size_t folder_end = name_at;
    while (folder_end > 1 && is_separator(text[folder_end - 1])) {
        --folder_end;
    }
    const std::string folder = folder_end > 0 ? std::string(text.substr(0, folder_end)) : ".";
    error_start(reports, path);
    print(stderr, "%s", "is a file, not a folder: give its folder, ");
    write_path(stderr, folder.c_str());
    print(stderr, "%c", '\n');
}

void say_output_folder_missing(reporter& reports, const char* path) {
    error_start(reports, path);
    print(stderr, "%s; it is the output folder: make it first, with ", error_text(ENOENT));
#ifdef _WIN32
    print(stderr, "%s", "mkdir \"");
    write_path(stderr, path);
    print(stderr, "%s", "\"\n");
#else
    print(stderr, "%s", "mkdir -p ");
    if (std::any_of(path, path + std::strlen(path),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        write_path(stderr, path);  // quoted as a shell reads it back
    } else {
        // In single quotes, each quote in it closed, escaped and opened again.
        print(stderr, "%c", '\'');
        for (const char* at = path; *at != '\0'; ++at) {
            print(stderr, "%s", *at == '\'' ? "'\\''" : std::string(1, *at).c_str());
        }
        print(stderr, "%c", '\'');
    }
    print(stderr, "%c", '\n');
#endif
}

void print_converted(reporter& reports, const shown_folders& folders, int n, std::uint32_t rows) {
    const std::string scan_path = numbered_shown(folders.input, scan_name_format, n);
    const std::string output_path = numbered_shown(folders.output, reports.format.name_format, n);
    clear_status_line(reports.progress);
    write_path(stdout, scan_path.c_str());
    print(stdout, "%s", " -> ");
    write_path(stdout, output_path.c_str());
    print(stdout, ": %lu rows\n", static_cast<unsigned long>(rows));
}

// Reports how the conversion of a folder ended; true when it converted every
// scan file up to the first missing one.
bool report(reporter& reports, const shown_folders& folders, const run_outcome& outcome) {
    const output_format& format = reports.format;
    const std::string scan_info_path = joined_path(folders.input, scan_info_name);
    const std::string scan_path = numbered_shown(folders.input, scan_name_format, outcome.n);
    const std::string output_path = numbered_shown(folders.output, format.name_format, outcome.n);
    char what[96];
    switch (outcome.end) {
        case run_end::scan_file_not_opened:
            if (outcome.error != ENOENT) {
                error_line(reports, scan_path.c_str(), "", outcome.error);
            } else if (outcome.n == 0) {
                name_text first;
                numbered_name(first, scan_name_format, 0);
                error_start(reports, folders.input);
                if (folders.first_scan > 0) {
                    print(stderr,
                          "no %s; its scan files start at %d.bin; --past-gaps converts them\n",
                          first.data(), folders.first_scan);
                    break;
                }
                print(stderr, "no scan files (no %s)", first.data());
                say_other_case(folders, first.data());
                print(stderr, "%c", '\n');
            } else {
                return true;  // every scan file converted
            }
            break;
        case run_end::scan_info_not_opened:
            error_start(reports, scan_info_path.c_str());
            print(stderr, "%s", error_text(outcome.error));
            if (outcome.error == ENOENT) {
                say_other_case(folders, scan_info_name);
            }
            print(stderr, "%c", '\n');
            break;
        case run_end::scan_info_short:
            if (outcome.error != 0) {
                error_line(reports, scan_info_path.c_str(), "cannot read", outcome.error);
            } else {
                std::snprintf(what, sizeof what, "shorter than %zu bytes", scan_info_size);
                error_line(reports, scan_info_path.c_str(), what);
            }
            break;
        case run_end::scan_info_not_closed:
            error_line(reports, scan_info_path.c_str(), "cannot close", outcome.error);
            break;
        case run_end::output_not_opened:
            if (outcome.error == not_regular_file || outcome.error == link_to_nothing) {
                error_line(reports, output_path.c_str(), "", outcome.error);
            } else if (outcome.at_folder) {
                // No file can be made beside it: the folder is what to look at.
                error_start(reports, output_path.c_str());
                print(stderr, "%s", "cannot create a file in ");
                write_path(stderr, shown_path(folders, outcome.folder.c_str()).c_str());
                print(stderr, ": %s", error_text(outcome.error));
                if (says_read_only(outcome.error)) {
                    print(stderr, "%s", "; write the outputs elsewhere with -o DIR");
                }
                print(stderr, "%c", '\n');
            } else {
                error_line(reports, output_path.c_str(),
                           outcome.replace_refused || outcome.error == read_only_file
                               ? "cannot replace"
                               : "cannot create",
                           outcome.error);
            }
            break;
        case run_end::output_is_input: {
            error_start(reports, output_path.c_str());
            print(
                stderr, "%s",
                outcome.input_exists ? "is the same file as " : "would write into the scan file ");
            write_path(stderr, shown_path(folders, outcome.input_path.c_str()).c_str());
            print(stderr, "%c", '\n');
            break;
        }
        case run_end::run_file: {
            const std::string path = outcome.run_file_is_output
                                         ? output_path
                                         : joined_path(folders.input, outcome.input_path.c_str());
            error_start(reports, path.c_str());
            print(stderr, "is the %s of this run, never %s\n",
                  outcome.run_file_is == run_files::kind::log      ? "log"
                  : outcome.run_file_is == run_files::kind::report ? "report"
                                                                   : "--files-from list",
                  outcome.run_file_is_output ? "replaced by an output" : "an input");
            break;
        }
        case run_end::row_count_too_large: {
            // The count as scaninfo.dat gives it (the menu shows a negative
            // one as unsigned), and the most a scan can have.
            const auto rows = static_cast<std::int32_t>(outcome.value);
            constexpr auto most = max_row_count / rows_per_scan_length * rows_per_scan_length;
            if (rows < 0) {
                std::snprintf(what, sizeof what,
                              "%s gives a negative scan length, %ld; a scan has 0 to %lu rows",
                              scan_info_name, static_cast<long>(rows / rows_per_scan_length),
                              static_cast<unsigned long>(most));
            } else {
                std::snprintf(what, sizeof what, "%s gives %ld rows; a scan has at most %lu",
                              scan_info_name, static_cast<long>(rows),
                              static_cast<unsigned long>(most));
            }
            error_line(reports, folders.input, what, 0, output_path.c_str());
            break;
        }
        case run_end::scan_file_short:
            if (outcome.error != 0) {
                std::snprintf(what, sizeof what, "cannot read row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(reports, scan_path.c_str(), what, outcome.error, output_path.c_str());
            } else {
                std::snprintf(what, sizeof what, "ends inside row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(reports, scan_path.c_str(), what, 0, output_path.c_str());
            }
            break;
        case run_end::z_elev_out_of_bounds:
            std::snprintf(what, sizeof what, "row %lu: z_elev %lu out of bounds (at most %u)",
                          static_cast<unsigned long>(outcome.row),
                          static_cast<unsigned long>(outcome.value), max_z_elev);
            error_line(reports, scan_path.c_str(), what, 0, output_path.c_str());
            break;
        case run_end::write_failed:
            if (outcome.at_row) {
                std::snprintf(what, sizeof what, "cannot write row %lu",
                              static_cast<unsigned long>(outcome.row));
            } else {
                std::snprintf(what, sizeof what, "cannot write");
            }
            if (outcome.in_place) {
                // Renamed, but their folder's flush failed: every output of
                // the folder in that batch is there, and may not stay.
                error_start(reports, output_path.c_str());
                print(stderr, "cannot flush its folder: %s; ", error_text(outcome.error));
                if (outcome.more_outputs > 0) {
                    print(stderr, "it and %d more output%s of ", outcome.more_outputs,
                          outcome.more_outputs == 1 ? "" : "s");
                    write_path(stderr, *folders.output != '\0' ? folders.output : ".");
                    print(stderr, "%s\n", " are in place but may not survive a power cut");
                } else {
                    print(stderr, "%s\n", "it is in place but may not survive a power cut");
                }
                break;
            }
            if (outcome.more_outputs == 0) {
                error_line(reports, output_path.c_str(), what, outcome.error);
                break;
            }
            // A failed flush concerns every output of the folder that waited with it.
            error_start(reports, output_path.c_str());
            print(stderr, "%s: %s; %d more output%s of ", what, error_text(outcome.error),
                  outcome.more_outputs, outcome.more_outputs == 1 ? "" : "s");
            write_path(stderr, *folders.output != '\0' ? folders.output : ".");
            print(stderr, "%s\n", " not written");
            break;
        case run_end::scan_file_waiting:  // watching: converted what is ready
            return true;
        case run_end::interrupted:  // the summary says it
            break;
    }
    if (!outcome.temporary_left.empty()) {
        // Complete and hidden: what to remove once that program lets go.
        error_line(reports, joined_path(folders.output, outcome.temporary_left.c_str()).c_str(),
                   "cannot remove this temporary file", outcome.temporary_error);
    }
    return false;
}

int open_log(reporter& reports, const char* path, file_identity& identity, std::uint64_t& links) {
    // Appended to in whole lines, each written at once: several runs can
    // share one log.
    name_status status;
    if (const int error = open_log_stream(path, reports.log_file, status, links); error != 0) {
        return error;
    }
    identity = status.identity;
    if (reports.log_file == nullptr) {
        return 0;  // the null device: no log
    }
    reports.log_path = path;
    std::setvbuf(reports.log_file, reports.log_buffer.data(), _IOFBF, reports.log_buffer.size());
    return 0;
}

bool log_folder(reporter& reports, folder_state state, long converted, long up_to_date,
                const char* folder) {
    if (reports.log_file == nullptr || reports.log_failed) {
        return !reports.log_failed;
    }
    constexpr std::array<const char*, 3> words{"ok", "warning", "failed"};
    print(reports.log_file, "%s\t%ld\t%ld\t", words[static_cast<std::size_t>(state)], converted,
          up_to_date);
    write_path(reports.log_file, folder);
    print(reports.log_file, "%s", text_line_end);
    if (std::fflush(reports.log_file) != 0 || std::ferror(reports.log_file) != 0) {
        error_line(reports, reports.log_path, "cannot write", errno != 0 ? errno : EIO);
        reports.log_failed = true;
    }
    return !reports.log_failed;
}

bool sync_log(reporter& reports) {
    if (reports.log_file == nullptr || reports.log_failed) {
        return !reports.log_failed;
    }
    if (const int error = make_stream_durable(reports.log_file); error != 0) {
        error_line(reports, reports.log_path, "cannot write", error);
        reports.log_failed = true;
    }
    return !reports.log_failed;
}

bool close_log(reporter& reports) {
    if (reports.log_file == nullptr) {
        return true;
    }
    sync_log(reports);
    const bool closed = std::fclose(reports.log_file) == 0;
    if (!closed && !reports.log_failed) {
        error_line(reports, reports.log_path, "cannot write", errno);
        reports.log_failed = true;
    }
    reports.log_file = nullptr;
    return !reports.log_failed;
}

// Flushes, checks and closes standard output: a full disk under it is an
// error, not a silent success.
bool close_standard_output(reporter& reports) {
    if (stream_is_absent(stdout)) {
        return true;  // started with none: nothing was to be shown
    }
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    const bool clean = std::ferror(stdout) == 0;
    const bool closed = std::fclose(stdout) == 0;
    if (flushed && clean && closed) {
        return true;
    }
    const int error = !flushed ? flush_error : !closed ? errno : EIO;
    program_error(reports, "standard output", error);
    return false;
}
