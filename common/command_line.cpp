#include "command_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "folder_list.hpp"
#include "folder_walk.hpp"
#include "menu.hpp"
#include "operands.hpp"
#include "options.hpp"
#include "reporting.hpp"

#ifndef PROJECT_NAME
#error "the build defines PROJECT_NAME and PROJECT_VERSION"
#endif

namespace {

const output_format* current_format = nullptr;
options given;

// The folder being converted, for the -v lines.
const shown_folders* shown_now = nullptr;

void say_converted(int n, std::uint32_t rows) {
    ++counts.converted;
    if (given.verbose || given.dry_run) {
        print_converted(*shown_now, n, rows);
    }
    update_status_line();
}
void say_up_to_date(int) {
    ++counts.up_to_date;
    update_status_line();
}
void nothing_at_scan_info() {}
constexpr run_events command_line_events{nothing_at_scan_info, say_converted, say_up_to_date};

// The part of N a folder belongs to: a hash of its operand's real path
// (`real`) joined with the folder's path below the operand (`path` past the
// operand's own spelling). So `runs`, `./runs/`, a link to it or its
// absolute path give each folder the same part, on every machine that
// mounts the archive at the same place, and on Windows whichever separators
// its path has. Never device and inode numbers: they differ between hosts.
unsigned long shard_of(std::string_view real, std::string_view operand, std::string_view path) {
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

// Converts the scan folder the walk found; true when it converted all.
bool convert_found(folder_walk& walk, const walk_found& found) {
    folder_handle output = no_folder;
    std::string where;
    const char* output_path = nullptr;  // none yet, in a dry run
    if (const int error = walk_output(walk, !given.dry_run, output, where); error != 0) {
        if (!given.dry_run || error != ENOENT) {
            error_line(where.c_str(), "cannot create", error);
            return false;
        }
    } else if (const int work_error = work_in(output, walk.output_path.c_str()); work_error != 0) {
        error_line(walk.output_path.c_str(), "", work_error);
        return false;
    } else {
        output_path = path_in(output, walk.output_path.c_str());
    }
    const run_folders folders{.input = path_in(found.input, found.path),
                              .output = output_path,
                              .input_at = found.input,
                              .keep_partial_outputs = false,
                              .update_only = given.update,
                              .dry_run = given.dry_run};
    const shown_folders shown{.input = found.path,
                              .output = walk.output_path.c_str(),
                              .run_output = output_path != nullptr ? output_path : "",
                              .input_at = found.input};
    shown_now = &shown;
    return report(shown, convert_folder(*current_format, folders, command_line_events));
}

// Converts the folders of one operand, as its walk finds them; true when
// every one of them converted.
bool convert_operand(const operand& item, const std::string& real, folder_handle output,
                     folder_walk& walk, std::string& last_output) {
    walk_begin(walk, {.operand = item.path,
                      .search = given.recursive,
                      .output_base = output,
                      .output_base_path = given.output_folder,
                      .placement = item.placement.c_str()});
    bool all_converted = true;
    std::size_t scan_folders = 0;  // found, in any part
    walk_found found;
    while (walk_next(walk, found)) {
        scan_folders += found.error == 0 ? 1 : 0;
        if (shard_of(real, item.path, found.path) != given.shard) {
            continue;
        }
        ++counts.folders;
        last_output = walk.output_path;
        const long converted = counts.converted;
        const long up_to_date = counts.up_to_date;
        bool ok = false;
        if (found.error == 0) {
            ok = convert_found(walk, found);
        } else if (found.operand && found.error == ENOTDIR) {
            say_not_a_folder(found.path);
        } else if (found.operand && !given.recursive) {
            // As a named folder always failed: at its scaninfo.dat.
            ok = report({found.path, found.path, ""},
                        {.end = run_end::scan_info_not_opened, .error = found.error});
        } else {
            error_line(found.path, "", found.error);
        }
        ++counts.folders_done;
        counts.folders_failed += ok ? 0 : 1;
        all_converted = log_folder(ok, counts.converted - converted, counts.up_to_date - up_to_date,
                                   found.path) &&
                        ok && all_converted;
        update_status_line();
    }
    if (given.recursive && scan_folders == 0 && all_converted &&
        shard_of(real, item.path, item.path) == given.shard) {
        error_line(item.path, "no scan folders (no scaninfo.dat)");
        ++counts.folders;
        ++counts.folders_done;
        ++counts.folders_failed;
        log_folder(false, 0, 0, item.path);
        all_converted = false;
    }
    return all_converted;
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
void hint_after_drop(const std::vector<operand>& operands) {
    bool files = false;
    for (const operand& item : operands) {
        folder_handle folder = no_folder;
        const int error = open_folder_at(no_folder, item.path, item.path, true, false, folder);
        close_folder(folder);
        if (error == ENOTDIR) {
            files = true;
        } else if (error == 0 && scans_only_below(item.path)) {
            print_tree_hint(item.path);
        }
    }
    if (files) {
        print_drop_folder_hint();
    }
}

// The log is appended to: never an input, by its own name or by any link it
// leads through, or the next -u would convert that folder again. Told from
// the log's path alone; true, with the input's path, when it is refused.
bool log_is_input(const char* log, path_text& input) {
    const char* name = log;
    for (const char* c = log; *c != '\0'; ++c) {
        if (is_separator(*c)) {
            name = c + 1;
        }
    }
    input[0] = '\0';
    if (is_input_name(name)) {
        std::snprintf(input.data(), input.size(), "%s", log);
        return true;
    }
    output_target target;
    find_output(log, target, input);  // any other error is the log's opening's to tell
    return input[0] != '\0';
}

}  // namespace

int run_command_line(const output_format& format, int argc, char** argv) {
    current_format = &format;
    report_as(format);
    if (const int status = read_options(argc, argv, given); status != 0) {
        return status;
    }
    if (given.help) {
        print_help(format);
        return close_standard_output() ? exit_converted : exit_failed;
    }
    if (given.version) {
        print(stdout, "%.*s (%s) %s\n", static_cast<int>(format.name.size()), format.name.data(),
              PROJECT_NAME, PROJECT_VERSION);
        return close_standard_output() ? exit_converted : exit_failed;
    }
    std::vector<const char*> paths(argv + 1, argv + 1 + given.folder_count);
    std::string list;
    if (given.files_from != nullptr && read_folder_list(given, list, paths) != 0) {
        close_standard_output();
        return exit_failed;
    }
    if (paths.empty() && given.files_from == nullptr) {
        return usage_error("missing FOLDER operand");
    }
    std::vector<operand> operands;
    folder_handle output = no_folder;
    if (const int status = plan_operands(given, paths, operands, output); status != 0) {
        if (status != exit_usage) {
            close_standard_output();
        }
        return status;
    }
    if (given.log_file != nullptr) {
        if (path_text input; log_is_input(given.log_file, input)) {
            error_start(given.log_file);
            print(stderr, "%s", "a log cannot be written into an input");
            if (std::strcmp(input.data(), given.log_file) != 0) {
                print(stderr, "%s", ": ");
                write_path(stderr, input.data());
            }
            print(stderr, "%c", '\n');
            close_standard_output();
            return exit_failed;
        }
        if (const int error = open_log(given.log_file); error != 0) {
            error_line(given.log_file, "", error);
            close_standard_output();
            return exit_failed;
        }
    }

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
    if (!given.dry_run) {
        guard_outputs();
    }
    start_status_line(given.progress);
    bool all_converted = true;
    folder_walk walk;
    std::string last_output;
    static const std::string unsharded;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (!operands[i].covered) {
            all_converted =
                convert_operand(operands[i], real_paths.empty() ? unsharded : real_paths[i], output,
                                walk, last_output) &&
                all_converted;
        }
    }
    walk_end(walk);
    close_folder(output);
    // A console opened for this run alone (a folder dropped onto the
    // program) closes as it ends: say what was done, and wait for Enter.
    // Asked while standard output is still open: it is part of the answer.
    // Only for a command line as a drop gives it: folders, no option.
    const bool waiting = given.folder_count == argc - 1 && console_is_ours_alone();
    const bool output_closed = close_standard_output();
    const bool logged = close_log();
    if (waiting && counts.folders_failed > 0) {
        hint_after_drop(operands);
    }
    if (status_line_shown() || given.verbose || given.dry_run || waiting ||
        counts.folders_failed > 0) {
        print_summary(given.dry_run,
                      waiting && counts.folders == 1 ? last_output.c_str() : nullptr);
    }
    if (waiting) {
        print(stderr, "Press Enter to close this window.");
        for (int c = std::getchar(); c != EOF && c != '\n';) {
            c = std::getchar();
        }
    }
    return all_converted && output_closed && logged ? exit_converted : exit_failed;
}

int converter_main(const output_format& format, int argc, char** argv) {
    platform_arguments(argc, argv);
    return argc <= 1 ? run_menu(format) : run_command_line(format, argc, argv);
}
