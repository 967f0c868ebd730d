// Starts a program as Windows starts it for a scheduled task, a service or
// a launcher, for the Windows check under Wine (built there with MinGW):
//
//   launcher no-window|detached SECONDS PROGRAM [ARGUMENT]...
//     PROGRAM in a console of its own that has no window (CREATE_NO_WINDOW),
//     or with no console and no standard handles (DETACHED_PROCESS).
//   launcher hold|hold-deletable SECONDS FILE PROGRAM [ARGUMENT]...
//     PROGRAM while this launcher holds FILE open for reading and writing,
//     sharing nothing (or, hold-deletable, only deletion), as an editor or
//     an image viewer holds a file.
//   launcher interrupt SECONDS COUNT PROGRAM [ARGUMENT]...
//     PROGRAM COUNT times in this launcher's console, each given Ctrl+C
//     after a random time of at most SECONDS (and again, where it goes on);
//     prints each run's status, and ends with 0 once every run has ended.
// The launcher ends with PROGRAM's status, or, where it is still running
// after SECONDS (after Ctrl+C: a minute), ends it and says so: status 124.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <random>
#include <string>

namespace {

// An argument as the C runtime's rules read it back.
void append_quoted(std::wstring& line, const wchar_t* argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t* at = argument; *at != L'\0'; ++at) {
        if (*at == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(*at == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += *at;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fputs("usage: launcher MODE SECONDS [FILE] PROGRAM [ARGUMENT]...\n", stderr);
        return 2;
    }
    const std::wstring mode = argv[1];
    const double seconds = std::wcstod(argv[2], nullptr);
    const bool hold = mode == L"hold" || mode == L"hold-deletable";
    const bool interrupt = mode == L"interrupt";
    HANDLE held = INVALID_HANDLE_VALUE;
    if (hold) {
        held = CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE,
                           mode == L"hold" ? 0 : FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "launcher: cannot hold the file: error %lu\n", GetLastError());
            return 2;
        }
    }
    const int first = hold || interrupt ? 4 : 3;
    std::wstring line;
    for (int i = first; i < argc; ++i) {
        if (i > first) {
            line += L' ';
        }
        append_quoted(line, argv[i]);
    }
    DWORD flags = 0;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    BOOL inherit = FALSE;
    if (mode == L"no-window") {
        flags = CREATE_NO_WINDOW;
    } else if (mode == L"detached") {
        flags = DETACHED_PROCESS;
        // No standard handles at all, as a service or a GUI program starts it.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
        inherit = TRUE;
    } else if (!interrupt && !hold) {
        std::fputs("launcher: unknown mode\n", stderr);
        return 2;
    }
    if (interrupt) {
        // The launcher goes on after each Ctrl+C: a handler of its own, as
        // ignoring Ctrl+C would be inherited by the program.
        SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<DWORD> delay(0, static_cast<DWORD>(seconds * 1000));
        for (long run = std::wcstol(argv[3], nullptr, 10); run > 0; --run) {
            PROCESS_INFORMATION process{};
            if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process) == 0) {
                std::fprintf(stderr, "launcher: cannot start: error %lu\n", GetLastError());
                return 2;
            }
            CloseHandle(process.hThread);
            if (WaitForSingleObject(process.hProcess, delay(random)) == WAIT_TIMEOUT) {
                GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            }
            // Under Wine a Ctrl+C given as a program starts is now and then
            // lost: pressed again, as a user would, every 5 s for a minute.
            for (int again = 0;
                 again < 12 && WaitForSingleObject(process.hProcess, 5000) == WAIT_TIMEOUT;
                 ++again) {
                std::printf("Ctrl+C again\n");
                GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            }
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.hProcess, 124);
                std::fputs("launcher: still running a minute after Ctrl+C\n", stderr);
                return 124;
            }
            DWORD status = 0;
            GetExitCodeProcess(process.hProcess, &status);
            std::printf("status %lu\n", status);
            CloseHandle(process.hProcess);
        }
        return 0;
    }
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                       &startup, &process) == 0) {
        std::fprintf(stderr, "launcher: cannot start: error %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);
    DWORD status = 0;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds * 1000)) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 124);
        std::fprintf(stderr, "launcher: still running after %g s\n", seconds);
        return 124;
    }
    GetExitCodeProcess(process.hProcess, &status);
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
    }
    return static_cast<int>(status);
}
