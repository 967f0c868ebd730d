// Looking an output up before anything is written.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pending_outputs.hpp"

namespace {

#ifdef _WIN32
constexpr bool paths_have_drives = true;
#else
constexpr bool paths_have_drives = false;
#endif

// The name a path ends in: after its last separator, or after its drive
// ("C:name", a name in that drive's current folder).
const char* last_name(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (is_separator(*at) || (paths_have_drives && at == path + 1 && *at == ':')) {
            name = at + 1;
        }
    }
    return name;
}

}  // namespace

bool split_path(const char* path, output_target& target) {
    const char* name = last_name(path);
    auto folder_size = static_cast<int>(name - path);
    if (folder_size > 1 && is_separator(path[folder_size - 1]) &&
        !(paths_have_drives && path[folder_size - 2] == ':')) {
        --folder_size;  // "a/" is the folder "a"; "/" and "C:\" stay roots, "C:" a drive
    }
    const int size =
        std::snprintf(target.folder.data(), target.folder.size(), "%.*s", folder_size, path);
    const int name_size = std::snprintf(target.name.data(), target.name.size(), "%s", name);
    return size >= 0 && static_cast<std::size_t>(size) < target.folder.size() && name_size >= 0 &&
           static_cast<std::size_t>(name_size) < target.name.size();
}

namespace {

// How many links a chain may hold before it is taken for a loop, as Linux
// counts them.
constexpr int link_hops_limit = 40;

// Where the link `file` leads, `text` being what it holds: from the folder
// the link is in, unless it leads from a root. False when too long.
bool follow_link_text(path_text& file, const path_text& text) {
    const auto folder_size =
        is_absolute_path(text.data()) ? 0 : static_cast<int>(last_name(file.data()) - file.data());
    path_text next;
    const int size =
        std::snprintf(next.data(), next.size(), "%.*s%s", folder_size, file.data(), text.data());
    if (size < 0 || static_cast<std::size_t>(size) >= next.size()) {
        return false;
    }
    file = next;
    return true;
}

// The one rule for a file the program writes, told from its path alone.
// Its links are followed link by link, as far as the system would follow
// them: the file they lead to is the one written, so a link keeps working.
// No name on the way, its own included, may be one inputs have: what it
// leads to is then an input, or becomes one once written. 0, with `file`
// the path it leads to, `status` what is there and `hops` how many links
// led there; EEXIST, or ENOENT when no file has that name yet, with `input`
// the path of that name (else empty); or why it could not be told.
int follow_to_file(const folder_handle& at, const char* path, path_text& file, name_status& status,
                   int& hops, path_text& input) {
    input[0] = '\0';
    bool into_input = is_input_name(last_name(path));
    if (into_input) {
        std::snprintf(input.data(), input.size(), "%s", path);
    }
    if (const int size = std::snprintf(file.data(), file.size(), "%s", path);
        size < 0 || static_cast<std::size_t>(size) >= file.size()) {
        return into_input ? ENOENT : ENAMETOOLONG;
    }
    using kind = name_status::kind;
    for (hops = 0;; ++hops) {
        if (const int error = platform().look_at(at, file.data(), status); error != 0) {
            return into_input ? ENOENT : error;
        }
        if (status.is != kind::link) {
            break;
        }
        path_text text;
        if (hops == link_hops_limit) {
            return into_input ? ENOENT : ELOOP;
        }
        if (const int error = platform().read_link(at, file.data(), text); error != 0) {
            return into_input ? ENOENT : error;
        }
        if (!follow_link_text(file, text)) {
            return into_input ? ENOENT : ENAMETOOLONG;
        }
        if (!into_input && is_input_name(last_name(file.data()))) {
            input = file;
            into_input = true;  // followed on only to tell whether it is there
        }
    }
    if (into_input) {
        return status.is == kind::missing ? ENOENT : EEXIST;
    }
    return 0;
}

}  // namespace

int find_file_to_write(const char* path, path_text& input) {
    path_text file;
    name_status status;
    int hops = 0;
    return follow_to_file(no_folder, path, file, status, hops, input);
}

int find_output(const folder_handle& at, const char* path, output_target& target,
                path_text& input) {
    target = {};
    path_text file;
    using kind = name_status::kind;
    name_status status;
    int hop = 0;
    if (const int error = follow_to_file(at, path, file, status, hop, input); error != 0) {
        return error;
    }
    switch (status.is) {
        case kind::missing:
            if (hop > 0) {
                return link_to_nothing;
            }
            break;  // a new output
        case kind::folder:
            return EISDIR;
        case kind::device:
            // Nothing on a device can be lost: it is written as it is.
            target.is = output_target::kind::device;
            break;
        case kind::regular:
            target.is = output_target::kind::regular;
            break;
        default:
            return not_regular_file;  // a FIFO would block, a socket cannot be opened
    }
    if (!split_path(file.data(), target)) {
        return ENAMETOOLONG;
    }
    target.at = at;
    target.size = status.size;
    target.modified = status.modified;
    target.permissions = status.permissions;
    target.owner = status.owner;
    target.group = status.group;
    target.identity = status.identity;
    return 0;
}
