// The calls on folders on POSIX systems: opened in their parents' handles,
// listed, told apart, and what their file system promises of a flush.
#include <dirent.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_folders.hpp"
#include "posix_calls.hpp"

int open_folder_at(const folder_handle& parent, const char* name, bool follow_link, bool listing,
                   folder_handle& folder) {
    // Only to work in: a folder we may search but not list (0300, 0100) will do.
    const int flags =
        (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    folder.descriptor = open_at(descriptor_of(parent), name, flags);
    // A link where a folder was: O_NOFOLLOW says ELOOP, O_PATH with it ENOTDIR.
    return folder.descriptor >= 0 ? 0 : errno == ENOTDIR && !follow_link ? ELOOP : errno;
}

int list_entries(const folder_handle& folder, folder_entry each, void* context) {
    const int own = open_at(descriptor_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not say: ask, not following links.
            struct stat status {};
            is_folder =
                fstatat(own, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        each(context, name, is_folder);
    }
    closedir(listing);
    return error;
}

bool name_in_other_case(const folder_handle& folder, const char* name, name_text& found) {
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

int make_folder_at(const folder_handle& parent, const char* name) {
    return mkdirat(descriptor_of(parent), name, 0777) == 0 || errno == EEXIST ? 0 : errno;
}

int may_work_in(const folder_handle& folder) {
    return faccessat(descriptor_of(folder), ".", X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int may_create_in(const folder_handle& at, const char* path) {
    // A read-only mount answers EROFS even to root.
    return faccessat(descriptor_of(at), *path != '\0' ? path : ".", W_OK | X_OK, AT_EACCESS) == 0
               ? 0
               : errno;
}

int folder_identity(const folder_handle& folder, file_identity& identity) {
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
        if (folder_identity({.descriptor = folder}, identity) != 0) {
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
    std::string type;    // of its file system: "ext4", "fuse", "fuse.sshfs"
    std::string source;  // what was mounted, as its file system names it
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
    std::vector<std::string> field;
    while (std::fgets(line.data(), static_cast<int>(line.size()), table) != nullptr) {
        // ID PARENT DEVICE ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        field.assign(1, "");
        for (const char* c = line.data(); *c != '\0' && *c != '\n'; ++c) {
            if (*c == ' ') {
                field.emplace_back();
            } else {
                field.back() += *c;
            }
        }
        std::size_t end = 6;
        while (end < field.size() && field[end] != "-") {
            ++end;
        }
        if (field.size() >= 5) {
            mounts.push_back({field[2], unescaped(field[3]), unescaped(field[4]),
                              end + 2 < field.size() ? field[end + 1] : "",
                              end + 2 < field.size() ? unescaped(field[end + 2]) : ""});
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

namespace {

// Whether the mount is a FUSE file system that shows a folder of another
// (bindfs: its source is that folder's absolute path), whose inode numbers
// do not tell it is the same folder.
bool shows_folder(const mount_entry& mount) {
    struct stat status {};
    return (mount.type == "fuse" || mount.type.starts_with("fuse.")) &&
           mount.source.starts_with('/') && stat(mount.source.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode);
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
    // A FUSE view of a folder is that folder under another name: the folder
    // is in the view (seen in the folder it shows), holds the view, or is
    // in the folder the view shows (seen through the view).
    for (const mount_entry& mount : mounts) {
        if (!shows_folder(mount)) {
            continue;
        }
        if (below(folder, mount.point, rest)) {
            paths.push_back(mount.source + rest);
        } else if (below(mount.point, folder, rest) && !rest.empty()) {
            paths.push_back(mount.source);
        } else if (below(folder, mount.source, rest)) {
            paths.push_back(mount.point + rest);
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

int open_folder(const folder_handle& at, const char* path, folder_handle& folder) {
    const char* folder_path = path[0] == '\0' ? "." : path;
    folder.descriptor = open_at(descriptor_of(at), folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may write in but not list (mode 0300) is held by its path
    // only: files can be made and renamed in it, but it cannot be flushed
    // through that handle (sync_folder).
    if (folder.descriptor < 0 && errno == EACCES) {
        folder.descriptor =
            open_at(descriptor_of(at), folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return folder.descriptor >= 0 ? 0 : errno;
}

bool has_default_acl(const folder_handle& folder) {
    // Not told of a folder held by its path only (O_PATH): it is not listed
    // either, and its files keep the ACL they are made with.
    return fgetxattr(folder.descriptor, "system.posix_acl_default", nullptr, 0) > 0;
}

void close_folder(folder_handle& folder) {
    if (folder.descriptor >= 0) {
        close(folder.descriptor);
        folder.descriptor = -1;
    }
}

int sync_folder(const folder_handle& folder) {
    if (fsync(folder.descriptor) == 0) {
        return 0;
    }
    if (errno == EBADF) {
        sync();  // held by its path only: the whole system, as nothing less can be
        return 0;
    }
    // EINVAL: a file system that keeps no folder to flush; its renames stand.
    return errno == EINVAL ? 0 : errno;
}

namespace {

// The super options of the file system on the device `status` names, as the
// mount table gives them ("rw,journal_async_commit,data=writeback"): the
// same for each of its mounts. False where the table is not there.
bool super_options(const struct stat& status, std::array<char, 1024>& options) {
    std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return false;
    }
    std::array<char, 32> device{};  // " MAJ:MIN ": the third field
    std::snprintf(device.data(), device.size(), " %u:%u ", major(status.st_dev),
                  minor(status.st_dev));
    char* line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    while (!found && getline(&line, &capacity, table) > 0) {
        // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
        const char* field = std::strchr(line, ' ');
        field = field != nullptr ? std::strchr(field + 1, ' ') : nullptr;
        if (field == nullptr ||
            std::strncmp(field, device.data(), std::strlen(device.data())) != 0) {
            continue;
        }
        const char* rest = std::strstr(line, " - ");
        const char* type_end = rest != nullptr ? std::strchr(rest + 3, ' ') : nullptr;
        const char* super = type_end != nullptr ? std::strchr(type_end + 1, ' ') : nullptr;
        if (super == nullptr) {
            break;
        }
        std::snprintf(options.data(), options.size(), "%.*s",
                      static_cast<int>(std::strcspn(super + 1, "\n")), super + 1);
        found = true;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

// Whether the comma-separated `options` hold `option`, alone or as
// "option=VALUE" where it ends in '='.
bool has_option(const char* options, const char* option) {
    const std::size_t length = std::strlen(option);
    for (const char* at = options; *at != '\0';) {
        const std::size_t item = std::strcspn(at, ",");
        if (option[length - 1] == '=' ? std::strncmp(at, option, length) == 0
                                      : item == length && std::strncmp(at, option, length) == 0) {
            return true;
        }
        at += item + (at[item] == ',' ? 1 : 0);
    }
    return false;
}

// The kernel's name of the device `status` names ("loop0", "sda1",
// "dm-0"): the last part of its /sys/dev/block link, which the file
// systems' own records under /proc and /sys are named after.
bool device_name(const struct stat& status, std::array<char, 256>& name) {
    std::array<char, 64> link{};
    std::snprintf(link.data(), link.size(), "/sys/dev/block/%u:%u", major(status.st_dev),
                  minor(status.st_dev));
    std::array<char, 256> device{};  // "../../devices/.../loop0"
    const ssize_t size = readlink(link.data(), device.data(), device.size() - 1);
    if (size <= 0) {
        return false;
    }
    const char* slash = std::strrchr(device.data(), '/');
    std::snprintf(name.data(), name.size(), "%s", slash != nullptr ? slash + 1 : device.data());
    return true;
}

// Whether the ext2/3/4 file system on `device` keeps a journal on that same
// device. jbd2 lists each journal it runs under /proc/fs/jbd2, an internal
// one as DEVICE-INODE (its inode number), one on another device as that
// device's name alone. Without a journal a folder's flush writes neither a
// new file's inode nor its block map; with one elsewhere it commits the
// journal and flushes the journal's disk only, not this one's cache.
bool has_journal(const char* device) {
    DIR* journals = opendir("/proc/fs/jbd2");
    if (journals == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(device);
    bool own = false;
    while (const dirent* entry = readdir(journals)) {
        const char* name = entry->d_name;
        own =
            own || (std::strncmp(name, device, length) == 0 && name[length] == '-' &&
                    name[length + 1] != '\0' &&
                    std::strspn(name + length + 1, "0123456789") == std::strlen(name + length + 1));
    }
    closedir(journals);
    return own;
}

// Whether ext4 tells, in its own list of the options of the file system on
// `device` (/proc/fs/ext4/DEVICE/options, one a line, defaults too), that
// it is mounted with `option`. False where that list cannot be read.
bool ext4_told(const char* device, const char* option, bool& holds) {
    path_text path{};
    std::snprintf(path.data(), path.size(), "/proc/fs/ext4/%s/options", device);
    std::FILE* options = std::fopen(path.data(), "re");
    if (options == nullptr) {
        return false;
    }
    holds = false;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), line.size(), options) != nullptr) {
        line[std::strcspn(line.data(), "\n")] = '\0';
        holds = holds || std::strcmp(line.data(), option) == 0;
    }
    std::fclose(options);
    return true;
}

}  // namespace

bool flush_commits_earlier(const folder_handle& held) {
    const int folder = held.descriptor;
    // A data write ends, for sync_file_range, only once its size change and
    // block conversion are logged; a rename is logged after, and a folder's
    // flush commits (ext4) or forces (XFS) the log through it, every commit
    // preceded by a flush of the disk's cache. tmpfs keeps nothing anyway.
    // That holds, as a crash test at the block level shows, only for ext4
    // (ext3) with its journal on its own device and its commit block written
    // after that flush (not journal_async_commit), and for XFS without a
    // realtime device (its files' data there is not flushed with the log);
    // anything else, or anything not told, has each file flushed itself.
    struct statfs about {};
    struct stat status {};
    if (fstatfs(folder, &about) != 0 || fstat(folder, &status) != 0) {
        return false;
    }
    switch (about.f_type) {
        case TMPFS_MAGIC:
            return true;
        case XFS_SUPER_MAGIC: {
            std::array<char, 1024> options{};
            return super_options(status, options) && !has_option(options.data(), "rtdev=");
        }
        case EXT4_SUPER_MAGIC: {
            std::array<char, 256> device{};
            bool async_commit = true;
            return device_name(status, device) &&
                   ext4_told(device.data(), "journal_async_commit", async_commit) &&
                   !async_commit && has_journal(device.data());
        }
        default:
            return false;  // NFS, btrfs, FUSE and the rest: each file flushed
    }
}
