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
//   launcher watch SECONDS FOLDER MILLISECONDS PROGRAM [ARGUMENT]...
//     PROGRAM while this launcher, as a virus scanner or an indexer does,
//     opens each new file of FOLDER (a name with a creation time not seen
//     before) as soon as it can, for reading and sharing only reading, and
//     holds it MILLISECONDS.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// What the watching thread is given, and told to stop by.
struct watch {
    std::wstring pattern;  // FOLDER\*
    DWORD hold_ms = 0;
    HANDLE ready = nullptr;  // set once the files there before are known
    volatile LONG stop = 0;
};

DWORD WINAPI watch_folder(void* context) {
    watch& what = *static_cast<watch*>(context);
    std::set<std::pair<std::wstring, ULONGLONG>> seen;
    std::vector<std::pair<HANDLE, ULONGLONG>> held;  // and when each is let go
    const auto created = [](const WIN32_FIND_DATAW& entry) {
        return static_cast<ULONGLONG>(entry.ftCreationTime.dwHighDateTime) << 32 |
               entry.ftCreationTime.dwLowDateTime;
    };
    // What is there before the program starts is not new.
    WIN32_FIND_DATAW entry{};
    HANDLE listing = FindFirstFileW(what.pattern.c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            seen.emplace(entry.cFileName, created(entry));
        } while (FindNextFileW(listing, &entry) != 0);
        FindClose(listing);
    }
    SetEvent(what.ready);
    const std::wstring folder = what.pattern.substr(0, what.pattern.size() - 1);
    while (InterlockedCompareExchange(&what.stop, 0, 0) == 0) {
        listing = FindFirstFileW(what.pattern.c_str(), &entry);
        if (listing != INVALID_HANDLE_VALUE) {
            do {
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                    seen.count({entry.cFileName, created(entry)}) != 0) {
                    continue;
                }
                // Refused while the program writes it: tried again at the next look.
                const HANDLE file =
                    CreateFileW((folder + entry.cFileName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
                if (file != INVALID_HANDLE_VALUE) {
                    seen.emplace(entry.cFileName, created(entry));
                    held.emplace_back(file, GetTickCount64() + what.hold_ms);
                } else if (GetLastError() != ERROR_SHARING_VIOLATION) {
                    seen.emplace(entry.cFileName, created(entry));  // gone
                }
            } while (FindNextFileW(listing, &entry) != 0);
            FindClose(listing);
        }
        const ULONGLONG now = GetTickCount64();
        for (std::size_t i = held.size(); i-- > 0;) {
            if (held[i].second <= now) {
                CloseHandle(held[i].first);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        Sleep(1);
    }
    for (const auto& file : held) {
        CloseHandle(file.first);
    }
    return 0;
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
    const bool watching = mode == L"watch";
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
    const int first = watching ? 5 : hold || interrupt ? 4 : 3;
    if (first >= argc) {
        std::fputs("launcher: no program\n", stderr);
        return 2;
    }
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
    } else if (!interrupt && !hold && !watching) {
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
            // Wine, loaded by other work, now and then refuses a start at once
            // (ERROR_INTERNAL_ERROR): tried again a few times before it counts.
            bool started = false;
            for (int attempt = 0; attempt < 5 && !started; ++attempt) {
                started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                         nullptr, &startup, &process) != 0;
                if (!started) {
                    Sleep(200);
                }
            }
            if (!started) {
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
    static watch watched;
    HANDLE watcher = nullptr;
    if (watching) {
        watched.pattern = std::wstring(argv[3]) + L"\\*";
        watched.hold_ms = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
        watched.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        watcher = CreateThread(nullptr, 0, watch_folder, &watched, 0, nullptr);
        WaitForSingleObject(watched.ready, INFINITE);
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
    if (watcher != nullptr) {
        InterlockedExchange(&watched.stop, 1);
        WaitForSingleObject(watcher, INFINITE);
    }
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
    }
    return static_cast<int>(status);
}
