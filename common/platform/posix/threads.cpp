// Processors and signals of a run with workers, on POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform_threads.hpp"
#include "posix_calls.hpp"

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void leave_ending_signals_to_main_thread() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
        sigaddset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void prepare_for_workers() {
    process_facts();
    // Each worker holds descriptors of its own (its batch's folders and
    // files, the walk's folders it is handed): the soft limit of open files
    // is raised at once, rather than met by each worker at its own moment.
    more_open_files();
}

int share_folder(const folder_handle& folder, folder_handle& copy) {
    if (folder.descriptor < 0) {
        copy = folder;
        return 0;
    }
    const int descriptor = duplicate_descriptor(folder.descriptor);
    if (descriptor < 0) {
        return errno;
    }
    copy.descriptor = descriptor;
    return 0;
}

namespace {

// This thread's id where it left the shared table (leave_shared_table).
thread_local int own_table = 0;

}  // namespace

descriptor_source open_descriptor_source() {
    descriptor_source source;
#if defined(__linux__) && defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    if (access("/proc/self/task", X_OK) != 0) {
        return source;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) {
        return source;
    }
    // Asked once: a kernel without pidfd_getfd, or a filter that refuses it.
    const int probe = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, pidfd, 0));
    if (probe < 0) {
        close(pidfd);
        return source;
    }
    close(probe);
    source.pidfd = pidfd;
#endif
    return source;
}

void close_descriptor_source(descriptor_source& source) {
    if (source.pidfd >= 0) {
        close(source.pidfd);
        source.pidfd = -1;
    }
}

bool leave_shared_table(const descriptor_source& source) {
#ifdef __linux__
    if (source.pidfd >= 0 && unshare(CLONE_FILES) == 0) {
        own_table = static_cast<int>(syscall(SYS_gettid));
        return true;
    }
#else
    (void)source;
#endif
    return false;
}

int take_folder(const descriptor_source& source, const folder_handle& folder, folder_handle& own) {
    if (own_table == 0 || folder.descriptor < 0) {
        return share_folder(folder, own);
    }
#if defined(__linux__) && defined(SYS_pidfd_getfd)
    // Closed on exec, as pidfd_getfd makes it.
    const int descriptor =
        static_cast<int>(syscall(SYS_pidfd_getfd, source.pidfd, folder.descriptor, 0));
    if (descriptor < 0) {
        return errno;
    }
    own.descriptor = descriptor;
    return 0;
#else
    return share_folder(folder, own);
#endif
}

int own_table_task() { return own_table; }

void remove_in_task(int task, const folder_handle& folder, const char* name) {
    if (folder.descriptor < 0) {
        unlink(name);  // the current folder, which every thread shares
        return;
    }
    // "/proc/self/task/TID/fd/FD/NAME", put together without the printf
    // family, which a handler may not call.
    char path[path_capacity + 64];
    std::size_t at = 0;
    const auto add = [&](const char* text) {
        while (*text != '\0' && at + 1 < sizeof path) {
            path[at++] = *text++;
        }
    };
    const auto add_number = [&](int number) {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && count < 16);
        while (count > 0 && at + 1 < sizeof path) {
            path[at++] = digits[--count];
        }
    };
    add("/proc/self/task/");
    add_number(task);
    add("/fd/");
    add_number(folder.descriptor);
    add("/");
    add(name);
    path[at] = '\0';
    unlink(path);
}
