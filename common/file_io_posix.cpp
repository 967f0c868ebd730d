// The file operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_io_platform.hpp"

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_temporary_and_end(int signal) {
    if (temporary_pending != 0) {
        unlink(temporary_path.data());
    }
    // The handler was reset to the default on entry: end as that signal does.
    std::raise(signal);
    // Still here: the default action is to ignore it, as for the first
    // process of a container. End all the same, as a shell reports it.
    _exit(128 + signal);
}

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

bool identity_from(const struct stat& status, file_identity& identity) {
    identity = {static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino)};
    return true;
}

}  // namespace

long read_some(io_handle file, unsigned char* into, std::size_t size) {
    return static_cast<long>(read(file, into, size));
}

long write_some(io_handle file, const unsigned char* bytes, std::size_t size) {
    return static_cast<long>(write(file, bytes, size));
}

io_handle create_new(const char* path, bool /*text: no difference here*/, unsigned permissions) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
}

int replace_file(const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : errno;
}

int remove_file(const char* path) { return unlink(path) == 0 ? 0 : errno; }

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // No random source yet (early boot): still no name a leftover has twice.
        seed = static_cast<std::uint64_t>(getpid()) << 32 ^
               static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
    }
    return seed;
}

int write_in_place(io_handle file, bool regular, std::span<const unsigned char> content) {
    sigset_t ending{}, before{};
    sigemptyset(&ending);
    for (const int signal : ending_signals) {
        sigaddset(&ending, signal);
    }
    sigprocmask(SIG_BLOCK, &ending, &before);
    int error = 0;
    if (regular && !content.empty()) {
        error = posix_fallocate(file, 0, static_cast<off_t>(content.size()));
        if (error == EOPNOTSUPP || error == EINVAL) {
            error = 0;  // a file system without it: the write tells
        }
    }
    if (error == 0) {
        error = write_fully(file, content).error;
    }
    if (error == 0 && regular && ftruncate(file, static_cast<off_t>(content.size())) != 0) {
        error = errno;
    }
    temporary_pending = 0;  // complete, or reported: the file stays as it is now
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return error;
}

int open_input(const char* path, io_handle& file) {
    file = open(path, O_RDONLY | O_CLOEXEC);
    return file < 0 ? errno : 0;
}

int close_file(io_handle& file) {
    if (file == no_file) {
        return 0;
    }
    const int result = close(file);
    file = no_file;
    return result != 0 && errno != EINTR ? errno : 0;
}

bool identity_of(io_handle file, file_identity& identity) {
    struct stat status {};
    return fstat(file, &status) == 0 && identity_from(status, identity);
}

bool identity_of(const char* path, file_identity& identity) {
    struct stat status {};
    return stat(path, &status) == 0 && identity_from(status, identity);
}

file_time modified_time(io_handle file) {
    struct stat status {};
    return fstat(file, &status) == 0 ? time_of(status.st_mtim) : 0;
}

int modified_time(const char* path, file_time& time) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        return errno;
    }
    time = time_of(status.st_mtim);
    return 0;
}

int set_modified_time(const char* path, file_time time) {
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(time / 1'000'000'000), static_cast<long>(time % 1'000'000'000)}};
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno;
}

int list_folder(const char* path, bool& holds_scan_info, std::vector<std::string>& subfolders) {
    holds_scan_info = false;
    subfolders.clear();
    DIR* listing = opendir(path);
    if (listing == nullptr) {
        return errno;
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
        if (std::strcmp(name, scan_info_name) == 0) {
            holds_scan_info = true;
        }
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type ==
            DT_UNKNOWN) {  // some file systems do not say: ask, not following links
            struct stat status {};
            folder = fstatat(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(status.st_mode);
        }
        if (folder) {
            subfolders.emplace_back(name);
        }
    }
    closedir(listing);
    std::sort(subfolders.begin(),
              subfolders.end());  // as bytes: char_traits<char> compares unsigned
    return error;
}

int make_folder(const char* path) { return mkdir(path, 0777) == 0 || errno == EEXIST ? 0 : errno; }

std::size_t root_length(const char* path) { return path[0] == '/' ? 1 : 0; }

int folder_error(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        return errno;
    }
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

namespace {

output_status output_status_of(const struct stat& link_status, const char* path) {
    output_status result;
    struct stat status = link_status;
    result.exists = true;
    result.symbolic = S_ISLNK(status.st_mode);
    result.linked = !S_ISREG(status.st_mode) || status.st_nlink > 1;
    if (result.symbolic && stat(path, &status) != 0) {
        return result;  // a link to nothing yet
    }
    result.target_exists = true;
    identity_from(status, result.target);
    result.earlier_output = S_ISREG(status.st_mode);
    result.modified = time_of(status.st_mtim);
    result.permissions = status.st_mode & 07777;
    result.owner = status.st_uid;
    result.group = status.st_gid;
    return result;
}

}  // namespace

output_status inspect_output(const char* path) {
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return {};  // nothing there, or nothing we can see: the open will tell
    }
    return output_status_of(status, path);
}

folder_handle open_folder(const char* path) {
    return open(path[0] == '\0' ? "." : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void close_folder(folder_handle& folder) {
    if (folder != no_folder) {
        close(folder);
        folder = no_folder;
    }
}

int modified_time_at(folder_handle folder, const char* path, const char* name, file_time& time) {
    if (folder == no_folder) {
        return modified_time(path, time);
    }
    struct stat status {};
    if (fstatat(folder, name, &status, 0) != 0) {
        return errno;
    }
    time = time_of(status.st_mtim);
    return 0;
}

output_status inspect_output_at(folder_handle folder, const char* path, const char* name) {
    if (folder == no_folder) {
        return inspect_output(path);
    }
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    return output_status_of(status, path);
}

bool link_leads_to_input_name(const char* path, path_text& target) {
    path_text link;
    std::snprintf(link.data(), link.size(), "%s", path);
    // As far as the system follows links itself.
    for (int hop = 0; hop < 40; ++hop) {
        std::array<char, path_capacity> text{};
        const ssize_t size = readlink(link.data(), text.data(), text.size() - 1);
        if (size < 0) {
            return false;  // not a link (any more): its name was checked at the last hop
        }
        text[static_cast<std::size_t>(size)] = '\0';
        // Relative to the folder the link is in.
        const char* slash = std::strrchr(link.data(), '/');
        const int folder_size =
            text[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - link.data() + 1);
        path_text next;
        const int next_size = std::snprintf(next.data(), next.size(), "%.*s%s", folder_size,
                                            link.data(), text.data());
        if (next_size < 0 || static_cast<std::size_t>(next_size) >= next.size()) {
            return false;
        }
        const char* name = std::strrchr(next.data(), '/');
        name = name == nullptr ? next.data() : name + 1;
        if (is_input_name(name)) {
            target = next;
            return true;
        }
        link = next;
    }
    return false;
}

bool any_input_of(const char* folder, bool (*each)(const char* path, void* context),
                  void* context) {
    const char* listed = folder[0] == '\0' ? "." : folder;
    DIR* listing = opendir(listed);
    if (listing == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (is_input_name(entry->d_name)) {
            path_text path;
            const std::size_t size = std::strlen(folder);
            const int written =
                std::snprintf(path.data(), path.size(), "%s%s%s", folder,
                              size > 0 && folder[size - 1] != '/' ? "/" : "", entry->d_name);
            found = written >= 0 && static_cast<std::size_t>(written) < path.size() &&
                    each(path.data(), context);
        }
    }
    closedir(listing);
    return found;
}

void list_numbered_names(const char* folder, const char* name_format, numbered_names& names) {
    names.known = false;
    names.present.reset();
    DIR* listing = opendir(folder[0] == '\0' ? "." : folder);
    if (listing == nullptr) {
        return;  // every output is looked up, and the open tells what is wrong
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (int n = 0; listed_number(entry->d_name, name_format, n)) {
            names.present[static_cast<std::size_t>(n)] = true;
        }
    }
    names.known = errno == 0;  // a listing cut short by an error says nothing
    closedir(listing);
}

namespace {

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

// Gives the temporary file for a replaced output the output's owner, group,
// permission bits and access ACL, so that replacing it changes no one's
// access; false when that cannot be done (another user's file).
bool take_on_access(io_handle temporary, const output_status& status, const char* path) {
    const bool other_owner = status.owner != our_user() || status.group != getegid();
    if (other_owner && fchown(temporary, status.owner, status.group) != 0) {
        return false;
    }
    // Creating it applied the umask, and a change of owner clears the set-id
    // bits: set the exact bits where they differ.
    const mode_t permissions = static_cast<mode_t>(status.permissions);
    if ((other_owner || (permissions & creation_mask()) != 0) &&
        fchmod(temporary, permissions) != 0) {
        return false;
    }
    std::array<char, 4096> acl{};
    const ssize_t size = getxattr(path, access_acl, acl.data(), acl.size());
    if (size > 0) {
        return fsetxattr(temporary, access_acl, acl.data(), static_cast<std::size_t>(size), 0) == 0;
    }
    if (errno == ENODATA) {
        // None to keep: none either from the folder's default ACL.
        return fremovexattr(temporary, access_acl) == 0 || errno == ENODATA;
    }
    return errno == ENOTSUP;  // a file system without ACLs
}

}  // namespace

int open_output(const char* path, bool /*text: no difference here*/, const output_status& status,
                output_file& out) {
    out = {};
    if (status.exists && !status.linked) {
        // A replacement would get past a file the user may not write; refuse
        // it as opening it would.
        if (access(path, W_OK) != 0) {
            return errno;
        }
    }
    if (!status.linked) {
        // Never wider than the output will be, not even for a moment.
        const unsigned wanted = status.exists ? status.permissions & 0777 : 0666;
        if (create_temporary(path, false, wanted, out.handle) == 0) {
            if (!status.exists || take_on_access(out.handle, status, path)) {
                out.replacing = true;
                return 0;
            }
            // Another user's file: written through, so that it stays theirs.
            close_file(out.handle);
            unlink(temporary_path.data());
            temporary_pending = 0;
        }
        // Or no new file can be made beside it (a folder we may not write
        // in, no inodes left, a name too long): written in place.
    }
    if (!status.exists) {
        out.handle = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.handle < 0) {
            return errno;
        }
        out.created = true;
        std::snprintf(temporary_path.data(), temporary_path.size(), "%s", path);
        temporary_pending = 1;
        out.regular = true;
        return 0;
    }
    // Through the existing file (or where its link leads): its content is
    // replaced only once the new one is complete.
    out.handle = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out.handle < 0) {
        return errno;
    }
    if (status.symbolic && !status.target_exists) {
        // A link to nothing made a new file where it leads: that one is ours.
        if (realpath(path, temporary_path.data()) != nullptr) {
            out.created = true;
            temporary_pending = 1;
        }
    }
    struct stat opened {};
    out.regular = fstat(out.handle, &opened) == 0 && S_ISREG(opened.st_mode);
    return 0;
}

void guard_outputs() {
    for (const int signal : ending_signals) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            continue;  // ignored by whoever started us, as for a background job: keep it so
        }
        action = {};
        action.sa_handler = remove_temporary_and_end;
        // Not held while handled: the signal raised again ends the program there.
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool console_is_ours_alone() { return false; }  // a terminal outlives its programs here

void platform_arguments(int&, char**&) {}  // the bytes as given
