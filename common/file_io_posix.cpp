// The file operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "file_io_platform.hpp"

namespace {

extern "C" void remove_temporary_and_end(int signal) {
    if (temporary_pending != 0) {
        unlink(temporary_path.data());
    }
    // The handler was reset to the default on entry: end as that signal does.
    std::raise(signal);
}

// The permissions a file created now gets: 0666 less the umask, which can
// only be read by setting it, so it is read once.
mode_t creation_permissions() {
    static bool known = false;  // a plain flag: single-threaded, and no C++ runtime needed
    static mode_t permissions = 0;
    if (!known) {
        const mode_t mask = umask(0);
        umask(mask);
        permissions = static_cast<mode_t>(0666 & ~mask);
        known = true;
    }
    return permissions;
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

io_handle create_new(const char* path, bool /*text: no difference here*/) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int replace_file(const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : errno;
}

int remove_file(const char* path) { return unlink(path) == 0 ? 0 : errno; }

long process_id() {
    static long pid = 0;  // ours for the whole run: asked once
    if (pid == 0) {
        pid = static_cast<long>(getpid());
    }
    return pid;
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

output_status inspect_output(const char* path) {
    output_status result;
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return result;  // nothing there, or nothing we can see: the open will tell
    }
    result.exists = true;
    result.linked = !S_ISREG(status.st_mode) || status.st_nlink > 1;
    result.permissions = status.st_mode & 07777;
    if (result.linked) {
        result.target_exists = identity_of(path, result.target);
    }
    return result;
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

int open_output(const char* path, bool /*text: no difference here*/, const output_status& status,
                output_file& out) {
    out = {};
    if (!status.linked) {
        // A replacement would get past a file the user may not write; refuse
        // it as opening it would.
        if (status.exists && access(path, W_OK) != 0) {
            return errno;
        }
        if (create_temporary(path, false, out.handle) == 0) {
            out.replacing = true;
            const mode_t wanted = status.exists ? status.permissions : creation_permissions();
            if (wanted != creation_permissions()) {
                fchmod(out.handle, wanted);
            }
            return 0;
        }
        // No new file can be made beside it (a folder we may not write in):
        // write in place, as before.
    }
    out.handle = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return out.handle < 0 ? errno : 0;
}

void guard_outputs() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            continue;  // ignored by whoever started us, as for a background job: keep it so
        }
        action = {};
        action.sa_handler = remove_temporary_and_end;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }
