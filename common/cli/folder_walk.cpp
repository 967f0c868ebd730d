#include "folder_walk.hpp"

#include <cerrno>
#include <cstring>

namespace {

// "folder" + separator + "name"; a path that ends in a separator or a
// drive takes none.
void append(std::string& path, const char* name) {
    if (!path.empty() && !is_separator(path.back()) && !is_drive(path.c_str())) {
        path += path_separator;
    }
    path += name;
}

void leave_level(folder_walk& walk) {
    walk_level& level = walk.levels.back();
    if (level.owns_output) {
        close_folder(level.output);
    }
    close_folder(level.input);
    walk.path.resize(level.path_size);
    walk.output_path.resize(level.output_path_size);
    walk.levels.pop_back();
}

// Opens the operand, or the subfolder `name` of the deepest folder, and
// lists it when searching; true when it is to be told of: a scan folder, or
// a folder that failed.
bool enter(folder_walk& walk, const char* name, walk_found& found) {
    const bool operand = walk.levels.empty();
    const folder_handle& parent = operand ? no_folder : walk.levels.back().input;
    walk.path_size = walk.path.size();
    walk.output_path_size = walk.output_path.size();
    if (!operand) {
        append(walk.path, name);
        append(walk.output_path, name);
    }
    found = {.path = walk.path.c_str(), .input = no_folder, .error = 0, .operand = operand};
    walk_level level;
    level.path_size = walk.path_size;
    level.output_path_size = walk.output_path_size;
    // The operand as named, through any link; below it, never through one.
    int error = open_folder_at(parent, operand ? walk.start.operand : name, operand,
                               walk.start.search, level.input);
    bool holds_scan_info = !walk.start.search;
    if (error == 0 && walk.start.search) {
        error = list_folder(level.input, holds_scan_info, level.subfolders, level.scan_numbers,
                            walk.start.output_format, &level.output_numbers,
                            walk.start.temporary_format, &level.temporaries);
    }
    if (error != 0) {
        close_folder(level.input);
        walk.truncate = true;
        // No folder here any more (removed, or a link now): as if it had
        // never been found.
        if (!operand && (error == ELOOP || error == ENOTDIR || error == ENOENT)) {
            return false;
        }
        found.error = error;
        return true;
    }
    found.input = level.input;
    if (walk.start.entered != nullptr) {
        walk.start.entered(walk.start.entered_context, level.input, walk.path.c_str());
    }
    walk.levels.push_back(std::move(level));
    if (walk.start.search) {
        found.scan_numbers = &walk.levels.back().scan_numbers;  // until the walk goes on
        if (walk.start.output_format != nullptr) {
            found.output_numbers = &walk.levels.back().output_numbers;
        }
        if (walk.start.temporary_format != nullptr) {
            found.temporaries = &walk.levels.back().temporaries;
        }
    }
    return holds_scan_info;
}

// Opens (with `create`, makes first) the folder `name` in `parent` as
// `folder`, never through a link.
int output_folder_at(const folder_handle& parent, const char* name, bool create,
                     folder_handle& folder) {
    if (is_verbatim_only_name(name)) {
        return verbatim_only;  // made there, it would be an output no one could open
    }
    if (create) {
        if (const int error = make_folder_at(parent, name); error != 0) {
            return error;
        }
    }
    return open_folder_at(parent, name, false, false, folder);
}

// Opens the output folder of the operand: the base folder, or the folders
// of the placement below it.
int open_output_root(folder_walk& walk, bool create, walk_level& level, std::string& where) {
    level.output = walk.start.output_base;
    level.owns_output = false;
    where = walk.start.output_base_path;
    std::string component;
    for (const char* at = walk.start.placement;; ++at) {
        if (*at != '\0' && !is_separator(*at)) {
            component += *at;
            continue;
        }
        if (!component.empty()) {
            append(where, component.c_str());
            folder_handle next = no_folder;
            const int error = output_folder_at(level.output, component.c_str(), create, next);
            if (level.owns_output) {
                close_folder(level.output);
            }
            level.output = next;
            level.owns_output = next != no_folder;
            if (error != 0) {
                return error;
            }
            component.clear();
        }
        if (*at == '\0') {
            return 0;
        }
    }
}

// The paths as they were before the folder that failed last.
void forget_failed(folder_walk& walk) {
    if (walk.truncate) {
        walk.path.resize(walk.path_size);
        walk.output_path.resize(walk.output_path_size);
        walk.truncate = false;
    }
}

// The path of level `i`'s folder, of `path` (walk.path or walk.output_path)
// and where each level's own part starts; without a separator at its end.
std::string level_path(const folder_walk& walk, const std::string& path, std::size_t i,
                       std::size_t walk_level::*start) {
    std::string level =
        path.substr(0, i + 1 < walk.levels.size() ? walk.levels[i + 1].*start : path.size());
    while (level.size() > 1 && is_separator(level.back()) && !is_drive(level.c_str())) {
        level.pop_back();
    }
    return level;
}

// An output folder of the chain that is another of its scan folders, as
// the walk reaches them: never a walk in advance, and no more than the
// chain is held. Only where outputs go elsewhere (-o); a folder whose
// outputs land beside its own inputs mixes nothing (-r -o tree tree).
int check_outputs_apart(folder_walk& walk, std::string& where) {
    for (std::size_t i = 0; i < walk.levels.size(); ++i) {
        walk_level& level = walk.levels[i];
        if (!level.input_known) {
            level.input_known = folder_identity(level.input, level.input_identity) == 0;
        }
        if (!level.output_known && level.output != no_folder) {
            level.output_known = folder_identity(level.output, level.output_identity) == 0;
        }
    }
    for (std::size_t i = 0; i < walk.levels.size(); ++i) {
        for (std::size_t j = 0; j < walk.levels.size(); ++j) {
            if (i != j && walk.levels[i].output_known && walk.levels[j].input_known &&
                walk.levels[i].output_identity == walk.levels[j].input_identity) {
                where = level_path(walk, walk.output_path, i, &walk_level::output_path_size);
                walk.mixed_scan_folder = level_path(walk, walk.path, j, &walk_level::path_size);
                return outputs_would_mix;
            }
        }
    }
    return 0;
}

}  // namespace

void walk_begin(folder_walk& walk, const walk_start& start) {
    walk_end(walk);
    walk = {};
    walk.start = start;
    walk.path = start.operand;
    if (start.output_base_path == nullptr) {
        walk.output_path = start.operand;
    } else {
        walk.output_path = start.output_base_path;
        append(walk.output_path, start.placement);
    }
}

bool walk_next(folder_walk& walk, walk_found& found) {
    forget_failed(walk);
    if (!walk.begun) {
        walk.begun = true;
        if (enter(walk, nullptr, found)) {
            return true;
        }
    }
    while (!walk.levels.empty()) {
        walk_level& top = walk.levels.back();
        if (top.next == top.subfolders.size()) {
            leave_level(walk);
            continue;
        }
        // Its own copy: entering it adds a level, which may move `top`.
        const std::string name = top.subfolders[top.next++];
        if (enter(walk, name.c_str(), found)) {
            return true;
        }
        forget_failed(walk);
    }
    return false;
}

int walk_output(folder_walk& walk, bool create, folder_handle& folder, std::string& where) {
    folder = no_folder;
    if (walk.start.output_base_path == nullptr) {
        folder = walk.levels.back().input;  // beside the inputs
        return 0;
    }
    // Before any output folder is made in a scan folder it would mix with.
    if (const int error = check_outputs_apart(walk, where); error != 0) {
        return error;
    }
    for (std::size_t i = 0; i < walk.levels.size(); ++i) {
        walk_level& level = walk.levels[i];
        if (level.output != no_folder) {
            continue;
        }
        if (i == 0) {
            if (const int error = open_output_root(walk, create, level, where); error != 0) {
                return error;
            }
            continue;
        }
        const walk_level& parent = walk.levels[i - 1];
        const std::string& name = parent.subfolders[parent.next - 1];
        const std::size_t end = i + 1 < walk.levels.size() ? walk.levels[i + 1].output_path_size
                                                           : walk.output_path.size();
        where = walk.output_path.substr(0, end);
        if (const int error = output_folder_at(parent.output, name.c_str(), create, level.output);
            error != 0) {
            return error;
        }
        level.owns_output = true;
    }
    if (const int error = check_outputs_apart(walk, where); error != 0) {
        return error;
    }
    folder = walk.levels.back().output;
    return 0;
}

void walk_end(folder_walk& walk) {
    while (!walk.levels.empty()) {
        leave_level(walk);
    }
}
