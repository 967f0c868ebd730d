// Processors and signals of a run with workers, on POSIX systems.
#include <sched.h>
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

void prepare_for_workers() { process_facts(); }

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
