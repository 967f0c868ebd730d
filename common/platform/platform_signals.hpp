// The signals that end a run (on Windows the console's Ctrl+C, Ctrl+Break
// and closing), caught so that the program's temporary files go with it.
#pragma once

// What a handler does before the program ends: async-signal-safe (on
// Windows it runs on a thread of its own while the program goes on).
using ending_cleanup = void (*)();

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows Ctrl+C,
// Ctrl+Break and closing the console) call `cleanup` before the program
// ends by them, and a file size limit fails a write instead of killing the
// program. With `ask_first`, SIGINT, SIGTERM and SIGHUP (Ctrl+C and
// Ctrl+Break) only ask the run to end (end_asked), which it does between
// files; one that does not get there within a second, or is asked twice,
// ends as without it. A signal ignored as the program starts stays ignored.
void catch_ending_signals(bool ask_first, ending_cleanup cleanup);
// The signal that asked the run to end, or 0.
int end_asked();
// Ends the program as `signal` ends it (on Windows with status 130).
[[noreturn]] void end_by_signal(int signal);
