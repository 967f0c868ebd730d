// The opens every POSIX call of the program makes, and its times.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "posix_calls.hpp"

namespace {

int open_once(int folder, const char* name, int flags, mode_t mode) {
    const int opened = openat(folder, name, flags, mode);
    return opened < 0 && errno == EMFILE && more_open_files() ? openat(folder, name, flags, mode)
                                                              : opened;
}

}  // namespace

// A search holds a folder open for each level of the tree, and a batch its
// outputs' folders: when any open finds the limit of open files reached
// (often 1024, or less where a job sets it), the limit is raised as far as
// the system lets us. Once only: after it the limit is its highest. Where
// it is already (another worker raised it meanwhile), the open is tried
// again all the same.
bool more_open_files() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int open_at(int folder, const char* name, int flags, mode_t mode) {
    const int opened = open_once(folder, name, flags, mode);
    const std::size_t size = std::strlen(name);
    if (opened >= 0 || errno != ENAMETOOLONG || size < PATH_MAX) {
        return opened;
    }
    // Longer than the system takes in one call (a folder deep in a tree,
    // named as -r reaches it): the folder of its first part opened first,
    // links followed as the whole path would follow them, and the rest
    // opened in it. Never a name cut: the part ends at a separator.
    std::size_t cut = PATH_MAX - 1;
    while (cut > 0 && name[cut] != '/') {
        --cut;
    }
    if (cut == 0) {
        errno = ENAMETOOLONG;  // a single name that long
        return -1;
    }
    const std::string first(name, cut);
    const int part = open_at(folder, first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (part < 0) {
        return -1;
    }
    const char* rest = name + cut;
    while (*rest == '/') {
        ++rest;
    }
    const int whole = open_at(part, *rest != '\0' ? rest : ".", flags, mode);
    const int error = errno;
    close(part);
    errno = error;
    return whole;
}

int duplicate_descriptor(int descriptor) {
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    return copy < 0 && errno == EMFILE && more_open_files() ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0)
                                                            : copy;
}

file_time time_of(const timespec& time) {
    return static_cast<file_time>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}
