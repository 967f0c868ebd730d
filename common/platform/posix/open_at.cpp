// The opens every POSIX call of the program makes, and its times.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "posix_calls.hpp"

namespace {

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

// openat, and every open of the program: tried again once the limit is raised.
}  // namespace

int open_at(int folder, const char* name, int flags, mode_t mode) {
    const int opened = openat(folder, name, flags, mode);
    return opened < 0 && errno == EMFILE && more_open_files() ? openat(folder, name, flags, mode)
                                                              : opened;
}

int duplicate_descriptor(int descriptor) {
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    return copy < 0 && errno == EMFILE && more_open_files() ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0)
                                                            : copy;
}

file_time time_of(const timespec& time) {
    return static_cast<file_time>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}
