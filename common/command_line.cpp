#include "command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "menu.hpp"

#ifndef PROJECT_NAME
#error "the build defines PROJECT_NAME and PROJECT_VERSION"
#endif

namespace {

const output_format* current_format = nullptr;
bool verbose = false;

// "PROGRAM: PATH: " and then the rest of the line.
void error_start(const char* path) {
    std::fprintf(stderr, "%.*s: %s: ", static_cast<int>(current_format->name.size()),
                 current_format->name.data(), path);
}

// "PROGRAM: PATH: WHAT", then ": REASON" where the system gave one.
void error_line(const char* path, const char* what, int error = 0) {
    error_start(path);
    std::fputs(what, stderr);
    if (error != 0) {
        std::fprintf(stderr, "%s%s", *what != '\0' ? ": " : "", std::strerror(error));
    }
    std::fputc('\n', stderr);
}

// "PROGRAM: WHAT 'OPTION'" and the hint to --help; the option may be empty.
int usage_error(const char* what, std::string_view option = {}) {
    const auto name = current_format->name;
    const int n = static_cast<int>(name.size());
    std::fprintf(stderr, "%.*s: %s", n, name.data(), what);
    if (!option.empty()) {
        std::fprintf(stderr, " '%.*s'", static_cast<int>(option.size()), option.data());
    }
    std::fprintf(stderr, "\nTry '%.*s --help' for more information.\n", n, name.data());
    return exit_usage;
}

void print_help() {
    const auto name = current_format->name;
    const auto kind = current_format->output_kind;
    const int n = static_cast<int>(name.size());
    std::printf(
        "Usage: %.*s [OPTION]... FOLDER...\n"
        "Convert the scan files 0.bin, 1.bin, ... of each FOLDER into %.*s, ...\n"
        "up to the first missing scan file, using the image height in scaninfo.dat.\n"
        "Without arguments, %.*s shows its menu and works in the current folder.\n"
        "\n"
        "  -o, --output-dir=DIR  write the outputs into DIR instead (one FOLDER only)\n"
        "  -v, --verbose         print a line for every converted file\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the version and exit\n"
        "\n"
        "Exit status: 0 if every FOLDER was converted, 1 if any FOLDER failed\n"
        "(the others are still converted), 2 for a usage error.\n"
        "\n"
        "See %.*s(1).\n",
        n, name.data(), static_cast<int>(kind.size()), kind.data(), n, name.data(), n, name.data());
}

void say_converted(const char* scan_path, const char* output_path, std::uint32_t rows) {
    if (verbose) {
        std::printf("%s -> %s: %lu rows\n", scan_path, output_path,
                    static_cast<unsigned long>(rows));
    }
}
void nothing_at_scan_info() {}
void nothing_at_start(int) {}
constexpr run_events command_line_events{nothing_at_scan_info, nothing_at_start, say_converted};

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
            error_line(output_path.data(), "cannot create", outcome.error);
            break;
        case run_end::output_is_input: {
            path_text input_path;
            if (outcome.input == scan_info_input) {
                input_path = scan_info_path;
            } else {
                numbered_path(input_path, folders.input, scan_name_format, outcome.input);
            }
            error_start(output_path.data());
            std::fprintf(stderr, "is the same file as %s\n", input_path.data());
            break;
        }
        case run_end::row_count_too_large:
            // The count as the menu shows it: a negative length as unsigned.
            std::snprintf(what, sizeof what, "image length too large: %lu rows (at most %lu)",
                          static_cast<unsigned long>(outcome.value),
                          static_cast<unsigned long>(max_row_count));
            error_line(scan_info_path.data(), what);
            break;
        case run_end::scan_file_short:
            if (outcome.error != 0) {
                std::snprintf(what, sizeof what, "cannot read row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(scan_path.data(), what, outcome.error);
            } else {
                std::snprintf(what, sizeof what, "ends inside row %lu",
                              static_cast<unsigned long>(outcome.row));
                error_line(scan_path.data(), what);
            }
            break;
        case run_end::z_elev_out_of_bounds:
            std::snprintf(what, sizeof what, "row %lu: z_elev %lu out of bounds (at most %u)",
                          static_cast<unsigned long>(outcome.row),
                          static_cast<unsigned long>(outcome.value), max_z_elev);
            error_line(scan_path.data(), what);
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
    std::fprintf(stderr, "%.*s: standard output: %s\n",
                 static_cast<int>(current_format->name.size()), current_format->name.data(),
                 std::strerror(error));
    return false;
}

struct long_option {
    std::string_view name;
    bool takes_value;
    char short_name;  // the short option it stands for
};
constexpr long_option long_options[] = {{"output-dir", true, 'o'},
                                        {"verbose", false, 'v'},
                                        {"help", false, 'h'},
                                        {"version", false, 'V'}};

// The long option that `name` names in full or as an unambiguous beginning.
const long_option* find_long_option(std::string_view name, bool& ambiguous) {
    const long_option* found = nullptr;
    ambiguous = false;
    for (const long_option& option : long_options) {
        if (option.name == name) {
            return &option;
        }
        if (option.name.starts_with(name)) {
            ambiguous = found != nullptr;
            found = &option;
        }
    }
    return ambiguous ? nullptr : found;
}

}  // namespace

int run_command_line(const output_format& format, int argc, char** argv) {
    current_format = &format;
    const char* output_folder = nullptr;
    bool help = false;
    bool version = false;
    // Options may stand anywhere before "--"; the folders are gathered at the
    // front of argv, in their order.
    int folder_count = 0;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            argv[1 + folder_count++] = argv[i];
            continue;
        }
        const std::string_view text = argument;
        if (text == "--") {
            options_ended = true;
            continue;
        }
        char option = '\0';
        const char* value = nullptr;
        if (text.starts_with("--")) {
            const std::string_view body = text.substr(2);
            const std::size_t equals = body.find('=');
            bool ambiguous = false;
            const long_option* found = find_long_option(body.substr(0, equals), ambiguous);
            if (found == nullptr) {
                return usage_error(
                    ambiguous ? "ambiguous option" : "unrecognized option",
                    text.substr(0, equals == std::string_view::npos ? text.size() : equals + 2));
            }
            if (equals != std::string_view::npos) {
                if (!found->takes_value) {
                    return usage_error("option takes no argument", text.substr(0, equals + 2));
                }
                value = argument + 2 + equals + 1;
            } else if (found->takes_value) {
                if (i + 1 >= argc) {
                    return usage_error("option requires an argument", text);
                }
                value = argv[++i];
            }
            option = found->short_name;
        } else {
            // A cluster of short options, as -vo DIR or -oDIR.
            for (const char* at = argument + 1; *at != '\0' && value == nullptr; ++at) {
                option = *at;
                if (option == 'o') {
                    if (at[1] != '\0') {
                        value = at + 1;
                    } else if (i + 1 < argc) {
                        value = argv[++i];
                    } else {
                        return usage_error("option requires an argument", "-o");
                    }
                    output_folder = value;
                } else if (option == 'v') {
                    verbose = true;
                } else if (option == 'h') {
                    help = true;
                } else {
                    return usage_error("invalid option", std::string_view(at - 1, 2));
                }
            }
            continue;
        }
        switch (option) {
            case 'o':
                output_folder = value;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                help = true;
                break;
            default:
                version = true;
                break;
        }
    }

    if (help) {
        print_help();
        return close_standard_output() ? exit_converted : exit_failed;
    }
    if (version) {
        std::printf("%.*s (%s) %s\n", static_cast<int>(format.name.size()), format.name.data(),
                    PROJECT_NAME, PROJECT_VERSION);
        return close_standard_output() ? exit_converted : exit_failed;
    }
    if (folder_count == 0) {
        return usage_error("missing FOLDER operand");
    }
    if (output_folder != nullptr && folder_count > 1) {
        return usage_error("--output-dir takes exactly one FOLDER");
    }

    guard_outputs();
    int status = exit_converted;
    for (int f = 1; f <= folder_count; ++f) {
        const run_folders folders{argv[f], output_folder != nullptr ? output_folder : argv[f]};
        if (!report(folders, convert_folder(format, folders, command_line_events))) {
            status = exit_failed;
        }
    }
    return close_standard_output() ? status : exit_failed;
}

int converter_main(const output_format& format, int argc, char** argv) {
    return argc <= 1 ? run_menu(format) : run_command_line(format, argc, argv);
}
