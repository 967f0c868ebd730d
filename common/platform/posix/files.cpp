// The calls on files on POSIX systems.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_calls.hpp"
#include "posix_calls.hpp"

namespace {

// The access ACL of a file, as its extended attribute holds it.
constexpr const char* access_acl = "system.posix_acl_access";

// The later of a file's modification and status-change times.
file_time changed_time_of(const struct stat& status) {
    return std::max(time_of(status.st_mtim), time_of(status.st_ctim));
}

mode_t creation_mask() { return process_facts().mask; }
uid_t our_user() { return process_facts().user; }
gid_t our_group() { return process_facts().group; }

}  // namespace

// Who we are and the umask, asked once per process. The umask can only be
// read by setting it, which would change it for a moment under other
// threads' new files: read while the program has one thread
// (prepare_for_workers), or from Linux's /proc, which reads it as it is.
const known_process& process_facts() {
    static const known_process facts = [] {
        known_process known{.mask = 0, .user = geteuid(), .group = getegid()};
        bool read = false;
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[128];
            unsigned mask = 0;
            while (!read && std::fgets(line, sizeof line, status) != nullptr) {
                read = std::sscanf(line, "Umask: %o", &mask) == 1;
            }
            std::fclose(status);
            known.mask = static_cast<mode_t>(mask);
        }
        if (!read) {
            known.mask = umask(0);
            umask(known.mask);
        }
        return known;
    }();
    return facts;
}

long read_some(io_handle file, unsigned char* into, std::size_t size) {
    return static_cast<long>(read(file, into, size));
}

long write_some(io_handle file, const unsigned char* bytes, std::size_t size) {
    return static_cast<long>(write(file, bytes, size));
}

long read_at(io_handle file, unsigned char* into, std::size_t size, std::int64_t offset) {
    return static_cast<long>(pread(file, into, size, static_cast<off_t>(offset)));
}

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // No random source yet (early boot): still no name a leftover has twice.
        seed = static_cast<std::uint64_t>(getpid()) << 32 ^
               static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
    }
    return seed;
}

namespace {

file_identity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

file_look look_of(const struct stat& status) {
    return {.size = status.st_size,
            .modified = time_of(status.st_mtim),
            .changed = changed_time_of(status),
            .identity = identity_of(status)};
}

}  // namespace

int open_input(const folder_handle& at, const char* path, io_handle& file, file_look* look) {
    // Not blocking: a FIFO would wait for a writer at the open.
    file = open_at(descriptor_of(at), path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return errno == ENXIO ? not_regular_file : errno;  // ENXIO: a socket
    }
    struct stat status {};
    if (fstat(file, &status) != 0) {
        const int error = errno;
        close_file(file);
        return error;
    }
    // A folder is opened as the menu always opened it; its read tells.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        close_file(file);
        return not_regular_file;
    }
    if (look != nullptr) {
        *look = look_of(status);
    }
    return 0;
}

int close_file(io_handle& file) {
    if (file == no_file) {
        return 0;
    }
    const int result = close(file);
    file = no_file;
    return result != 0 && errno != EINTR ? errno : 0;
}

int look_at_file(const folder_handle& at, const char* path, file_look& look) {
    struct stat status {};
    if (fstatat(descriptor_of(at), path, &status, 0) != 0) {
        return errno;
    }
    look = look_of(status);
    return 0;
}

file_time modified_time(io_handle file) {
    struct stat status {};
    return fstat(file, &status) == 0 ? time_of(status.st_mtim) : 0;
}

int set_modified_time(io_handle file, file_time time) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(time / 1'000'000'000), static_cast<long>(time % 1'000'000'000)}};
    return futimens(file, times) == 0 ? 0 : errno;
}

int set_modified_time_at(const folder_handle& folder, const char* name, file_time time) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(time / 1'000'000'000), static_cast<long>(time % 1'000'000'000)}};
    return utimensat(descriptor_of(folder), name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

io_handle create_new_at(const folder_handle& folder, const char* name, bool /*text*/,
                        unsigned permissions) {
    return open_at(descriptor_of(folder), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   static_cast<mode_t>(permissions));
}

int rename_at(const folder_handle& folder, const char* from, const char* to) {
    return renameat(descriptor_of(folder), from, descriptor_of(folder), to) == 0 ? 0 : errno;
}

int remove_at(const folder_handle& folder, const char* name) {
    return unlinkat(descriptor_of(folder), name, 0) == 0 ? 0 : errno;
}

int finish_temporary(io_handle file) {
    // Only a start, which the commit's flush then finds done or under way:
    // its failures are told there.
    sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
}

int make_durable(io_handle file, bool data_only) {
    if (data_only) {
        return sync_file_range(file, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER) == 0
                   ? 0
                   : errno;
    }
    return fsync(file) == 0 ? 0 : errno;
}

int look_at(const folder_handle& at, const char* path, name_status& status) {
    status = {};
    struct stat about {};
    if (fstatat(descriptor_of(at), path, &about, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    using kind = name_status::kind;
    status.is = S_ISREG(about.st_mode)   ? kind::regular
                : S_ISLNK(about.st_mode) ? kind::link
                : S_ISDIR(about.st_mode) ? kind::folder
                : S_ISCHR(about.st_mode) ? kind::device
                                         : kind::other;
    status.size = static_cast<std::int64_t>(about.st_size);
    status.modified = time_of(about.st_mtim);
    status.permissions = about.st_mode & 07777;
    status.owner = about.st_uid;
    status.group = about.st_gid;
    status.identity = identity_of(about);
    return 0;
}

int stream_identity(std::FILE* stream, file_identity& identity) {
    struct stat about {};
    if (fstat(fileno(stream), &about) != 0) {
        return errno;
    }
    identity = identity_of(about);
    return 0;
}

int open_log_stream(const char* path, std::FILE*& stream, name_status& status,
                    std::uint64_t& links) {
    stream = nullptr;
    status = {};
    links = 0;
    // Not blocking: a FIFO without a reader fails at once (ENXIO), one with
    // a reader opens, and is refused below.
    const int file =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (file < 0) {
        return errno == ENXIO ? not_regular_file : errno;
    }
    struct stat about {};
    if (fstat(file, &about) != 0) {
        const int error = errno;
        close(file);
        return error;
    }
    status.identity = identity_of(about);
    links = about.st_nlink;
    if (!S_ISREG(about.st_mode)) {
        close(file);
        struct stat null_device {};
        const bool is_null = S_ISCHR(about.st_mode) && stat("/dev/null", &null_device) == 0 &&
                             S_ISCHR(null_device.st_mode) && null_device.st_rdev == about.st_rdev;
        status.is = S_ISCHR(about.st_mode) ? name_status::kind::device : name_status::kind::other;
        return is_null ? 0 : not_regular_file;
    }
    status.is = name_status::kind::regular;
    if (fcntl(file, F_SETFL, O_APPEND) != 0 || (stream = fdopen(file, "ab")) == nullptr) {
        const int error = errno;
        close(file);
        return error;
    }
    return 0;
}

int read_link(const folder_handle& at, const char* path, path_text& target) {
    const ssize_t size = readlinkat(descriptor_of(at), path, target.data(), target.size() - 1);
    if (size < 0) {
        return errno;
    }
    target[static_cast<std::size_t>(size)] = '\0';
    return 0;
}

int may_write(const folder_handle& at, const char* path, const name_status& file) {
    if (our_user() == 0) {
        return 0;  // root writes any file
    }
    if (file.owner == our_user()) {
        return (file.permissions & S_IWUSR) != 0 ? 0 : EACCES;
    }
    return faccessat(descriptor_of(at), path, W_OK, 0) == 0 ? 0 : errno;
}

int open_device(const folder_handle& at, const char* path, io_handle& file) {
    file = open_at(descriptor_of(at), path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return file < 0 ? errno : 0;
}

int take_on_access(io_handle temporary, const folder_handle& folder, const char* name,
                   const name_status& target, bool default_acl) {
    // Its owner and group where the system lets us (root, or our own file);
    // else its group where we belong to it, as sed -i does; else ours.
    bool other_owner = false;
    if (target.owner != our_user() || target.group != our_group()) {
        other_owner = fchown(temporary, target.owner, target.group) == 0 ||
                      (target.group != our_group() &&
                       fchown(temporary, static_cast<uid_t>(-1), target.group) == 0);
    }
    // Creating it applied the umask, and a change of owner clears the set-id
    // bits: set the exact bits where they differ.
    const auto permissions = static_cast<mode_t>(target.permissions);
    if ((other_owner || (permissions & (creation_mask() | 07000)) != 0) &&
        fchmod(temporary, permissions) != 0) {
        return errno;
    }
    // Read through the held folder, as no call reads an ACL in a folder's
    // handle: the file replaced is the one beside the temporary.
    path_text path;
    if (const int size = std::snprintf(path.data(), path.size(), "/proc/self/fd/%d/%s",
                                       descriptor_of(folder), name);
        size < 0 || static_cast<std::size_t>(size) >= path.size()) {
        return ENAMETOOLONG;
    }
    std::array<char, 4096> acl{};
    ssize_t size = getxattr(path.data(), access_acl, acl.data(), acl.size());
    if (size < 0 && errno == ENOENT) {
        // No /proc/self/fd here (a chroot, a bare container): read it from
        // the file itself, where we may read it; never lose it unsaid.
        const int file =
            openat(descriptor_of(folder), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) {
            return errno == ENOENT ? 0 : errno;  // gone: nothing to keep
        }
        size = fgetxattr(file, access_acl, acl.data(), acl.size());
        const int error = errno;
        close(file);
        errno = error;
    }
    if (size > 0) {
        return fsetxattr(temporary, access_acl, acl.data(), static_cast<std::size_t>(size), 0) == 0
                   ? 0
                   : errno;
    }
    if (errno == ENODATA && default_acl) {
        // None to keep, so none either from the folder's default ACL.
        return fremovexattr(temporary, access_acl) == 0 || errno == ENODATA ? 0 : errno;
    }
    return 0;  // none, or a file system without ACLs
}

std::FILE* open_stream(const char* path, const char* mode) { return std::fopen(path, mode); }

int stream_final_name(std::FILE*, name_text&) {
    return ENOSYS;  // a name leads where it says: its links are followed by the rule above
}

int make_stream_durable(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return errno;
    }
    // Its data and size, as a reader after a power cut needs them.
    return fdatasync(fileno(stream)) == 0 || errno == EINVAL ? 0 : errno;
}

void binary_input(std::FILE*) {}  // no text mode here

const platform_calls native_calls{open_folder,      create_new_at, read_some, write_some,
                                  finish_temporary, make_durable,  rename_at, remove_at,
                                  sync_folder,      look_at,       read_link};
