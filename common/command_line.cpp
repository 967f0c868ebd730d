#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "menu.hpp"

#ifndef PROJECT_NAME
#error "the build defines PROJECT_NAME and PROJECT_VERSION"
#endif

namespace {

const output_format* current_format = nullptr;

// printf to standard output or error, through the platform's text output
// (the characters a Windows console shows, UTF-8 into a file or a pipe).
#ifdef __MINGW32__
#define PRINTF_STYLE gnu_printf  // MinGW's printf family follows C99, as its headers say
#else
#define PRINTF_STYLE printf
#endif
[[gnu::format(PRINTF_STYLE, 2, 3)]] void print(std::FILE* stream, const char* format, ...) {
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
        default:
            break;
    }
#ifdef _WIN32
    if (error == ENAMETOOLONG) {
        return "File name too long";  // the C runtime says "Filename too long"
    }
#endif
    return std::strerror(error);
}
bool verbose = false;

// What a run has done so far, for the status line and the summary.
struct tally {
    long converted = 0;
    long up_to_date = 0;
    std::size_t folders = 0;  // of the run: named, or found
    std::size_t folders_done = 0;
    std::size_t folders_failed = 0;
};
tally counts;

// The status line on a terminal: shown once a run has taken half a second,
// redrawn at most ten times a second, always cleared before anything else
// is written and at the end.
struct status_line {
    bool enabled = false;
    bool ever_shown = false;
    std::size_t shown = 0;  // characters on the screen now
    std::chrono::steady_clock::time_point started, drawn;
};
status_line progress;

void clear_progress() {
    if (progress.shown > 0) {
        print(stderr, "\r%*s\r", static_cast<int>(progress.shown), "");
        progress.shown = 0;
    }
}

void update_progress() {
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
    const auto length = static_cast<std::size_t>(std::max(size, 0));
    // Padded over a longer line before it: no terminal control codes needed.
    print(stderr, "\r%s%*s", line.data(),
          static_cast<int>(progress.shown > length ? progress.shown - length : 0), "");
    progress.shown = std::max(progress.shown, length);
    progress.ever_shown = true;
}

// "converted 1234 files in 56 folders, 78 up to date, 2 folders failed"
// Writes a path as it is, or, when it holds control bytes, quoted as a shell
// would read it back ('a'$'\n''b'), so that one message stays one line.
void write_path(std::FILE* stream, const char* path) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    const char* end = path;
    while (*end != '\0' && !control(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end == '\0') {
        print(stream, "%s", path);
        return;
    }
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
}

// "converted 1234 files in 56 folders, 78 up to date, 2 folders failed";
// with `where`, the one folder of the run named instead of its count.
void print_summary(const char* where = nullptr) {
    clear_progress();
    const auto plural = [](auto count) { return count == 1 ? "" : "s"; };
    print(stderr, "converted %ld file%s in ", counts.converted, plural(counts.converted));
    if (where != nullptr) {
        write_path(stderr, where);
    } else {
        print(stderr, "%zu folder%s", counts.folders, plural(counts.folders));
    }
    print(stderr, ", %ld up to date, %zu folder%s failed\n", counts.up_to_date,
          counts.folders_failed, plural(counts.folders_failed));
}

// "PROGRAM: PATH: " and then the rest of the line.
void error_start(const char* path) {
    clear_progress();
    print(stderr, "%.*s: ", static_cast<int>(current_format->name.size()),
          current_format->name.data());
    write_path(stderr, path);
    print(stderr, "%s", ": ");
}

// "PROGRAM: PATH: WHAT", then ": REASON" where the system gave one, and
// "; OUTPUT not written" where a conversion failed.
void error_line(const char* path, const char* what, int error = 0,
                const char* output_not_written = nullptr) {
    error_start(path);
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
int usage_error(const char* format, std::string_view text = {}, std::string_view more = {}) {
    const auto name = current_format->name;
    const int n = static_cast<int>(name.size());
    print(stderr, "%.*s: ", n, name.data());
    print(stderr, format, static_cast<int>(text.size()), text.data(), static_cast<int>(more.size()),
          more.data());
    print(stderr, "\nTry '%.*s --help' for more information.\n", n, name.data());
    return exit_usage;
}

// Where the manual is: a manual page, or the text file the Windows ZIP holds.
#ifdef _WIN32
constexpr const char* manual_page = ".txt";
#else
constexpr const char* manual_page = "(1)";
#endif

void print_help() {
    const auto name = current_format->name;
    const auto kind = current_format->output_kind;
    const int n = static_cast<int>(name.size());
    print(stdout,
          "Usage: %.*s [OPTION]... FOLDER...\n"
          "Convert the scan files 0.bin, 1.bin, ... of each FOLDER into %.*s, ...\n"
          "up to the first missing scan file, using the image height in scaninfo.dat.\n"
          "Without arguments, %.*s shows its menu and works in the current folder.\n"
          "\n"
          "  -o, --output-dir=DIR  write the outputs into DIR instead (one FOLDER only)\n"
          "  -r, --recursive       convert every folder at or below each FOLDER that\n"
          "                          holds scaninfo.dat; with -o, into DIR's same subfolders\n"
          "  -u, --update          convert only scan files whose output is missing,\n"
          "                          incomplete, or older than the scan file or\n"
          "                          scaninfo.dat (their modification or change)\n"
          "  -v, --verbose         print a line for every converted file, and a summary\n"
          "      --no-progress     no status line on a terminal\n"
          "  -h, --help            show this help and exit\n"
          "      --version         show the version and exit\n"
          "\n"
          "Exit status: 0 if every FOLDER was converted, 1 if any FOLDER failed\n"
          "(the others are still converted), 2 for a usage error.\n"
          "\n"
          "Archives: '%.*s -r -u /data/scans' converts what is new or changed in a whole\n"
          "tree, as a nightly job; '%.*s -r -o /srv/out /media/card' mirrors a tree\n"
          "on read-only media.\n"
          "\n"
          "See %.*s%s.\n",
          n, name.data(), static_cast<int>(kind.size()), kind.data(), n, name.data(), n,
          name.data(), n, name.data(), n, name.data(), manual_page);
}

// The folders of the conversion going on, for its messages.
const run_folders* folders_now = nullptr;

void say_converted(int n, std::uint32_t rows) {
    ++counts.converted;
    if (verbose) {
        path_text scan_path, output_path;
        numbered_path(scan_path, folders_now->input, scan_name_format, n);
        numbered_path(output_path, folders_now->output, current_format->name_format, n);
        clear_progress();
        write_path(stdout, scan_path.data());
        print(stdout, "%s", " -> ");
        write_path(stdout, output_path.data());
        print(stdout, ": %lu rows\n", static_cast<unsigned long>(rows));
    }
    update_progress();
}
void say_up_to_date(int) {
    ++counts.up_to_date;
    update_progress();
}
void nothing_at_scan_info() {}
constexpr run_events command_line_events{nothing_at_scan_info, say_converted, say_up_to_date};

// Reports how the conversion of a folder ended; true when it converted every
// scan file up to the first missing one.
bool report(const run_folders& folders, const run_outcome& outcome) {
    const output_format& format = *current_format;
    path_text scan_info_path, scan_path, output_path;
    join_path(scan_info_path, folders.input, scan_info_name);
    numbered_path(scan_path, folders.input, scan_name_format, outcome.n);
    numbered_path(output_path, folders.output, format.name_format, outcome.n);
    char what[96];
    switch (outcome.end) {
        case run_end::scan_file_not_opened:
            if (outcome.error != ENOENT) {
                error_line(scan_path.data(), "", outcome.error);
            } else if (outcome.n == 0) {
                error_line(folders.input, "no scan files (no 0.bin)");
            } else {
                return true;  // every scan file converted
            }
            break;
        case run_end::scan_info_not_opened:
            error_line(scan_info_path.data(), "", outcome.error);
            break;
        case run_end::scan_info_short:
            if (outcome.error != 0) {
                error_line(scan_info_path.data(), "cannot read", outcome.error);
            } else {
                std::snprintf(what, sizeof what, "shorter than %zu bytes", scan_info_size);
                error_line(scan_info_path.data(), what);
            }
            break;
        case run_end::scan_info_not_closed:
            error_line(scan_info_path.data(), "cannot close", outcome.error);
            break;
        case run_end::output_not_opened:
            if (outcome.error == not_regular_file || outcome.error == link_to_nothing) {
                error_line(output_path.data(), "", outcome.error);
            } else if (outcome.folder != nullptr) {
                // No file can be made beside it: the folder is what to look at.
                error_start(output_path.data());
                print(stderr, "%s", "cannot create a file in ");
                write_path(stderr, outcome.folder[0] != '\0' ? outcome.folder : ".");
                print(stderr, ": %s\n", error_text(outcome.error));
            } else {
                error_line(output_path.data(),
                           outcome.replace_refused ? "cannot replace" : "cannot create",
                           outcome.error);
            }
            break;
        case run_end::output_is_input:
            error_start(output_path.data());
            print(
                stderr, "%s",
                outcome.input_exists ? "is the same file as " : "would write into the scan file ");
            write_path(stderr, outcome.input_path);
            print(stderr, "%c", '\n');
            break;
        case run_end::row_count_too_large:
            // The count as the menu shows it: a negative length as unsigned.
            std::snprintf(what, sizeof what, "image length too large: %lu rows (at most %lu)",
                          static_cast<unsigned long>(outcome.value),
                          static_cast<unsigned long>(max_row_count));
            error_line(scan_info_path.data(), what, 0, output_path.data());
            break;
        case run_end::scan_file_short:
            if (outcome.error != 0) {
                std::snprintf(what, sizeof what, "cannot read row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(scan_path.data(), what, outcome.error, output_path.data());
            } else {
                std::snprintf(what, sizeof what, "ends inside row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(scan_path.data(), what, 0, output_path.data());
            }
            break;
        case run_end::z_elev_out_of_bounds:
            std::snprintf(what, sizeof what, "row %lu: z_elev %lu out of bounds (at most %u)",
                          static_cast<unsigned long>(outcome.row),
                          static_cast<unsigned long>(outcome.value), max_z_elev);
            error_line(scan_path.data(), what, 0, output_path.data());
            break;
        case run_end::write_failed:
            if (outcome.at_row) {
                std::snprintf(what, sizeof what, "cannot write row %lu",
                              static_cast<unsigned long>(outcome.row));
            } else {
                std::snprintf(what, sizeof what, "cannot write");
            }
            error_line(output_path.data(), what, outcome.error);
            break;
    }
    return false;
}

// Flushes, checks and closes standard output: a full disk under it is an
// error, not a silent success.
bool close_standard_output() {
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    const bool clean = std::ferror(stdout) == 0;
    const bool closed = std::fclose(stdout) == 0;
    if (flushed && clean && closed) {
        return true;
    }
    const int error = !flushed ? flush_error : !closed ? errno : EIO;
    print(stderr, "%.*s: standard output: %s\n", static_cast<int>(current_format->name.size()),
          current_format->name.data(), error_text(error));
    return false;
}

struct long_option {
    std::string_view name;
    bool takes_value;
    char short_name;  // the short option it stands for
};
constexpr long_option long_options[] = {{"output-dir", true, 'o'},   {"recursive", false, 'r'},
                                        {"update", false, 'u'},      {"verbose", false, 'v'},
                                        {"no-progress", false, 'P'}, {"help", false, 'h'},
                                        {"version", false, 'V'}};

// The long option that `name` names in full or as an unambiguous beginning;
// null when none does, or several (then `ambiguous`).
const long_option* find_long_option(std::string_view name, bool& ambiguous) {
    const long_option* found = nullptr;
    ambiguous = false;
    if (name.empty()) {
        return nullptr;  // "--=x" names no option
    }
    for (const long_option& option : long_options) {
        if (option.name == name) {
            ambiguous = false;
            return &option;
        }
        if (option.name.starts_with(name)) {
            ambiguous = found != nullptr;
            found = &option;
        }
    }
    return ambiguous ? nullptr : found;
}

// "option '--v' is ambiguous; possibilities: '--verbose' '--version'"
int ambiguous_option(std::string_view argument) {
    const std::string_view body = argument.substr(2, argument.find('=') - 2);
    std::array<char, 128> possibilities{};
    std::size_t used = 0;
    for (const long_option& option : long_options) {
        if (option.name.starts_with(body)) {
            const int size =
                std::snprintf(possibilities.data() + used, possibilities.size() - used, " '--%.*s'",
                              static_cast<int>(option.name.size()), option.name.data());
            used += static_cast<std::size_t>(size);
        }
    }
    return usage_error("option '%.*s' is ambiguous; possibilities:%.*s", argument,
                       std::string_view(possibilities.data(), used));
}

struct options {
    const char* output_folder = nullptr;
    bool recursive = false;
    bool update = false;
    bool progress = true;
    bool help = false;
    bool version = false;
    int folder_count = 0;  // gathered at the front of argv, after its name
};

bool is_windows_help(const char* argument) {
#ifdef _WIN32
    return std::strcmp(argument, "/?") == 0;
#else
    (void)argument;
    return false;
#endif
}

// Reads the options, which may stand anywhere before "--" (as GNU getopt
// permutes them, whatever POSIXLY_CORRECT says), and gathers the folders at
// the front of argv in their order; 0, or the usage error's exit status.
int read_options(int argc, char** argv, options& given) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!options_ended && is_windows_help(argument)) {
            given.help = true;  // help as Windows programs give it
            continue;
        }
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            argv[1 + given.folder_count++] = argv[i];
            continue;
        }
        const std::string_view text = argument;
        if (text == "--") {
            options_ended = true;
            continue;
        }
        if (text.starts_with("--")) {
            const std::size_t equals = text.find('=');
            const std::string_view body = text.substr(
                2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
            bool ambiguous = false;
            const long_option* found = find_long_option(body, ambiguous);
            if (found == nullptr) {
                return ambiguous ? ambiguous_option(text)
                                 : usage_error("unrecognized option '%.*s'", text);
            }
            const char* value = nullptr;
            if (equals != std::string_view::npos) {
                if (!found->takes_value) {
                    return usage_error("option '--%.*s' doesn't allow an argument", found->name);
                }
                value = argument + equals + 1;
            } else if (found->takes_value) {
                if (i + 1 >= argc) {
                    return usage_error("option '--%.*s' requires an argument", found->name);
                }
                value = argv[++i];
            }
            switch (found->short_name) {
                case 'o':
                    given.output_folder = value;
                    break;
                case 'v':
                    verbose = true;
                    break;
                case 'r':
                    given.recursive = true;
                    break;
                case 'u':
                    given.update = true;
                    break;
                case 'P':
                    given.progress = false;
                    break;
                case 'h':
                    given.help = true;
                    break;
                default:
                    given.version = true;
                    break;
            }
            continue;
        }
        // A cluster of short options, as -vo DIR or -oDIR.
        for (const char* at = argument + 1; *at != '\0'; ++at) {
            if (*at == 'o') {
                if (at[1] != '\0') {
                    given.output_folder = at + 1;
                } else if (i + 1 < argc) {
                    given.output_folder = argv[++i];
                } else {
                    return usage_error("option requires an argument -- '%.*s'", "o");
                }
                break;
            }
            if (*at == 'v') {
                verbose = true;
            } else if (*at == 'r') {
                given.recursive = true;
            } else if (*at == 'u') {
                given.update = true;
            } else if (*at == 'h') {
                given.help = true;
            } else {
                return usage_error("invalid option -- '%.*s'", std::string_view(at, 1));
            }
        }
    }
    return 0;
}

// A folder operand the run can work in: "" names none (an unset variable
// in a script must not mean the current folder).
bool usable_folder(const char* folder) {
    if (folder[0] == '\0') {
        print(stderr, "%.*s: cannot access '': %s\n", static_cast<int>(current_format->name.size()),
              current_format->name.data(), error_text(ENOENT));
        return false;
    }
    return true;
}

// A folder of the run and where its outputs go.
struct planned_folder {
    std::string input;
    std::string output;
};

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return "";
    }
    path_text path;
    // Too long a path is kept whole: the run then reports it as too long.
    return join_path(path, folder.c_str(), name.c_str()) ? path.data()
                                                         : folder + path_separator + name;
}

// Adds `input` and every folder below it that holds scaninfo.dat, parents
// before children, names sorted bytewise; links to folders are not followed.
// Outputs go to the same place below `output` ("": beside the inputs).
// False when a folder could not be read (it is reported; the search goes on).
bool search(const std::string& input, const std::string& output,
            std::vector<planned_folder>& plan) {
    bool holds_scan_info = false;
    std::vector<std::string> subfolders;
    if (const int error = list_folder(input.c_str(), holds_scan_info, subfolders); error != 0) {
        error_line(input.c_str(), "", error);
        return false;
    }
    if (holds_scan_info) {
        plan.push_back({input, output.empty() ? input : output});
    }
    bool all_read = true;
    for (const std::string& name : subfolders) {
        all_read = search(joined(input, name), joined(output, name), plan) && all_read;
    }
    return all_read;
}

}  // namespace

int run_command_line(const output_format& format, int argc, char** argv) {
    current_format = &format;
    options given;
    if (const int status = read_options(argc, argv, given); status != 0) {
        return status;
    }
    if (given.help) {
        print_help();
        return close_standard_output() ? exit_converted : exit_failed;
    }
    if (given.version) {
        print(stdout, "%.*s (%s) %s\n", static_cast<int>(format.name.size()), format.name.data(),
              PROJECT_NAME, PROJECT_VERSION);
        return close_standard_output() ? exit_converted : exit_failed;
    }
    const int folder_count = given.folder_count;
    if (folder_count == 0) {
        return usage_error("missing FOLDER operand");
    }
    const char* output_folder = given.output_folder;
    if (output_folder != nullptr && folder_count > 1) {
        return usage_error("--output-dir takes exactly one FOLDER");
    }

    // Every operand is checked before anything is converted.
    bool usable = true;
    for (int f = 1; f <= folder_count; ++f) {
        usable = usable_folder(argv[f]) && usable;
    }
    if (output_folder != nullptr) {
        if (!usable_folder(output_folder)) {
            usable = false;
        } else if (const int error = folder_error(output_folder); error != 0) {
            error_line(output_folder, "", error);
            usable = false;
        }
    }
    if (!usable) {
        close_standard_output();
        return exit_failed;
    }

    // The folders of the run, each with the folder its outputs go to.
    std::vector<planned_folder> plan;
    bool searched = true;
    for (int f = 1; f <= folder_count; ++f) {
        if (given.recursive) {
            const std::size_t before = plan.size();
            searched =
                search(argv[f], output_folder != nullptr ? output_folder : "", plan) && searched;
            if (plan.size() == before) {
                error_line(argv[f], "no scan folders (no scaninfo.dat)");
                searched = false;
            }
        } else {
            plan.push_back({argv[f], output_folder != nullptr ? output_folder : argv[f]});
        }
    }
    guard_outputs();
    counts.folders = plan.size();
    progress.enabled = given.progress && is_terminal(stderr);
    progress.started = std::chrono::steady_clock::now();
    int status = searched ? exit_converted : exit_failed;
    for (const planned_folder& folder : plan) {
        const run_folders folders{.input = folder.input.c_str(),
                                  .output = folder.output.c_str(),
                                  .keep_partial_outputs = false,
                                  .update_only = given.update};
        bool converted = true;
        if (folder.output != folder.input && folder_error(folder.output.c_str()) != 0) {
            // Below an output folder, made as needed.
            if (const int error = make_folders(folder.output.c_str()); error != 0) {
                error_line(folder.output.c_str(), "cannot create", error);
                converted = false;
            }
        }
        folders_now = &folders;
        converted =
            converted && report(folders, convert_folder(format, folders, command_line_events));
        ++counts.folders_done;
        if (!converted) {
            ++counts.folders_failed;
            status = exit_failed;
        }
        update_progress();
    }
    const bool output_closed = close_standard_output();
    // A console opened for this run alone (a folder dropped onto the
    // program) closes as it ends: say what was done, and wait for Enter.
    const bool waiting = console_is_ours_alone();
    if (progress.ever_shown || verbose || waiting) {
        print_summary(waiting && plan.size() == 1 ? plan.front().output.c_str() : nullptr);
    }
    if (waiting) {
        print(stderr, "Press Enter to close this window.");
        for (int c = std::getchar(); c != EOF && c != '\n';) {
            c = std::getchar();
        }
    }
    return output_closed ? status : exit_failed;
}

int converter_main(const output_format& format, int argc, char** argv) {
    platform_arguments(argc, argv);
    return argc <= 1 ? run_menu(format) : run_command_line(format, argc, argv);
}
