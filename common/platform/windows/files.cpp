// The calls on files on Windows, over the C runtime's low-level I/O and the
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "platform_calls.hpp"
#include "platform_paths.hpp"
#include "wide_paths.hpp"

namespace {

int open_mode(bool text) { return text ? _O_TEXT : _O_BINARY; }

// At most what one call of the C runtime moves.
unsigned chunk(std::size_t size) {
    return size > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(size);
}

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

long read_at(io_handle file, unsigned char* into, std::size_t size, std::int64_t offset) {
    // The handle's own read at an offset: the bytes on disk, whatever mode
    // the C runtime opened the file in.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(file)), into, chunk(size), &got, &at) ==
        0) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        errno = EIO;
        return -1;
    }
    return static_cast<long>(got);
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

namespace {

// The volume and file index of an open file, and how many names it has.
file_identity identity_of(HANDLE file, std::uint64_t* links = nullptr) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == 0) {
        return {};
    }
    if (links != nullptr) {
        *links = information.nNumberOfLinks;
    }
    return {
        information.dwVolumeSerialNumber,
        static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

// Its size, times and identity, from looks at the open file.
file_look look_of(HANDLE file) {
    LARGE_INTEGER length{};
    FILETIME written{};
    return {.size = GetFileSizeEx(file, &length) != 0 ? length.QuadPart : 0,
            .modified = GetFileTime(file, nullptr, nullptr, &written) != 0 ? time_of(written) : 0,
            .changed = changed_time_of(file),
            .identity = identity_of(file)};
}

}  // namespace

int open_input(const folder_handle& at, const char* path, io_handle& file, file_look* look) {
    wide_text wide;
    file = no_file;
    if (const int error = wide_path(at, path, wide); error != 0) {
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
    if (look != nullptr) {
        *look = look_of(handle);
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

int look_at_file(const folder_handle& at, const char* path, file_look& look) {
    wide_text wide;
    if (const int error = wide_path(at, path, wide); error != 0) {
        return error;
    }
    const HANDLE file = CreateFileW(wide.data(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    look = look_of(file);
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

int set_modified_time_at(const folder_handle& folder, const char* name, file_time time) {
    wide_text wide;
    if (const int error = wide_path(folder, name, wide); error != 0) {
        return error;
    }
    const HANDLE file = CreateFileW(wide.data(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    const FILETIME written = filetime_of(time);
    const int error =
        SetFileTime(file, nullptr, nullptr, &written) != 0 ? 0 : errno_of_last_error();
    CloseHandle(file);
    return error;
}

int look_at(const folder_handle& at, const char* path, name_status& status) {
    status = {};
    wide_text wide;
    if (const int error = wide_path(at, path, wide); error != 0) {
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

int read_link(const folder_handle& at, const char* path, path_text& target) {
    wide_text wide;
    if (const int error = wide_path(at, path, wide); error != 0) {
        return error;
    }
    const HANDLE link = CreateFileW(
        wide.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) {
        return errno_of_last_error();
    }
    std::array<unsigned char, MAXIMUM_REPARSE_DATA_BUFFER_SIZE> data;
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

int may_write(const folder_handle& at, const char* path, const name_status&) {
    wide_text wide;
    if (const int error = wide_path(at, path, wide); error != 0) {
        return error;
    }
    // Read-only: refused as opening it would be, and said so.
    const DWORD attributes = GetFileAttributesW(wide.data());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return read_only_file;
    }
    return _waccess(wide.data(), 2) == 0 ? 0 : errno;
}

int open_device(const folder_handle& at, const char* path, io_handle& file) {
    wide_text wide;
    if (const int error = wide_path(at, path, wide); error != 0) {
        return error;
    }
    file = _wopen(wide.data(), _O_WRONLY | _O_BINARY);
    return file < 0 ? errno : 0;
}

// The folder's ACL applies.
int take_on_access(io_handle, const folder_handle&, const char*, const name_status&, bool) {
    return 0;
}

io_handle create_new_at(const folder_handle& folder, const char* name, bool text,
                        unsigned /*permissions: none here*/) {
    wide_text wide;
    if (const int error = wide_path(folder, name, wide); error != 0) {
        errno = error;
        return no_file;
    }
    // Hidden while it is made (a leading dot hides nothing here), and open
    // to deletion by a console's closing while it is written.
    hold_making_exclusive();
    const HANDLE file = CreateFileW(wide.data(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    release_making_exclusive();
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
    hold_making_shared();
    const bool moved = MoveFileExW(wide_from.data(), wide_to.data(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    const int error = moved ? 0 : errno_of_last_error();
    release_making_shared();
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

int rename_at(const folder_handle& folder, const char* from, const char* to) {
    wide_text wide_from, wide_to;
    if (const int error = wide_path(folder, from, wide_from); error != 0) {
        return error;
    }
    if (const int error = wide_path(folder, to, wide_to); error != 0) {
        return error;
    }
    return retried_while_in_use([&] { return rename_once(wide_from, wide_to); });
}

int remove_at(const folder_handle& folder, const char* name) {
    wide_text wide;
    if (const int error = wide_path(folder, name, wide); error != 0) {
        return error;
    }
    return retried_while_in_use(
        [&] { return DeleteFileW(wide.data()) != 0 ? 0 : errno_of_last_error(); });
}

int make_durable(io_handle, bool) { return 0; }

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

std::FILE* open_stream(const char* path, const char* mode) {
    wide_text wide;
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

int stream_identity(std::FILE* stream, file_identity& identity) {
    identity = identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
    return 0;
}

int open_log_stream(const char* path, std::FILE*& stream, name_status& status,
                    std::uint64_t& links) {
    stream = nullptr;
    status = {};
    links = 0;
    if (names_null_device(path)) {  // no log
        status.is = name_status::kind::device;
        return 0;
    }
    stream = open_stream(path, "ab");
    if (stream == nullptr) {
        return errno;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        std::fclose(stream);
        stream = nullptr;
        status.is = name_status::kind::other;
        return not_regular_file;  // a pipe or a device: never waited on
    }
    status.is = name_status::kind::regular;
    status.identity = identity_of(handle, &links);
    return 0;
}

int stream_final_name(std::FILE* stream, name_text& name) {
    wide_text final;
    const DWORD size = GetFinalPathNameByHandleW(handle_of(_fileno(stream)), final.data(),
                                                 static_cast<DWORD>(final.size()), 0);
    if (size == 0 || size >= final.size()) {
        return errno_of_last_error();
    }
    const wchar_t* last = std::wcsrchr(final.data(), L'\\');
    return to_utf8(last != nullptr ? last + 1 : final.data(), name.data(), name.size())
               ? 0
               : ENAMETOOLONG;
}

int make_stream_durable(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return errno;
    }
    return _commit(_fileno(stream)) == 0 ? 0 : errno;
}

void binary_input(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

const platform_calls native_calls{open_folder,      create_new_at, read_some, write_some,
                                  finish_temporary, make_durable,  rename_at, remove_at,
                                  sync_folder,      look_at,       read_link};
