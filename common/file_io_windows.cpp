// The file operations on Windows, over the C runtime's low-level I/O and the
// system's wide-character calls: paths are UTF-8 inside the program and
// UTF-16 for Windows, so any folder name works whatever the ANSI code page,
// and a long path is made absolute in the \\?\ form, which has no 260-
// character limit on any Windows.
//
// A Windows file has no inode that stat reports, so no output is written
// through in place when it is a regular file: every output is replaced by
// renaming, which can never change another name of the same file. Text
// outputs are opened in text mode, so their line ends are "\r\n" as
// Windows writes text files.
// rand_s is declared only when asked for.
#define _CRT_RAND_S
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "file_io_platform.hpp"

namespace {

// A path for the wide calls: the longest Windows takes, and its NUL.
using wide_text = std::array<wchar_t, 32768>;
// The temporary file as the signal handler removes it.
wide_text pending_wide;

// Paths longer than this are made absolute in the \\?\ form (MAX_PATH less
// the room Windows keeps for a file name in a folder's path).
constexpr int plain_path_limit = 240;

// `path` for the wide calls: UTF-8 to UTF-16, '/' as '\\', and a long path
// absolute in the \\?\ form ("\\?\UNC\" for a share); a path given in that
// form already is taken as it is. errno, or 0.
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
    if (size - 1 <= plain_path_limit) {
        return 0;
    }
    wide_text full;
    const DWORD full_size =
        GetFullPathNameW(wide.data(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (full_size == 0 || full_size + 8 >= full.size()) {
        return ENAMETOOLONG;
    }
    const bool share = full[0] == L'\\' && full[1] == L'\\';
    const std::wstring_view prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t* rest = share ? full.data() + 1 : full.data();  // "\\server" keeps one '\\'
    std::copy(prefix.begin(), prefix.end(), wide.begin());
    std::wcscpy(wide.data() + prefix.size(), rest);
    return 0;
}

// UTF-16 from the system as UTF-8 for the program; false when it does not fit.
bool to_utf8(const wchar_t* wide, char* text, std::size_t size) {
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, static_cast<int>(size), nullptr,
                               nullptr) != 0;
}

extern "C" void remove_temporary_and_end(int signal) {
    if (temporary_pending != 0) {
        _wunlink(pending_wide.data());
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    _exit(128 + signal);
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
        case ERROR_SHARING_VIOLATION:
            return EACCES;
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
    return _read(file, into, chunk(size));
}

long write_some(io_handle file, const unsigned char* bytes, std::size_t size) {
    // In text mode the count is of the bytes given, before "\n" became "\r\n".
    return _write(file, bytes, chunk(size));
}

io_handle create_new(const char* path, bool text, unsigned /*permissions: none here*/) {
    if (const int error = to_wide(path, pending_wide); error != 0) {
        errno = error;
        return no_file;
    }
    return _wopen(pending_wide.data(), _O_WRONLY | _O_CREAT | _O_EXCL | open_mode(text),
                  _S_IREAD | _S_IWRITE);
}

int replace_file(const char* from, const char* to) {
    static wide_text wide_from, wide_to;
    if (const int error = to_wide(from, wide_from); error != 0) {
        return error;
    }
    if (const int error = to_wide(to, wide_to); error != 0) {
        return error;
    }
    return MoveFileExW(wide_from.data(), wide_to.data(), MOVEFILE_REPLACE_EXISTING) != 0
               ? 0
               : errno_of_last_error();
}

int remove_file(const char* path) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    return _wunlink(wide.data()) == 0 ? 0 : errno;
}

std::uint64_t random_seed() {
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        high = static_cast<unsigned>(_getpid());
        low = static_cast<unsigned>(GetTickCount());
    }
    return static_cast<std::uint64_t>(high) << 32 | low;
}

int write_in_place(io_handle file, bool regular, std::span<const unsigned char> content) {
    int error = write_fully(file, content).error;
    if (error == 0 && regular && _chsize_s(file, static_cast<long long>(content.size())) != 0) {
        error = errno;
    }
    temporary_pending = 0;
    return error;
}

int open_input(const char* path, io_handle& file) {
    static wide_text wide;
    file = no_file;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    file = _wopen(wide.data(), _O_RDONLY | _O_BINARY);
    return file < 0 ? errno : 0;
}

int close_file(io_handle& file) {
    if (file == no_file) {
        return 0;
    }
    const int result = _close(file);
    file = no_file;
    return result != 0 ? errno : 0;
}

// stat gives no inode here; outputs are never written through, so no
// identity is needed.
bool identity_of(io_handle, file_identity&) { return false; }
bool identity_of(const char*, file_identity&) { return false; }

file_time modified_time(io_handle file) {
    FILETIME written{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    return GetFileTime(handle, nullptr, nullptr, &written) != 0 ? time_of(written) : 0;
}

int modified_time(const char* path, file_time& time) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &attributes) == 0) {
        return errno_of_last_error();
    }
    time = time_of(attributes.ftLastWriteTime);
    return 0;
}

int set_modified_time(const char* path, file_time time) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    const HANDLE file = CreateFileW(wide.data(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    const FILETIME written = filetime_of(time);
    const bool set = SetFileTime(file, nullptr, nullptr, &written) != 0;
    const int error = set ? 0 : errno_of_last_error();
    CloseHandle(file);
    return error;
}

int list_folder(const char* path, bool& holds_scan_info, std::vector<std::string>& subfolders) {
    holds_scan_info = false;
    subfolders.clear();
    path_text pattern;
    const std::size_t size = std::strlen(path);
    const bool separator = size > 0 && !is_separator(path[size - 1]);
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
        std::array<char, MAX_PATH * 4> name{};
        if (!to_utf8(entry.cFileName, name.data(), name.size())) {
            continue;
        }
        const std::string_view text = name.data();
        if (text == "." || text == "..") {
            continue;
        }
        if (text == scan_info_name) {
            holds_scan_info = true;
        }
        // Links and junctions to folders are not followed.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            subfolders.emplace_back(text);
        }
    } while (FindNextFileW(listing, &entry) != 0);
    FindClose(listing);
    std::sort(subfolders.begin(), subfolders.end());
    return 0;
}

int make_folder(const char* path) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    return _wmkdir(wide.data()) == 0 || errno == EEXIST ? 0 : errno;
}

std::size_t root_length(const char* path) {
    const std::string_view text = path;
    std::size_t at = 0;
    if (text.starts_with("\\\\?\\UNC\\") ||
        (text.starts_with("\\\\") && !text.starts_with("\\\\?\\"))) {
        // A share: "\\server\share\", in either form.
        at = text.starts_with("\\\\?\\") ? 8 : 2;
        for (int part = 0; part < 2 && at < text.size(); ++part) {
            const std::size_t end = text.find_first_of("\\/", at);
            at = end == std::string_view::npos ? text.size() : end + 1;
        }
        return at;
    }
    if (text.starts_with("\\\\?\\")) {
        at = 4;
    }
    if (text.size() >= at + 2 && text[at + 1] == ':') {
        at += 2;  // a drive
    }
    return at < text.size() && is_separator(text[at]) ? at + 1 : at;
}

int folder_error(const char* path) {
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    struct _stat64 status {};
    if (_wstat64(wide.data(), &status) != 0) {
        return errno;
    }
    return (status.st_mode & _S_IFMT) == _S_IFDIR ? 0 : ENOTDIR;
}

output_status inspect_output(const char* path) {
    output_status result;
    static wide_text wide;
    if (to_wide(path, wide) != 0) {
        return result;  // the open will tell
    }
    struct _stat64 status {};
    if (_wstat64(wide.data(), &status) != 0) {
        return result;
    }
    result.exists = true;
    // A directory or a device: opened in place, as before, which fails or
    // writes to the device.
    result.linked = (status.st_mode & _S_IFMT) != _S_IFREG;
    result.earlier_output = !result.linked;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &attributes) != 0) {
        result.modified = time_of(attributes.ftLastWriteTime);
    }
    return result;
}

// Names are looked up by their whole paths here.
folder_handle open_folder(const char*) { return no_folder; }
void close_folder(folder_handle&) {}
int modified_time_at(folder_handle, const char* path, const char*, file_time& time) {
    return modified_time(path, time);
}
output_status inspect_output_at(folder_handle, const char* path, const char*) {
    return inspect_output(path);
}

// Outputs are never written through a link here.
bool link_leads_to_input_name(const char*, path_text&) { return false; }
bool any_input_of(const char*, bool (*)(const char*, void*), void*) { return false; }

void list_numbered_names(const char*, const char*, numbered_names& names) {
    names.known = false;  // every output is looked up with _stat, as before
}

int open_output(const char* path, bool text, const output_status& status, output_file& out) {
    out = {};
    static wide_text wide;
    if (const int error = to_wide(path, wide); error != 0) {
        return error;
    }
    if (!status.linked) {
        if (status.exists &&
            _waccess(wide.data(), 2) != 0) {  // read-only: refused as opening it would be
            return errno;
        }
        if (create_temporary(path, text, 0, out.handle) == 0) {
            out.replacing = true;
            return 0;
        }
    }
    // No temporary file can be made beside it, or a device: written in
    // place once the content is complete.
    const int exclusive = status.exists ? 0 : _O_EXCL;
    out.handle = _wopen(wide.data(), _O_WRONLY | _O_CREAT | exclusive | open_mode(text),
                        _S_IREAD | _S_IWRITE);
    if (out.handle < 0) {
        return errno;
    }
    out.regular = !status.linked;
    if (!status.exists) {
        out.created = true;
        std::snprintf(temporary_path.data(), temporary_path.size(), "%s", path);
        pending_wide = wide;
        temporary_pending = 1;
    }
    return 0;
}

void guard_outputs() {
    for (const int signal : {SIGINT, SIGTERM, SIGBREAK}) {
        std::signal(signal, remove_temporary_and_end);
    }
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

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
    return console_window_is_ours(GetConsoleProcessList(processes, 2), console_of(stdin) != nullptr,
                                  console_of(stdout) != nullptr);
}

void platform_arguments(int& argc, char**& argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return;  // the ANSI arguments, as before
    }
    auto** utf8 =
        static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    for (int i = 0; utf8 != nullptr && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        utf8[i] = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
        if (utf8[i] == nullptr) {
            return;
        }
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8[i], size, nullptr, nullptr);
        // "C:\scans\day 2\" reaches us as C:\scans\day 2": the quote after a
        // path's last backslash is the backslash the user meant.
        const std::size_t length = std::strlen(utf8[i]);
        if (i > 0 && length > 1 && utf8[i][length - 1] == '"') {
            utf8[i][length - 1] = '\\';
        }
    }
    LocalFree(wide);
    if (utf8 != nullptr) {
        argc = count;
        argv = utf8;
    }
}
