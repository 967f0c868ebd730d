// The file operations on Windows, over the C runtime's low-level I/O and the
// system's wide-character calls: paths are UTF-8 inside the program and
// UTF-16 for Windows, so any folder name works whatever the ANSI code page,
// and a long path is made absolute in the \\?\ form, which has no 260-
// character limit on any Windows.
//
// Every output is made as a hidden temporary file that others may delete
// while it is open, flushed to disk as it is closed, and renamed over its
// name with the rename written through. Text outputs are written in text
// mode, so their line ends are "\r\n" as Windows writes text files.
// rand_s is declared only when asked for.
#define _CRT_RAND_S
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "file_io_platform.hpp"
#include "windows_arguments.hpp"

namespace {

// A path for the wide calls: the longest Windows takes, and its NUL.
using wide_text = std::array<wchar_t, 32768>;
// Paths longer than this are made absolute in the \\?\ form (MAX_PATH less
// the room Windows keeps for a file name in a folder's path).
constexpr int plain_path_limit = 240;

// Which name of `path` (0 the first) is the first that only the \\?\ form
// reaches; -1 for none.
int first_verbatim_only_name(const char* path) {
    int index = 0;
    const char* start = path;
    for (const char* at = path;; ++at) {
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

// `path` for the wide calls: UTF-8 to UTF-16, '/' as '\\', and a long path,
// or one with a name only that form reaches ("x.", "aux" found in a tree),
// absolute in the \\?\ form ("\\?\UNC\" for a share): the part before
// such a name made absolute by the usual rules, the rest as it is. A path
// given in that form already is taken as it is, and so is the \\.\ form,
// as that form. errno, or 0.
int to_wide(const char* path, wide_text& wide) {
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
        literal = 0;
        for (int names = 0; names < literal_name; ++literal) {
            names += wide[literal] == L'\\' ? 1 : 0;
        }
    }
    static wide_text rest;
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

// UTF-16 from the system as UTF-8 for the program; false when it does not fit.
bool to_utf8(const wchar_t* wide, char* text, std::size_t size) {
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, static_cast<int>(size), nullptr,
                               nullptr) != 0;
}

int open_mode(bool text) { return text ? _O_TEXT : _O_BINARY; }

// At most what one call of the C runtime moves.
unsigned chunk(std::size_t size) {
    return size > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(size);
}

// A FILETIME (100 ns steps since 1601) as nanoseconds since 1970, and back.
constexpr std::int64_t windows_epoch_steps = 116444736000000000;
file_time time_of(const FILETIME& time) {
    const std::int64_t steps = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    return (steps - windows_epoch_steps) * 100;
}
FILETIME filetime_of(file_time time) {
    const auto steps = static_cast<std::uint64_t>(time / 100 + windows_epoch_steps);
    return {static_cast<DWORD>(steps & 0xFFFFFFFFu), static_cast<DWORD>(steps >> 32)};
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

}  // namespace

long read_some(io_handle file, unsigned char* into, std::size_t size) {
    const long got = _read(file, into, chunk(size));
    if (got < 0) {
        // A folder under an input's name opens, as on POSIX, and its read tells.
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(file)),
                                       &information) != 0 &&
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
        }
    }
    return got;
}

long write_some(io_handle file, const unsigned char* bytes, std::size_t size) {
    // In text mode the count is of the bytes given, before "\n" became "\r\n".
    const long written = _write(file, bytes, chunk(size));
    // A full disk: the system's error, or a write the system cut short,
    // which Windows' C runtime calls ENOSPC and Wine's EINVAL.
    if (written < 0 && (_doserrno == ERROR_DISK_FULL || _doserrno == ERROR_HANDLE_DISK_FULL ||
                        (_doserrno == 0 && errno == EINVAL))) {
        errno = ENOSPC;
    }
    return written;
}

std::uint64_t random_seed() {
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        high = static_cast<unsigned>(_getpid());
        low = static_cast<unsigned>(GetTickCount());
    }
    return static_cast<std::uint64_t>(high) << 32 | low;
}

int open_input(folder_handle, const char* path, io_handle& file, std::int64_t* size,
               file_time* changed) {
    static wide_text wide;
    file = no_file;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    // A folder too (backup semantics), as a folder opens on POSIX: its read
    // fails. Others may read and write it meanwhile, as they could before.
    const HANDLE handle = CreateFileW(wide.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    file = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (file < 0) {
        CloseHandle(handle);
        return EMFILE;
    }
    struct _stat64 status {};
    if (_fstat64(file, &status) != 0 || (status.st_mode & _S_IFMT) == _S_IFCHR) {
        close_file(file);
        return not_regular_file;
    }
    if (size != nullptr) {
        *size = status.st_size;
    }
    if (changed != nullptr) {
        *changed = changed_time(file);
    }
    return 0;
}

int close_file(io_handle& file) {
    if (file == no_file) {
        return 0;
    }
    const int result = _close(file);
    file = no_file;
    return result != 0 ? errno : 0;
}

namespace {

// The later of a file's last write and its last change (which Windows keeps
// apart from the creation time that stat calls st_ctime).
file_time changed_time_of(HANDLE file) {
    FILE_BASIC_INFO times{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) == 0) {
        return 0;
    }
    const auto time = [](LARGE_INTEGER value) {
        return time_of({static_cast<DWORD>(value.QuadPart & 0xFFFFFFFF),
                        static_cast<DWORD>(static_cast<std::uint64_t>(value.QuadPart) >> 32)});
    };
    return std::max(time(times.LastWriteTime), time(times.ChangeTime));
}

HANDLE handle_of(io_handle file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file)); }

}  // namespace

file_time changed_time(io_handle file) { return changed_time_of(handle_of(file)); }

int changed_time(folder_handle, const char* path, file_time& time, std::int64_t* size) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    const HANDLE file = CreateFileW(wide.data(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    time = changed_time_of(file);
    LARGE_INTEGER length{};
    if (size != nullptr && GetFileSizeEx(file, &length) != 0) {
        *size = length.QuadPart;
    }
    CloseHandle(file);
    return 0;
}

file_time modified_time(io_handle file) {
    FILETIME written{};
    return GetFileTime(handle_of(file), nullptr, nullptr, &written) != 0 ? time_of(written) : 0;
}

int set_modified_time(io_handle file, file_time time) {
    const FILETIME written = filetime_of(time);
    return SetFileTime(handle_of(file), nullptr, nullptr, &written) != 0 ? 0
                                                                         : errno_of_last_error();
}

namespace {

// A symbolic link, a junction or another link to elsewhere (a name
// surrogate): never followed. A folder that is a reparse point for other
// reasons (a OneDrive folder whose files are kept online) is a folder.
bool is_link(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (entry.dwReserved0 == 0 || IsReparseTagNameSurrogate(entry.dwReserved0));
}

// What is at `path`: its attributes, or INVALID_FILE_ATTRIBUTES with the
// reason as errno.
DWORD attributes_of(const char* path, int& error) {
    static wide_text wide;
    if ((error = to_wide(path[0] != '\0' ? path : ".", wide)) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    const DWORD attributes = GetFileAttributesW(wide.data());
    error = attributes == INVALID_FILE_ATTRIBUTES ? errno_of_last_error() : 0;
    return attributes;
}

}  // namespace

int open_folder_at(folder_handle, const char*, const char* path, bool follow_link, bool,
                   folder_handle& folder) {
    // Reached by its path: a link or junction in its place is refused here,
    // and each file below it is opened by a path through it.
    folder = no_folder;
    int error = 0;
    DWORD attributes = attributes_of(path, error);
    if (error != 0) {
        return error;
    }
    if (!follow_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Its entry, as a listing shows it, tells which kind of reparse point.
        static wide_text wide;
        WIN32_FIND_DATAW entry{};
        const HANDLE found =
            to_wide(path, wide) == 0 ? FindFirstFileW(wide.data(), &entry) : INVALID_HANDLE_VALUE;
        if (found == INVALID_HANDLE_VALUE) {
            return errno_of_last_error();
        }
        FindClose(found);
        if (is_link(entry)) {
            return ELOOP;
        }
        attributes = entry.dwFileAttributes;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

int list_folder(folder_handle, const char* path, bool& holds_scan_info,
                std::vector<std::string>& subfolders, std::vector<int>& scan_numbers,
                const char* output_format, std::vector<int>* output_numbers) {
    holds_scan_info = false;
    subfolders.clear();
    scan_numbers.clear();
    if (output_numbers != nullptr) {
        output_numbers->clear();
    }
    path_text pattern;
    const std::size_t size = std::strlen(path);
    const bool separator = size > 0 && !is_separator(path[size - 1]) && !is_drive(path);
    const int pattern_size =
        std::snprintf(pattern.data(), pattern.size(), "%s%s*", path, separator ? "\\" : "");
    if (pattern_size < 0 || static_cast<std::size_t>(pattern_size) >= pattern.size()) {
        return ENAMETOOLONG;
    }
    static wide_text wide;
    if (const int error = to_wide(pattern.data(), wide); error != 0) {
        return error;
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE listing = FindFirstFileW(wide.data(), &entry);
    if (listing == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : errno_of_last_error();
    }
    do {
        const bool folder =
            (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(entry);
        std::array<char, MAX_PATH * 4> name{};
        if (!to_utf8(entry.cFileName, name.data(), name.size())) {
            continue;
        }
        const std::string_view text = name.data();
        if (is_scan_info_name(text, names_ignore_case)) {
            holds_scan_info = true;
        }
        if (!folder) {
            if (int n = 0; file_number(text, scan_name_format, names_ignore_case, n)) {
                scan_numbers.push_back(n);
            } else if (output_format != nullptr &&
                       file_number(text, output_format, names_ignore_case, n)) {
                output_numbers->push_back(n);
            }
            continue;
        }
        if (text != "." && text != "..") {
            subfolders.emplace_back(text);
        }
    } while (FindNextFileW(listing, &entry) != 0);
    FindClose(listing);
    std::sort(subfolders.begin(), subfolders.end());
    return 0;
}

int make_folder_at(folder_handle, const char*, const char* path) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    return _wmkdir(wide.data()) == 0 || errno == EEXIST ? 0 : errno;
}

int may_work_in(folder_handle, const char*) { return 0; }  // paths lead from the current folder

const char* path_in(folder_handle, const char* path) { return path; }

namespace {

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

}  // namespace

int folder_identity(folder_handle, const char* path, file_identity& identity) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    return identity_of(wide.data(), identity);
}

void bound_folders(const char*, std::vector<std::string>&) {}  // no bind mounts

int folder_lineage(const char* path, bool ancestors, std::vector<file_identity>& lineage) {
    lineage.clear();
    static wide_text wide, full;
    if (const int error = to_wide(path[0] != '\0' ? path : ".", wide); error != 0) {
        return error;
    }
    const DWORD size =
        GetFullPathNameW(wide.data(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (size == 0 || size >= full.size()) {
        return ENAMETOOLONG;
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

int terminal_width(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleScreenBufferInfo(console, &screen) != 0
               ? screen.srWindow.Right - screen.srWindow.Left + 1
               : 0;
}

namespace {

// `name` in `folder` as a path for the wide calls.
int wide_path(const char* folder, const char* name, wide_text& wide) {
    path_text path;
    if (!join_path(path, folder, name)) {
        return ENAMETOOLONG;
    }
    return to_wide(path.data(), wide);
}

// Where the symbolic link (or junction) `wide` finally leads, as UTF-8.
int final_path(const wide_text& wide, path_text& path) {
    const HANDLE file = CreateFileW(wide.data(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    static wide_text final;
    const DWORD size =
        GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), 0);
    CloseHandle(file);
    if (size == 0 || size >= final.size()) {
        return ENAMETOOLONG;
    }
    return to_utf8(final.data(), path.data(), path.size()) ? 0 : ENAMETOOLONG;
}

}  // namespace

// Names ignore case here: a name in other case is the name itself.
bool name_in_other_case(folder_handle, const char*, name_text&) { return false; }

int real_folder_path(const char* path, std::string& real) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    static path_text final;
    if (const int error = final_path(wide, final); error != 0) {
        return error;
    }
    real = final.data();
    return 0;
}

int look_at(folder_handle, const char* path, name_status& status) {
    status = {};
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    const bool known = GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &attributes) != 0;
    if (known && (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Its entry, as a listing shows it, tells which kind of reparse point.
        WIN32_FIND_DATAW entry{};
        const HANDLE found = FindFirstFileW(wide.data(), &entry);
        if (found != INVALID_HANDLE_VALUE) {
            FindClose(found);
            if (is_link(entry)) {
                status.is = name_status::kind::link;
                return 0;
            }
        }
    }
    // The C runtime's look tells a device (NUL) from a file.
    struct _stat64 about {};
    if (_wstat64(wide.data(), &about) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    using kind = name_status::kind;
    switch (about.st_mode & _S_IFMT) {
        case _S_IFREG:
            status.is = kind::regular;
            break;
        case _S_IFDIR:
            status.is = kind::folder;
            break;
        case _S_IFCHR:
            status.is = kind::device;
            break;
        default:
            status.is = kind::other;
    }
    status.size = about.st_size;
    status.modified = known ? time_of(attributes.ftLastWriteTime) : 0;
    return 0;
}

int read_link(folder_handle, const char* path, path_text& target) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    const HANDLE link = CreateFileW(
        wide.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    static std::array<unsigned char, MAXIMUM_REPARSE_DATA_BUFFER_SIZE> data;
    DWORD size = 0;
    const bool read = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                      static_cast<DWORD>(data.size()), &size, nullptr) != 0;
    CloseHandle(link);
    if (!read) {
        return errno_of_last_error();
    }
    // Its tag and where its substitute name lies among the names that
    // follow: after a flags field for a symbolic link, at once for a junction.
    struct {
        ULONG tag;
        USHORT data_size, reserved, name_at, name_size;
    } head;
    std::memcpy(&head, data.data(), sizeof head);
    if (head.tag != IO_REPARSE_TAG_SYMLINK && head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return EINVAL;  // no link whose target can be told
    }
    const std::size_t name_at = (head.tag == IO_REPARSE_TAG_SYMLINK ? 20u : 16u) + head.name_at;
    if (name_at + head.name_size > size) {
        return EINVAL;
    }
    std::memcpy(wide.data(), data.data() + name_at, head.name_size);
    wide[head.name_size / 2] = L'\0';
    // "\??\C:\x" and "\??\UNC\server\x" as the usual paths, "C:\x" and
    // "\\server\x", which to_wide puts in the \\?\ form where that is needed.
    const wchar_t* spelt = wide.data();
    if (std::wstring_view(spelt).starts_with(L"\\??\\UNC\\")) {
        wide[6] = L'\\';
        spelt += 6;
    } else if (std::wstring_view(spelt).starts_with(L"\\??\\")) {
        spelt += 4;
    }
    return to_utf8(spelt, target.data(), target.size()) ? 0 : ENAMETOOLONG;
}

bool is_absolute_path(const char* path) {
    return is_separator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

int may_write(const output_target& target) {
    static wide_text wide;
    if (const int error = wide_path(target.folder.data(), target.name.data(), wide); error != 0) {
        return error;
    }
    return _waccess(wide.data(), 2) == 0 ? 0 : errno;  // read-only: refused as opening it would be
}

int open_device(const output_target& target, io_handle& file) {
    static wide_text wide;
    if (const int error = wide_path(target.folder.data(), target.name.data(), wide); error != 0) {
        return error;
    }
    file = _wopen(wide.data(), _O_WRONLY | _O_BINARY);
    return file < 0 ? errno : 0;
}

// The folder's ACL applies.
int take_on_access(io_handle, const output_target&, const held_folder&) { return 0; }

// Names are joined to the folder's path here.
folder_handle open_folder(folder_handle, const char*) { return 0; }
void close_folder(folder_handle& folder) { folder = no_folder; }

namespace {

// Held while a temporary file is made or renamed, and for good once the
// console's handler (a thread of its own, while the program goes on)
// removes them: every file made is then in its list, none is made after,
// and no rename finds its file gone (which the program would report).
SRWLOCK making_temporary = SRWLOCK_INIT;

}  // namespace

io_handle create_new_at(folder_handle, const char* folder, const char* name, bool text,
                        unsigned /*permissions: none here*/) {
    static wide_text wide;
    if (const int error = wide_path(folder, name, wide); error != 0) {
        errno = error;
        return no_file;
    }
    // Hidden while it is made (a leading dot hides nothing here), and open
    // to deletion by a console's closing while it is written.
    AcquireSRWLockExclusive(&making_temporary);
    const HANDLE file = CreateFileW(wide.data(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    ReleaseSRWLockExclusive(&making_temporary);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_of_last_error();
        return no_file;
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | open_mode(text));
    if (descriptor < 0) {
        CloseHandle(file);
        DeleteFileW(wide.data());
        errno = EMFILE;
    }
    return descriptor;
}

namespace {

// Waits between the tries of a rename or removal that another program's
// open refuses: a virus scanner or an indexer opens each new file for a
// moment, sharing no deletion. Growing, as git for Windows waits, about
// 1.5 s in all; a file held longer is held for good.
constexpr std::array<DWORD, 11> in_use_waits_ms{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512};

// `attempt`'s errno, tried again while it is in_use.
template <typename Attempt>
int retried_while_in_use(Attempt attempt) {
    int error = attempt();
    for (std::size_t i = 0; error == in_use && i < in_use_waits_ms.size(); ++i) {
        Sleep(in_use_waits_ms[i]);
        error = attempt();
    }
    return error;
}

int rename_once(const wide_text& wide_from, const wide_text& wide_to) {
    AcquireSRWLockShared(&making_temporary);
    const bool moved = MoveFileExW(wide_from.data(), wide_to.data(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    const int error = moved ? 0 : errno_of_last_error();
    ReleaseSRWLockShared(&making_temporary);
    if (error != EACCES) {
        return error;
    }
    // Refused: a file another program holds open (an image viewer), or one
    // we may not delete. Only an open with delete access tells which: where
    // it is allowed, a file that is not read-only is refused only as open
    // (with delete sharing, as an editor holds it, which still bars a
    // replacement).
    const HANDLE held =
        CreateFileW(wide_to.data(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        const DWORD attributes = GetFileAttributesW(wide_to.data());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0
                   ? in_use
                   : EACCES;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? in_use : EACCES;
}

}  // namespace

int rename_at(folder_handle, const char* folder, const char* from, const char* to) {
    static wide_text wide_from, wide_to;
    if (const int error = wide_path(folder, from, wide_from); error != 0) {
        return error;
    }
    if (const int error = wide_path(folder, to, wide_to); error != 0) {
        return error;
    }
    return retried_while_in_use([] { return rename_once(wide_from, wide_to); });
}

int remove_at(folder_handle, const char* folder, const char* name) {
    static wide_text wide;
    if (const int error = wide_path(folder, name, wide); error != 0) {
        return error;
    }
    return retried_while_in_use(
        [] { return DeleteFileW(wide.data()) != 0 ? 0 : errno_of_last_error(); });
}

// Each file is flushed as it is finished, and each rename written through.
int sync_folder(folder_handle) { return 0; }
int make_durable(io_handle, bool) { return 0; }
bool flush_commits_earlier(folder_handle) { return false; }

bool has_default_acl(folder_handle) { return false; }  // inherited entries are kept as they come

int finish_temporary(io_handle file) {
    // No longer hidden once complete: the rename keeps its attributes.
    FILE_BASIC_INFO attributes{};
    attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(handle_of(file), FileBasicInfo, &attributes,
                                   sizeof attributes) == 0) {
        return errno_of_last_error();
    }
    return _commit(file) == 0 ? 0 : errno;
}

namespace {

// Removes the temporary outputs, then ends the program as Ctrl+C ends it
// (status 130), however the console asked it to end (Ctrl+C, Ctrl+Break,
// the window closed, logoff, shutdown).
BOOL WINAPI remove_temporary_and_end(DWORD) {
    AcquireSRWLockExclusive(&making_temporary);
    static wide_text wide;
    for (std::sig_atomic_t i = 0; i < pending.count; ++i) {
        const waiting_output& entry = pending.outputs[static_cast<std::size_t>(i)];
        if (wide_path(pending.folders[entry.folder].path.data(), entry.temporary.data(), wide) ==
            0) {
            DeleteFileW(wide.data());  // open or not: it goes once its last handle closes
        }
    }
    // Not ExitProcess: from this thread it would wait for locks of the C
    // runtime that the program's own thread may hold, for ever.
    TerminateProcess(GetCurrentProcess(), 130);
    return TRUE;
}

// Ctrl+C or Ctrl+Break that asked the run to end (guard_outputs), read by
// the program's thread between files.
volatile std::sig_atomic_t asked_to_end = 0;

// Ctrl+C and Ctrl+Break only ask, once: the run ends between files, on its
// own thread; held up in a system call, it is ended here a second later.
// Closing the console, logoff and shutdown end it at once.
BOOL WINAPI ask_to_end(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && asked_to_end == 0) {
        asked_to_end = SIGINT;
        Sleep(1000);
    }
    return remove_temporary_and_end(event);
}

}  // namespace

void guard_outputs(bool ask_first) {
    SetConsoleCtrlHandler(ask_first ? ask_to_end : remove_temporary_and_end, TRUE);
}

int end_asked() { return asked_to_end; }

void end_by_signal(int) {
    TerminateProcess(GetCurrentProcess(), 130);  // as the console's handler ends it
    ExitProcess(130);
}

std::FILE* open_stream(const char* path, const char* mode) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        errno = error;
        return nullptr;
    }
    // Shared for reading and writing: several runs may append to one log.
    const bool append = mode[0] == 'a';
    const HANDLE handle = CreateFileW(
        wide.data(), append ? FILE_APPEND_DATA : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD attributes = GetFileAttributesW(wide.data());
        errno =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : errno_of_last_error();
        return nullptr;
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                        (append ? _O_WRONLY | _O_APPEND : _O_RDONLY) | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, mode);
    if (stream == nullptr) {
        _close(descriptor);
        errno = EMFILE;
    }
    return stream;
}

void binary_input(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void erase_terminal_line(std::FILE* stream, std::size_t shown) {
    // A console takes no control sequences unless asked to: blanks over it.
    constexpr std::string_view blanks = "                                ";
    write_text(stream, "\r");
    for (std::size_t left = shown; left > 0;) {
        const std::size_t part = left < blanks.size() ? left : blanks.size();
        write_text(stream, blanks.substr(0, part));
        left -= part;
    }
    write_text(stream, "\r");
}

namespace {

// The console a stream shows on, if it does: a file or a pipe has none.
HANDLE console_of(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

}  // namespace

void write_text(std::FILE* stream, std::string_view text) {
    const HANDLE console = console_of(stream);
    if (console == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stream);  // UTF-8, as it is
        return;
    }
    // A console shows UTF-16, whatever its code page.
    std::fflush(stream);
    static std::array<wchar_t, 8192> wide;
    while (!text.empty()) {
        // Whole characters only: a piece never ends inside a UTF-8 sequence.
        std::size_t piece = std::min(text.size(), wide.size() / 2);
        while (piece < text.size() && (static_cast<unsigned char>(text[piece]) & 0xC0) == 0x80) {
            --piece;
        }
        const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(piece),
                                             wide.data(), static_cast<int>(wide.size()));
        DWORD written = 0;
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(size), &written, nullptr);
        text.remove_prefix(piece);
    }
}

bool console_is_ours_alone() {
    DWORD processes[2] = {};
    // A console of a scheduled task or of CREATE_NO_WINDOW has no window; a
    // program started hidden is asked so by its start-up information.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    const bool hidden =
        (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
    return console_window_is_ours({.processes = GetConsoleProcessList(processes, 2),
                                   .input_is_console = console_of(stdin) != nullptr,
                                   .output_is_console = console_of(stdout) != nullptr,
                                   .shown = GetConsoleWindow() != nullptr && !hidden});
}

bool stream_is_absent(std::FILE* stream) {
    const int descriptor = _fileno(stream);
    return descriptor < 0 || _get_osfhandle(descriptor) < 0;
}

void platform_arguments(int& argc, char**& argv) {
    // Split here, not by the C runtime, so that "C:\scans\" names that folder.
    const wchar_t* const wide = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return;  // the arguments main was given
    }
    std::string command_line(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, command_line.data(), size, nullptr, nullptr);
    command_line.resize(static_cast<std::size_t>(size) - 1);  // without its NUL
    // For the whole run: argv points into them.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments = split_windows_command_line(command_line);
    pointers.clear();
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
}

const platform_calls native_calls{open_folder,      create_new_at, read_some, write_some,
                                  finish_temporary, make_durable,  rename_at, remove_at,
                                  sync_folder,      look_at,       read_link};
