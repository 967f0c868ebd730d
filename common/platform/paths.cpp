/*
 * Builds and examines path text without asking the file system. Both joins add a separator only
 * where the folder needs one, one into a growing string, the other into a fixed buffer. The
 * Windows branches also handle drive prefixes and names that Win32 would reinterpret.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform_paths.hpp"

bool is_drive(const char* folder) {
#ifdef _WIN32
    return std::isalpha(static_cast<unsigned char>(folder[0])) != 0 && folder[1] == ':' &&
           folder[2] == '\0';
#else
    (void)folder;
    return false;
#endif
}
std::string joined_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // A separator after a bare drive would turn C:name, relative to that drive's current folder,
    // into C:\name in its root.
    if (!path.empty() && !is_separator(path.back()) && !is_drive(path.c_str())) {
        path += path_separator;
    }
    path += name;
    return path;
}
bool join_path(path_text& path, const char* folder, const char* name) {
    const std::size_t folder_size = std::strlen(folder);
    const std::size_t separator =
        folder_size > 0 && !is_separator(folder[folder_size - 1]) && !is_drive(folder) ? 1 : 0;
    const std::size_t name_size = std::strlen(name);
    // Equality is refused too, as the terminating null needs a byte; path is left untouched then.
    if (folder_size + separator + name_size >= path.size()) {
        return false;
    }
    std::memcpy(path.data(), folder, folder_size);
    // Written even when not needed: for "a/" and "b" separator is 0, and the name overwrites it at
    // index 2.
    path[folder_size] = path_separator;
    std::memcpy(path.data() + folder_size + separator, name, name_size + 1);
    return true;
}
bool is_verbatim_only_name(std::string_view name) {
#ifdef _WIN32
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (name.back() == '.' || name.back() == ' ') {
        return true;
    }
    // Only the part before the first dot decides, less its trailing spaces: "nul .txt" leaves
    // "nul".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    const auto is = [&base](std::string_view device) {
        return base.size() >= device.size() &&
               std::equal(device.begin(), device.end(), base.begin(), [](char d, char c) {
                   return d == std::tolower(static_cast<unsigned char>(c));
               });
    };
    if (base.size() == 3) {
        return is("con") || is("prn") || is("aux") || is("nul");
    }
    return base.size() == 4 && (is("com") || is("lpt")) && base[3] >= '1' && base[3] <= '9';
#else
    (void)name;
    return false;
#endif
}

bool is_absolute_path(const char* path) {
#ifdef _WIN32
    // Drive-relative C:name passes too, as it cannot be put behind another folder.
    return is_separator(path[0]) || (path[0] != '\0' && path[1] == ':');
#else
    return path[0] == '/';
#endif
}

std::string_view name_in_path(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
#ifdef _WIN32
        // In C:name the colon ends the prefix; a colon anywhere later stays part of the name.
        const bool drive = at == path + 1 && *at == ':';
#else
        const bool drive = false;
#endif
        if (is_separator(*at) || drive) {
            name = at + 1;
        }
    }
    return name;
}

bool names_null_device(std::string_view path) {
#ifdef _WIN32
    if (path.starts_with("\\\\.\\")) {
        path.remove_prefix(4);
    }
    return path.size() == 3 && std::tolower(static_cast<unsigned char>(path[0])) == 'n' &&
           std::tolower(static_cast<unsigned char>(path[1])) == 'u' &&
           std::tolower(static_cast<unsigned char>(path[2])) == 'l';
#else
    return path == "/dev/null";
#endif
}
