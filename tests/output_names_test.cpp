// The listing of an output folder: which names are numbered outputs.
#include <gtest/gtest.h>

#include <string>

#include "file_io.hpp"
#include "support.hpp"

namespace {

namespace fs = test::fs;

struct name_case {
    const char* name;
    int n;  // -1: not a numbered output of "%d.tif"
};

TEST(OutputNames, OnlyNamesTheFormatPrints) {
    const name_case cases[] = {{"0.tif", 0},
                               {"7.tif", 7},
                               {"65535.tif", 65535},
                               {"65536.tif", -1},
                               {"01.tif", -1},
                               {"00.tif", -1},
                               {"1.tiff", -1},
                               {"1.tif~", -1},
                               {".1.tif", -1},
                               {"-1.tif", -1},
                               {"+1.tif", -1},
                               {"1.txt", -1},
                               {".tif", -1},
                               {"", -1},
                               {"tif", -1},
                               {"1 .tif", -1},
                               {"99999999999999999999.tif", -1},
                               {".0.tif.123.tmp", -1}};
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = -1;
        EXPECT_EQ(listed_number(c.name, "%d.tif", n), c.n >= 0);
        EXPECT_EQ(n, c.n);
    }
}

// What the listing finds is what is there: numbered outputs of this format
// only, and nothing known of a folder that cannot be read.
TEST(OutputNames, ListingOfAFolder) {
    test::temp_dir work;
    for (const char* name : {"0.txt", "2.txt", "65535.txt", "3.tif", "04.txt", "5.txt.tmp"}) {
        test::write_file(work / name, "x");
    }
    fs::create_directory(work / "7.txt");  // a directory of that name is there too
    numbered_names names;
    list_numbered_names(work.path().c_str(), "%d.txt", names);
    ASSERT_TRUE(names.known);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(may_exist(names, n), n == 0 || n == 2 || n == 7) << n;
    }
    EXPECT_TRUE(may_exist(names, 65535));
    EXPECT_TRUE(may_exist(names, listed_numbers));  // beyond the listing: looked up

    list_numbered_names((work / "missing").c_str(), "%d.txt", names);
    EXPECT_FALSE(names.known);
    EXPECT_TRUE(may_exist(names, 1));
}

// A console window that closes with the program (a folder dropped onto it,
// a start from Explorer) is one that no other process shares, and only then
// does the program wait for Enter: never when standard input or output is
// redirected, never in cmd, PowerShell or a script's console.
TEST(ConsoleWindow, OursAloneOnlyWhenNoOneElseSharesIt) {
    const struct {
        unsigned processes;
        bool input_console, output_console;
        bool ours;
    } cases[] = {
        {1, true, true, true},     // Explorer start or a drop
        {2, true, true, false},    // cmd or PowerShell is attached too
        {3, true, true, false},    // a script's interpreter and its shell
        {1, false, true, false},   // standard input redirected (a file, NUL, a pipe)
        {1, true, false, false},   // standard output redirected
        {0, false, false, false},  // no console at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_window_is_ours(c.processes, c.input_console, c.output_console), c.ours)
            << c.processes << " " << c.input_console << " " << c.output_console;
    }
}

}  // namespace
