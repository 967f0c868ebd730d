#include "wide_paths.hpp"

#include <io.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "platform_paths.hpp"

namespace {

// Paths longer than this are made absolute in the \\?\ form (MAX_PATH less
// the room Windows keeps for a file name in a folder's path).
constexpr int plain_path_limit = 240;

// 2 for a path that starts with a drive ("C:", "C:.", "C:\\x"), else 0.
std::size_t drive_prefix_size(const char* path) {
    return std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' ? 2 : 0;
}

// Which name of `path` (0 the first) is the first that only the \\?\ form
// reaches; -1 for none.
int first_verbatim_only_name(const char* path) {
    int index = 0;
    // A drive's letter is no name: "C:." is the current folder of C:.
    const char* start = path + drive_prefix_size(path);
    for (const char* at = start;; ++at) {
        if (*at == '\0' || is_separator(*at)) {
            if (is_verbatim_only_name(
                    std::string_view(start, static_cast<std::size_t>(at - start)))) {
                return index;
            }
            if (*at == '\0') {
                return -1;
            }
            ++index;
            start = at + 1;
        }
    }
}

// A FILETIME (100 ns steps since 1601) as nanoseconds since 1970, and back.
constexpr std::int64_t windows_epoch_steps = 116444736000000000;

SRWLOCK making_temporary = SRWLOCK_INIT;

}  // namespace

// `path` for the wide calls: UTF-8 to UTF-16, '/' as '\\', and a long path,
// or one with a name only that form reaches ("x.", "aux" found in a tree),
// absolute in the \\?\ form ("\\?\UNC\" for a share): the part before
// such a name made absolute by the usual rules, the rest as it is. A path
// given in that form already is taken as it is, and so is the \\.\ form,
// as that form. errno, or 0.
int to_wide(const char* path, wide_text& wide) {
    // NUL alone (or NUL:), as cmd and every Windows program read it: the
    // null device, which the \\?\ form below would make a file of that name.
    if ((path[0] | 0x20) == 'n' && (path[1] | 0x20) == 'u' && (path[2] | 0x20) == 'l' &&
        (path[3] == '\0' || (path[3] == ':' && path[4] == '\0'))) {
        std::wcscpy(wide.data(), L"\\\\.\\NUL");
        return 0;
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(),
                                         static_cast<int>(wide.size()));
    if (size == 0) {
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
    }
    const std::wstring_view verbatim = L"\\\\?\\";
    if (std::wstring_view(wide.data()).starts_with(verbatim)) {
        return 0;
    }
    std::replace(wide.begin(), wide.begin() + size, L'/', L'\\');
    if (std::wstring_view(wide.data()).starts_with(L"\\\\.\\")) {
        // The device form of a long path: the same names as the \\?\ form,
        // which alone has no length limit in every call.
        wide[2] = L'?';
        return 0;
    }
    const int literal_name = first_verbatim_only_name(path);
    if (size - 1 <= plain_path_limit && literal_name < 0) {
        return 0;
    }
    // Where the names taken as they are start.
    std::size_t literal = static_cast<std::size_t>(size - 1);
    if (literal_name >= 0) {
        literal = literal_name == 0 ? drive_prefix_size(path) : 0;  // "C:x." is x. in C:'s folder
        for (int names = 0; names < literal_name; ++literal) {
            names += wide[literal] == L'\\' ? 1 : 0;
        }
    }
    wide_text rest;
    std::wcscpy(rest.data(), wide.data() + literal);
    wide[literal] = L'\0';
    wide_text full;
    const DWORD full_size = GetFullPathNameW(literal > 0 ? wide.data() : L".",
                                             static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (full_size == 0 || full_size + 8 + std::wcslen(rest.data()) >= full.size()) {
        return ENAMETOOLONG;
    }
    if (rest[0] != L'\0' && full[full_size - 1] != L'\\') {
        full[full_size] = L'\\';
        full[full_size + 1] = L'\0';
    }
    std::wcscat(full.data(), rest.data());
    const bool share = full[0] == L'\\' && full[1] == L'\\';
    const std::wstring_view prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t* whole = share ? full.data() + 1 : full.data();  // "\\server" keeps one '\\'
    std::copy(prefix.begin(), prefix.end(), wide.begin());
    std::wcscpy(wide.data() + prefix.size(), whole);
    return 0;
}

// `name` in `folder` as a path for the wide calls.
bool path_in(const folder_handle& at, const char* name, path_text& path) {
    if (is_absolute_path(name)) {
        return join_path(path, "", name);
    }
    return join_path(path, at.path.c_str(), name);
}

int wide_path(const folder_handle& at, const char* name, wide_text& wide) {
    path_text path;
    if (!path_in(at, name, path)) {
        return ENAMETOOLONG;
    }
    return to_wide(path.data(), wide);
}

// UTF-16 from the system as UTF-8 for the program; false when it does not fit.
bool to_utf8(const wchar_t* wide, char* text, std::size_t size) {
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, static_cast<int>(size), nullptr,
                               nullptr) != 0;
}

int errno_of_last_error() {
    switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return in_use;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

file_time time_of(const FILETIME& time) {
    const std::int64_t steps = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    return (steps - windows_epoch_steps) * 100;
}

FILETIME filetime_of(file_time time) {
    const auto steps = static_cast<std::uint64_t>(time / 100 + windows_epoch_steps);
    return {static_cast<DWORD>(steps & 0xFFFFFFFFu), static_cast<DWORD>(steps >> 32)};
}

HANDLE handle_of(io_handle file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file)); }

// A symbolic link, a junction or another link to elsewhere (a name
// surrogate): never followed. A folder that is a reparse point for other
// reasons (a OneDrive folder whose files are kept online) is a folder.
bool is_link(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (entry.dwReserved0 == 0 || IsReparseTagNameSurrogate(entry.dwReserved0));
}

void hold_making_exclusive() { AcquireSRWLockExclusive(&making_temporary); }
void release_making_exclusive() { ReleaseSRWLockExclusive(&making_temporary); }
void hold_making_shared() { AcquireSRWLockShared(&making_temporary); }
void release_making_shared() { ReleaseSRWLockShared(&making_temporary); }
