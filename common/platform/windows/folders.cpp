// The calls on folders on Windows: reached by their paths, never through a
// link or junction where one is refused, listed, and told apart.
#include <direct.h>
#include <windows.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform_folders.hpp"
#include "platform_paths.hpp"
#include "wide_paths.hpp"

namespace {

// What is at `path`: its attributes, or INVALID_FILE_ATTRIBUTES with the
// reason as errno.
DWORD attributes_of(const char* path, int& error) {
    wide_text wide;
    if ((error = to_wide(path[0] != '\0' ? path : ".", wide)) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (std::wcscmp(wide.data(), L"\\\\.\\NUL") == 0) {
        return FILE_ATTRIBUTE_DEVICE;  // which has no attributes to ask for
    }
    const DWORD attributes = GetFileAttributesW(wide.data());
    error = attributes == INVALID_FILE_ATTRIBUTES ? errno_of_last_error() : 0;
    return attributes;
}

// The volume and file index of the folder `wide`.
int identity_of(const wchar_t* wide, file_identity& identity) {
    const HANDLE folder = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(folder, &information) != 0;
    CloseHandle(folder);
    if (!known) {
        return errno_of_last_error();
    }
    identity = {
        information.dwVolumeSerialNumber,
        static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
    return 0;
}

// Where the symbolic link (or junction) `wide` finally leads, as UTF-8.
int final_path(const wide_text& wide, path_text& path) {
    const HANDLE file = CreateFileW(wide.data(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    wide_text final;
    const DWORD size =
        GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), 0);
    CloseHandle(file);
    if (size == 0 || size >= final.size()) {
        return ENAMETOOLONG;
    }
    return to_utf8(final.data(), path.data(), path.size()) ? 0 : ENAMETOOLONG;
}

}  // namespace

int open_folder_at(const folder_handle& parent, const char* name, bool follow_link, bool,
                   folder_handle& folder) {
    // Reached by its path: a link or junction in its place is refused here,
    // and each file below it is opened by a path through it.
    folder = no_folder;
    path_text path;
    if (!path_in(parent, name, path)) {
        return ENAMETOOLONG;
    }
    int error = 0;
    DWORD attributes = attributes_of(path.data(), error);
    if (error != 0) {
        return error;
    }
    if (!follow_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Its entry, as a listing shows it, tells which kind of reparse point.
        wide_text wide;
        WIN32_FIND_DATAW entry{};
        const HANDLE found = to_wide(path.data(), wide) == 0 ? FindFirstFileW(wide.data(), &entry)
                                                             : INVALID_HANDLE_VALUE;
        if (found == INVALID_HANDLE_VALUE) {
            return errno_of_last_error();
        }
        FindClose(found);
        if (is_link(entry)) {
            return ELOOP;
        }
        attributes = entry.dwFileAttributes;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ENOTDIR;
    }
    folder.path = path.data();
    return 0;
}

int list_entries(const folder_handle& folder, folder_entry each, void* context) {
    const char* path = folder.path.c_str();
    path_text pattern;
    const std::size_t size = std::strlen(path);
    const bool separator = size > 0 && !is_separator(path[size - 1]) && !is_drive(path);
    const int pattern_size =
        std::snprintf(pattern.data(), pattern.size(), "%s%s*", path, separator ? "\\" : "");
    if (pattern_size < 0 || static_cast<std::size_t>(pattern_size) >= pattern.size()) {
        return ENAMETOOLONG;
    }
    wide_text wide;
    if (const int error = to_wide(pattern.data(), wide); error != 0) {
        return error;
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE listing = FindFirstFileW(wide.data(), &entry);
    if (listing == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : errno_of_last_error();
    }
    do {
        const bool is_folder =
            (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(entry);
        std::array<char, MAX_PATH * 4> name{};
        if (!to_utf8(entry.cFileName, name.data(), name.size())) {
            continue;
        }
        const std::string_view text = name.data();
        if (text != "." && text != "..") {
            each(context, text, is_folder);
        }
    } while (FindNextFileW(listing, &entry) != 0);
    FindClose(listing);
    return 0;
}

int make_folder_at(const folder_handle& parent, const char* name) {
    wide_text wide;
    if (const int error = wide_path(parent, name, wide); error != 0) {
        return error;
    }
    return _wmkdir(wide.data()) == 0 || errno == EEXIST ? 0 : errno;
}

int may_work_in(const folder_handle&) { return 0; }  // paths lead from the current folder

// A folder's read-only attribute means nothing for the files made in it.
int may_create_in(const folder_handle&, const char*) { return 0; }

int folder_identity(const folder_handle& folder, file_identity& identity) {
    wide_text wide;
    if (const int error = to_wide(folder.path.empty() ? "." : folder.path.c_str(), wide);
        error != 0) {
        return error;
    }
    return identity_of(wide.data(), identity);
}

void bound_folders(const char*, std::vector<std::string>&) {}  // no bind mounts

int folder_lineage(const char* path, bool ancestors, std::vector<file_identity>& lineage) {
    lineage.clear();
    wide_text wide, full;
    if (const int error = to_wide(path[0] != '\0' ? path : ".", wide); error != 0) {
        return error;
    }
    // A path in the \\?\ form is full already, and its names are what they
    // are: the usual rules would drop a trailing dot or space ("x.", "   ",
    // as Wine does even in that form), and name another folder.
    if (std::wstring_view(wide.data()).starts_with(L"\\\\?\\")) {
        full = wide;
    } else if (const DWORD size = GetFullPathNameW(wide.data(), static_cast<DWORD>(full.size()),
                                                   full.data(), nullptr);
               size == 0 || size >= full.size()) {
        return ENAMETOOLONG;
    } else if (ancestors) {
        // The folders above it are those above where its links and
        // junctions lead, as the system names it, not those its path spells.
        const HANDLE folder =
            CreateFileW(full.data(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder != INVALID_HANDLE_VALUE) {
            wide_text final;
            const DWORD final_size = GetFinalPathNameByHandleW(folder, final.data(),
                                                               static_cast<DWORD>(final.size()), 0);
            CloseHandle(folder);
            if (final_size > 0 && final_size < final.size()) {
                full = final;
            }
        }
    }
    // The folder, then each folder its full path names above it.
    for (;;) {
        file_identity identity;
        if (const int error = identity_of(full.data(), identity); error != 0) {
            return lineage.empty() ? error : 0;
        }
        lineage.push_back(identity);
        if (!ancestors) {
            return 0;
        }
        const std::size_t length = std::wcslen(full.data());
        std::size_t end = length;
        while (end > 0 && full[end - 1] != L'\\') {
            --end;
        }
        // "C:\a" becomes "C:\", a root, which keeps its separator and is the last.
        const std::size_t cut = end >= 2 && full[end - 2] == L':' ? end : end - 1;
        if (end == 0 || cut >= length) {
            return 0;
        }
        full[cut] = L'\0';
    }
}

// Names ignore case here: a name in other case is the name itself.
bool name_in_other_case(const folder_handle&, const char*, name_text&) { return false; }

int real_folder_path(const char* path, std::string& real) {
    wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    path_text final;
    if (const int error = final_path(wide, final); error != 0) {
        return error;
    }
    real = final.data();
    return 0;
}

// Names are joined to the folder's path here.
int open_folder(const folder_handle& at, const char* path, folder_handle& folder) {
    path_text joined;
    if (!path_in(at, path, joined)) {
        return ENAMETOOLONG;
    }
    folder.path = joined.data();
    return 0;
}

void close_folder(folder_handle& folder) { folder = no_folder; }

// Each file is flushed as it is finished, and each rename written through.
int sync_folder(const folder_handle&) { return 0; }

bool flush_commits_earlier(const folder_handle&) { return false; }

bool has_default_acl(const folder_handle&) {
    return false;
}  // inherited entries are kept as they come
