// The names inputs have, and the console window decision.
#include <gtest/gtest.h>

#include <string>

#include "file_io.hpp"
#include "support.hpp"

namespace {

namespace fs = test::fs;

struct name_case {
    const char* name;
    bool input;  // a name that inputs have: never written through a link
};

// scaninfo.dat and N.bin for every decimal N, however large, in any letter
// case (a card's file system finds 1.bin as 1.BIN): a link from an output to
// any of them is refused.
TEST(InputNames, ScanInfoAndEveryNumberedScanFile) {
    const name_case cases[] = {{"scaninfo.dat", true},
                               {"0.bin", true},
                               {"65535.bin", true},
                               {"65536.bin", true},
                               {"99999999999999999999.bin", true},
                               {"01.bin", true},
                               {"SCANINFO.DAT", true},
                               {"ScanInfo.Dat", true},
                               {"1.BIN", true},
                               {"0.Bin", true},
                               {"1.BIN~", false},
                               {"scaninfo.da", false},
                               {"scaninfo.datx", false},
                               {"0.tif", false},
                               {".bin", false},
                               {"bin", false},
                               {"-1.bin", false},
                               {"1.bin~", false},
                               {"1.binx", false},
                               {"a1.bin", false},
                               {"scaninfo.dat.tmp", false},
                               {"", false}};
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_input_name(c.name), c.input);
    }
}

// A console window that closes with the program (a folder dropped onto it,
// a start from Explorer) is one that no other process shares and that is
// shown, and only then does the program wait for Enter: never when standard
// input or output is redirected, never in cmd, PowerShell or a script's
// console, never in a console with no window (a scheduled task, a launcher
// with CREATE_NO_WINDOW) or none at all (DETACHED_PROCESS, a service).
TEST(ConsoleWindow, OursAloneOnlyWhenShownAndNoOneElseSharesIt) {
    const struct {
        unsigned processes;
        bool input_console, output_console, shown;
        bool ours;
    } cases[] = {
        {1, true, true, true, true},      // Explorer start or a drop
        {2, true, true, true, false},     // cmd or PowerShell is attached too
        {3, true, true, true, false},     // a script's interpreter and its shell
        {1, false, true, true, false},    // standard input redirected (a file, NUL, a pipe)
        {1, true, false, true, false},    // standard output redirected
        {1, true, true, false, false},    // a console with no window, or a hidden one
        {0, false, false, false, false},  // no console at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_window_is_ours({c.processes, c.input_console, c.output_console, c.shown}),
                  c.ours)
            << c.processes << " " << c.input_console << " " << c.output_console << " " << c.shown;
    }
}

}  // namespace
