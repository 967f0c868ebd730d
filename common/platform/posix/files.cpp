// The file operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io_platform.hpp"

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The signal that asked the run to end (guard_outputs), read between files.
volatile std::sig_atomic_t asked_to_end = 0;

// Ends the program as `signal` does, from a handler or not.
[[noreturn]] void end_as(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, signal);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    std::raise(signal);
    // Still here: the default action is to ignore it, as for the first
    // process of a container. End all the same, as a shell reports it.
    _exit(128 + signal);
}

extern "C" void remove_temporary_and_end(int signal) {
    for (std::sig_atomic_t i = 0; i < pending.count; ++i) {
        const waiting_output& entry = pending.outputs[static_cast<std::size_t>(i)];
        unlinkat(pending.folders[entry.folder].handle, entry.temporary.data(), 0);
    }
    end_as(signal);
}

// Only asks: the run ends between two files, or, held up in a system call
// (a slow flush, a hung read), a second later at the alarm. Asked again,
// it ends at once. Either end leaves no temporary file; the run's own end
// renames nothing more, the alarm's interrupts a commit for good.
extern "C" void ask_to_end(int signal) {
    if (asked_to_end != 0) {
        remove_temporary_and_end(signal);
    }
    asked_to_end = signal;
    alarm(1);
}
extern "C" void end_when_held_up(int) { remove_temporary_and_end(asked_to_end); }

// The access ACL of a file, as its extended attribute holds it.
constexpr const char* access_acl = "system.posix_acl_access";

// The umask, which can only be read by setting it, so it is read once.
mode_t creation_mask() {
    static bool known = false;  // a plain flag: single-threaded, and no C++ runtime needed
    static mode_t mask = 0;
    if (!known) {
        mask = umask(0);
        umask(mask);
        known = true;
    }
    return mask;
}

file_time time_of(const timespec& time) {
    return static_cast<file_time>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The later of a file's modification and status-change times.
file_time changed_time_of(const struct stat& status) {
    return std::max(time_of(status.st_mtim), time_of(status.st_ctim));
}

// Who we are, asked once per process.
uid_t our_user() {
    static bool known = false;  // a plain flag: single-threaded, and no C++ runtime needed
    static uid_t user = 0;
    if (!known) {
        user = geteuid();
        known = true;
    }
    return user;
}
gid_t our_group() {
    static bool known = false;
    static gid_t group = 0;
    if (!known) {
        group = getegid();
        known = true;
    }
    return group;
}

// The program never changes its current folder: no_folder is the one it
// started in, and the paths it was given keep their meaning.
int descriptor_of(folder_handle folder) { return folder == no_folder ? AT_FDCWD : folder; }

// A search holds a folder open for each level of the tree, and a batch its
// outputs' folders: when any open finds the limit of open files reached
// (often 1024, or less where a job sets it), the limit is raised as far as
// the system lets us. Once only: after it the limit is its highest.
bool more_open_files() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// openat, and every open of the program: tried again once the limit is raised.
int open_at(int folder, const char* name, int flags, mode_t mode = 0) {
    const int opened = openat(folder, name, flags, mode);
    return opened < 0 && errno == EMFILE && more_open_files() ? openat(folder, name, flags, mode)
                                                              : opened;
}

}  // namespace

long read_some(io_handle file, unsigned char* into, std::size_t size) {
    return static_cast<long>(read(file, into, size));
}

long write_some(io_handle file, const unsigned char* bytes, std::size_t size) {
    return static_cast<long>(write(file, bytes, size));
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

int open_input(folder_handle at, const char* path, io_handle& file, std::int64_t* size,
               file_time* changed) {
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
    if (size != nullptr) {
        *size = status.st_size;
    }
    if (changed != nullptr) {
        *changed = changed_time_of(status);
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

file_time changed_time(io_handle file) {
    struct stat status {};
    return fstat(file, &status) == 0 ? changed_time_of(status) : 0;
}

int changed_time(folder_handle at, const char* path, file_time& time, std::int64_t* size) {
    struct stat status {};
    if (fstatat(descriptor_of(at), path, &status, 0) != 0) {
        return errno;
    }
    time = changed_time_of(status);
    if (size != nullptr) {
        *size = status.st_size;
    }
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

int open_folder_at(folder_handle parent, const char* name, const char*, bool follow_link,
                   bool listing, folder_handle& folder) {
    // Only to work in: a folder we may search but not list (0300, 0100) will do.
    const int flags =
        (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    folder = open_at(descriptor_of(parent), name, flags);
    // A link where a folder was: O_NOFOLLOW says ELOOP, O_PATH with it ENOTDIR.
    return folder != no_folder ? 0 : errno == ENOTDIR && !follow_link ? ELOOP : errno;
}

int list_folder(folder_handle folder, const char*, bool& holds_scan_info,
                std::vector<std::string>& subfolders, std::vector<int>& scan_numbers,
                const char* output_format, std::vector<int>* output_numbers) {
    holds_scan_info = false;
    subfolders.clear();
    scan_numbers.clear();
    if (output_numbers != nullptr) {
        output_numbers->clear();
    }
    const int own = open_at(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = own >= 0 ? fdopendir(own) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (own >= 0) {
            close(own);
        }
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (is_scan_info_name(name, names_ignore_case)) {
            holds_scan_info = true;
        }
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not say: ask, not following links.
            struct stat status {};
            is_folder =
                fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        if (is_folder) {
            subfolders.emplace_back(name);
        } else if (int n = 0; file_number(name, scan_name_format, names_ignore_case, n)) {
            scan_numbers.push_back(n);
        } else if (output_format != nullptr &&
                   file_number(name, output_format, names_ignore_case, n)) {
            output_numbers->push_back(n);
        }
    }
    closedir(listing);
    // As bytes: char_traits<char> compares unsigned.
    std::sort(subfolders.begin(), subfolders.end());
    return error;
}

bool name_in_other_case(folder_handle folder, const char* name, name_text& found) {
    const int own = open_at(descriptor_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = own >= 0 ? fdopendir(own) : nullptr;
    if (listing == nullptr) {
        if (own >= 0) {
            close(own);
        }
        return false;
    }
    bool seen = false;
    while (const dirent* entry = readdir(listing)) {
        if (strcasecmp(entry->d_name, name) == 0 && std::strcmp(entry->d_name, name) != 0 &&
            std::strlen(entry->d_name) < found.size()) {
            std::strcpy(found.data(), entry->d_name);
            seen = true;
            break;
        }
    }
    closedir(listing);
    return seen;
}

int make_folder_at(folder_handle parent, const char* name, const char*) {
    return mkdirat(descriptor_of(parent), name, 0777) == 0 || errno == EEXIST ? 0 : errno;
}

int may_work_in(folder_handle folder, const char*) {
    return faccessat(descriptor_of(folder), ".", X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

const char* path_in(folder_handle, const char*) { return ""; }

int folder_identity(folder_handle folder, const char*, file_identity& identity) {
    struct stat status {};
    if (fstat(descriptor_of(folder), &status) != 0) {
        return errno;
    }
    identity = {static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino)};
    return 0;
}

int folder_lineage(const char* path, bool ancestors, std::vector<file_identity>& lineage) {
    lineage.clear();
    int folder = open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return errno;
    }
    for (;;) {
        file_identity identity;
        if (folder_identity(folder, nullptr, identity) != 0) {
            break;
        }
        if (!lineage.empty() && lineage.back() == identity) {
            break;  // the root is its own parent
        }
        lineage.push_back(identity);
        const int parent = ancestors ? open_at(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (parent < 0) {
            break;
        }
        close(folder);
        folder = parent;
    }
    const int error = errno;
    close(folder);
    return lineage.empty() ? error : 0;
}

namespace {

// One line of /proc/self/mountinfo: the file system's device, the folder of
// it that is mounted ("/" for its root) and where.
struct mount_entry {
    std::string device;
    std::string root;
    std::string point;
};

// A path of the mount table, its spaces, tabs, line breaks and backslashes
// written as octal escapes.
std::string unescaped(const std::string& text) {
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

std::vector<mount_entry> mount_table() {
    std::vector<mount_entry> mounts;
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return mounts;
    }
    std::array<char, 2 * path_capacity> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), table) != nullptr) {
        std::array<std::string, 5> field;
        std::size_t f = 0;
        for (const char* c = line.data(); *c != '\0' && *c != '\n' && f < field.size(); ++c) {
            if (*c == ' ') {
                ++f;
            } else {
                field[f] += *c;
            }
        }
        if (f == field.size()) {
            mounts.push_back({field[2], unescaped(field[3]), unescaped(field[4])});
        }
    }
    std::fclose(table);
    return mounts;
}

// Whether `path` is `folder` or below it, and what follows it there.
bool below(const std::string& path, const std::string& folder, std::string& rest) {
    if (folder == "/") {
        rest = path;
        return true;
    }
    if (path.compare(0, folder.size(), folder) != 0 ||
        (path.size() > folder.size() && path[folder.size()] != '/')) {
        return false;
    }
    rest = path.substr(folder.size());
    return true;
}

}  // namespace

void bound_folders(const char* path, std::vector<std::string>& paths) {
    std::string folder;
    if (real_folder_path(path, folder) != 0) {
        return;
    }
    const std::vector<mount_entry> mounts = mount_table();
    // The mount the folder is in: the deepest one above it.
    const mount_entry* holding = nullptr;
    std::string rest;
    for (const mount_entry& mount : mounts) {
        if (below(folder, mount.point, rest) &&
            (holding == nullptr || mount.point.size() >= holding->point.size())) {
            holding = &mount;
        }
    }
    for (const mount_entry& mount : mounts) {
        // The folder of its file system that is mounted, where it concerns
        // ours: ours is in it, or it is below ours. A whole file system
        // (root "/") is no folder of another.
        std::string source;
        if (&mount == holding && below(folder, mount.point, rest)) {
            source = mount.root + rest;
        } else if (below(mount.point, folder, rest) && !rest.empty()) {
            source = mount.root;
        }
        if (mount.root == "/" || source.empty()) {
            continue;
        }
        // Where else the same file system shows that folder, nearest its root.
        const mount_entry* shown = nullptr;
        for (const mount_entry& other : mounts) {
            if (&other != &mount && other.device == mount.device &&
                below(source, other.root, rest) &&
                (shown == nullptr || other.root.size() < shown->root.size())) {
                shown = &other;
            }
        }
        if (shown != nullptr && below(source, shown->root, rest)) {
            const std::string alternative = (shown->point == "/" ? "" : shown->point) + rest;
            paths.push_back(alternative.empty() ? "/" : alternative);
        }
    }
}

int real_folder_path(const char* path, std::string& real) {
    char* const resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return errno;
    }
    real = resolved;
    std::free(resolved);
    return 0;
}

int terminal_width(std::FILE* stream) {
    winsize size{};
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

folder_handle open_folder(folder_handle at, const char* path) {
    const char* folder_path = path[0] == '\0' ? "." : path;
    folder_handle folder =
        open_at(descriptor_of(at), folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may write in but not list (mode 0300) is held by its path
    // only: files can be made and renamed in it, but it cannot be flushed
    // through that handle (sync_folder).
    const bool by_path = folder == no_folder && errno == EACCES;
    if (by_path) {
        folder = open_at(descriptor_of(at), folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return folder;
}

bool has_default_acl(folder_handle folder) {
    // Not told of a folder held by its path only (O_PATH): it is not listed
    // either, and its files keep the ACL they are made with.
    return fgetxattr(folder, "system.posix_acl_default", nullptr, 0) > 0;
}

void close_folder(folder_handle& folder) {
    if (folder != no_folder) {
        close(folder);
        folder = no_folder;
    }
}

io_handle create_new_at(folder_handle folder, const char*, const char* name, bool /*text*/,
                        unsigned permissions) {
    return open_at(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   static_cast<mode_t>(permissions));
}

int rename_at(folder_handle folder, const char*, const char* from, const char* to) {
    return renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

int remove_at(folder_handle folder, const char*, const char* name) {
    return unlinkat(folder, name, 0) == 0 ? 0 : errno;
}

int sync_folder(folder_handle folder) {
    if (fsync(folder) == 0) {
        return 0;
    }
    if (errno == EBADF) {
        sync();  // held by its path only: the whole system, as nothing less can be
        return 0;
    }
    // EINVAL: a file system that keeps no folder to flush; its renames stand.
    return errno == EINVAL ? 0 : errno;
}

int finish_temporary(io_handle file) {
    // Only a start, which the commit's flush then finds done or under way:
    // its failures are told there.
    sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
}

namespace {

// Whether the ext2/3/4 file system holding `folder` keeps a journal: without
// one a folder's flush writes neither a new file's inode nor its block map.
// Its sysfs entry is named after the device, and names no journal thread
// when there is none.
bool has_journal(folder_handle folder) {
    struct stat status {};
    if (fstat(folder, &status) != 0) {
        return false;
    }
    std::array<char, 64> link{};
    std::snprintf(link.data(), link.size(), "/sys/dev/block/%u:%u", major(status.st_dev),
                  minor(status.st_dev));
    std::array<char, 256> device{};  // "../../devices/.../loop0"
    const ssize_t size = readlink(link.data(), device.data(), device.size() - 1);
    if (size <= 0) {
        return false;
    }
    const char* slash = std::strrchr(device.data(), '/');
    path_text task_path{};
    std::snprintf(task_path.data(), task_path.size(), "/sys/fs/ext4/%s/journal_task",
                  slash != nullptr ? slash + 1 : device.data());
    std::FILE* task = std::fopen(task_path.data(), "re");
    if (task == nullptr) {
        return false;
    }
    std::array<char, 32> thread{};
    const bool named = std::fgets(thread.data(), thread.size(), task) != nullptr &&
                       std::strncmp(thread.data(), "<none>", 6) != 0;
    std::fclose(task);
    return named;
}

}  // namespace

bool flush_commits_earlier(folder_handle folder) {
    // A data write ends, for sync_file_range, only once its size change and
    // block conversion are logged; a rename is logged after, and a folder's
    // flush commits (ext4) or forces (XFS) the log through it, every commit
    // preceded by a flush of the disk's cache. tmpfs keeps nothing anyway.
    struct statfs about {};
    if (fstatfs(folder, &about) != 0) {
        return false;
    }
    switch (about.f_type) {
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        case EXT4_SUPER_MAGIC:
            return has_journal(folder);
        default:
            return false;  // NFS, btrfs, FUSE and the rest: each file flushed
    }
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

int look_at(folder_handle at, const char* path, name_status& status) {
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
    return 0;
}

int read_link(folder_handle at, const char* path, path_text& target) {
    const ssize_t size = readlinkat(descriptor_of(at), path, target.data(), target.size() - 1);
    if (size < 0) {
        return errno;
    }
    target[static_cast<std::size_t>(size)] = '\0';
    return 0;
}

bool is_absolute_path(const char* path) { return path[0] == '/'; }

int may_write(const output_target& target) {
    if (our_user() == 0) {
        return 0;  // root writes any file
    }
    if (target.owner == our_user()) {
        return (target.permissions & S_IWUSR) != 0 ? 0 : EACCES;
    }
    path_text path;
    if (!join_path(path, target.folder.data(), target.name.data())) {
        return ENAMETOOLONG;
    }
    return faccessat(descriptor_of(target.at), path.data(), W_OK, 0) == 0 ? 0 : errno;
}

int open_device(const output_target& target, io_handle& file) {
    path_text path;
    if (!join_path(path, target.folder.data(), target.name.data())) {
        return ENAMETOOLONG;
    }
    file = open_at(descriptor_of(target.at), path.data(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return file < 0 ? errno : 0;
}

int take_on_access(io_handle temporary, const output_target& target, const held_folder& folder) {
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
                                       folder.handle, target.name.data());
        size < 0 || static_cast<std::size_t>(size) >= path.size()) {
        return ENAMETOOLONG;
    }
    std::array<char, 4096> acl{};
    ssize_t size = getxattr(path.data(), access_acl, acl.data(), acl.size());
    if (size < 0 && errno == ENOENT) {
        // No /proc/self/fd here (a chroot, a bare container): read it from
        // the file itself, where we may read it; never lose it unsaid.
        const int file = openat(folder.handle, target.name.data(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    if (errno == ENODATA && folder.default_acl) {
        // None to keep, so none either from the folder's default ACL.
        return fremovexattr(temporary, access_acl) == 0 || errno == ENODATA ? 0 : errno;
    }
    return 0;  // none, or a file system without ACLs
}

void guard_outputs(bool ask_first) {
    // No handler interrupted by another: each ends the program, or returns.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int signal : ending_signals) {
        sigaddset(&action.sa_mask, signal);
    }
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = SA_RESTART;  // a signal that only asks leaves the call it came in going on
    for (const int signal : ending_signals) {
        struct sigaction was {};
        sigaction(signal, nullptr, &was);
        if (was.sa_handler == SIG_IGN) {
            continue;  // ignored by whoever started us, as for a background job: keep it so
        }
        // A broken pipe ends at once: its reader is gone.
        action.sa_handler = ask_first && signal != SIGPIPE ? ask_to_end : remove_temporary_and_end;
        sigaction(signal, &action, nullptr);
    }
    if (ask_first) {
        action.sa_handler = end_when_held_up;
        sigaction(SIGALRM, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
}

int end_asked() { return asked_to_end; }

void end_by_signal(int signal) { end_as(signal); }

std::FILE* open_stream(const char* path, const char* mode) { return std::fopen(path, mode); }

void binary_input(std::FILE*) {}  // no text mode here

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void erase_terminal_line(std::FILE* stream, std::size_t) {
    write_text(stream, "\r\033[K");  // ECMA-48 "erase in line", to its end
}

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool console_is_ours_alone() { return false; }  // a terminal outlives its programs here

// A closed descriptor is a stream given and failing, as every tool here reports it.
bool stream_is_absent(std::FILE*) { return false; }

void platform_arguments(int&, char**&) {}  // the bytes as given

const platform_calls native_calls{open_folder,      create_new_at, read_some, write_some,
                                  finish_temporary, make_durable,  rename_at, remove_at,
                                  sync_folder,      look_at,       read_link};
