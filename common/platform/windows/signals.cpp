// The console's ways of ending a run, on Windows: Ctrl+C, Ctrl+Break, the
// window closed, logoff and shutdown.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform_signals.hpp"
#include "wide_paths.hpp"

namespace {

// What the program removes as it ends: set once, before the handler is.
ending_cleanup cleanup_at_end = nullptr;

// Removes the temporary outputs, then ends the program as Ctrl+C ends it
// (status 130), however the console asked it to end (Ctrl+C, Ctrl+Break,
// the window closed, logoff, shutdown).
BOOL WINAPI remove_temporary_and_end(DWORD) {
    hold_making_exclusive();  // for good: no temporary file is made after this
    cleanup_at_end();         // open or not, each goes once its last handle closes
    // Not ExitProcess: from this thread it would wait for locks of the C
    // runtime that the program's own thread may hold, for ever.
    TerminateProcess(GetCurrentProcess(), 130);
    return TRUE;
}

// Ctrl+C or Ctrl+Break that asked the run to end (catch_ending_signals), read by
// the program's thread between files.
std::atomic<int> asked_to_end = 0;

// Ctrl+C and Ctrl+Break only ask, once: the run ends between files, on its
// own thread; held up in a system call, it is ended here a second later.
// Closing the console, logoff and shutdown end it at once.
BOOL WINAPI ask_to_end(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && asked_to_end == 0) {
        asked_to_end = SIGINT;
        Sleep(1000);
    }
    return remove_temporary_and_end(event);
}

}  // namespace

void catch_ending_signals(bool ask_first, ending_cleanup cleanup) {
    cleanup_at_end = cleanup;
    SetConsoleCtrlHandler(ask_first ? ask_to_end : remove_temporary_and_end, TRUE);
}

int end_asked() { return asked_to_end.load(std::memory_order_relaxed); }

void end_by_signal(int) {
    TerminateProcess(GetCurrentProcess(), 130);  // as the console's handler ends it
    ExitProcess(130);
}
