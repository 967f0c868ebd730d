// The signals that end a run, on POSIX systems.
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform_signals.hpp"

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The signal that asked the run to end (catch_ending_signals), read between
// files by every worker of the run.
std::atomic<int> asked_to_end = 0;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets it");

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

// What the program removes as a signal ends it: set once, before any
// handler is.
ending_cleanup cleanup_at_end = nullptr;

extern "C" void remove_temporary_and_end(int signal) {
    cleanup_at_end();
    end_as(signal);
}

// Only asks: the run ends between two files, or, held up in a system call
// (a slow flush, a hung read), a second later at the alarm. Asked again,
// it ends at once. Either end leaves no temporary file; the run's own end
// renames nothing more, the alarm's interrupts a commit for good.
extern "C" void ask_to_end(int signal) {
    if (asked_to_end.load() != 0) {
        remove_temporary_and_end(signal);
    }
    asked_to_end = signal;
    alarm(1);
}

extern "C" void end_when_held_up(int) { remove_temporary_and_end(asked_to_end.load()); }

}  // namespace

void catch_ending_signals(bool ask_first, ending_cleanup cleanup) {
    cleanup_at_end = cleanup;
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

int end_asked() { return asked_to_end.load(std::memory_order_relaxed); }

void end_by_signal(int signal) { end_as(signal); }
