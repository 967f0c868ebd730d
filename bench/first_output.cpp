// first_output: how soon a command delivers its first result, for the
// archive benchmarks. Both forms start the command the same way (fork and
// exec from here, standard error to /dev/null) and count from just before
// the fork, on the monotonic clock.
//
//   first_output FILE COMMAND [ARG]...
//     Seconds until FILE exists (created, or renamed into place, under its
//     name), told by inotify on its folder, which must exist and must not
//     hold FILE yet; standard output to /dev/null. The command is then ended
//     with SIGTERM. Fails (status 1) when the command ends first.
//   first_output - COMMAND [ARG]...
//     Seconds until the command's first byte on standard output (a pipe read
//     here), and until it ends, on one line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now() {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "first_output: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Starts argv with standard output to `output` (or /dev/null when -1).
pid_t start(char** argv, int output) {
    const pid_t child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(output >= 0 ? output : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv);
        _exit(127);
    }
    return child;
}

int until_file(const std::string& file, char** argv) {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        fail(folder.c_str());
    }
    struct stat status {};
    if (lstat(file.c_str(), &status) == 0) {
        std::fprintf(stderr, "first_output: %s: exists before the command starts\n", file.c_str());
        return 1;
    }
    const double started = now();
    const pid_t child = start(argv, -1);
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (ended < 0) {
        fail("pidfd_open");
    }
    alignas(inotify_event) char events[64 * 1024];
    for (;;) {
        pollfd waits[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if ((waits[0].revents & POLLIN) != 0) {
            const ssize_t size = read(watch, events, sizeof events);
            if (size < 0) {
                fail("inotify");
            }
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && name == event->name) {
                    const double seen = now();
                    kill(child, SIGTERM);
                    waitpid(child, nullptr, 0);
                    std::printf("%.6f\n", seen - started);
                    return 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;  // the events before the command ended come first
        }
        if ((waits[1].revents & POLLIN) != 0) {
            int how = 0;
            waitpid(child, &how, 0);
            std::fprintf(stderr, "first_output: %s ended (status %d) before %s appeared\n", argv[0],
                         WIFEXITED(how) ? WEXITSTATUS(how) : 128 + WTERMSIG(how), file.c_str());
            return 1;
        }
    }
}

int until_output(char** argv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const double started = now();
    const pid_t child = start(argv, ends[1]);
    close(ends[1]);
    double first = -1;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t size = read(ends[0], buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0) {
            fail("read");
        }
        if (size == 0) {
            break;
        }
        if (first < 0) {
            first = now() - started;
        }
    }
    int how = 0;
    waitpid(child, &how, 0);
    const double end = now() - started;
    std::printf("%.6f %.6f\n", first < 0 ? end : first, end);
    return WIFEXITED(how) && WEXITSTATUS(how) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: first_output FILE|- COMMAND [ARG]...\n");
        return 2;
    }
    return std::strcmp(argv[1], "-") == 0 ? until_output(argv + 2) : until_file(argv[1], argv + 2);
}
