// The Windows command line as the programs split it: the C runtime's rules,
// and folders written as "C:\scans\" read as the folder they name.
#include "windows_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct command_line_case {
    const char* line;
    std::vector<std::string> arguments;  // the program's name first
};

TEST(WindowsCommandLine, SplitsAsWindowsUsersMeanIt) {
    const command_line_case cases[] = {
        // Folders ending in a backslash, quoted as Explorer and tab completion write them.
        {R"(norvane "C:\a\" "C:\b\")", {"norvane", R"(C:\a\)", R"(C:\b\)"}},
        {R"(norvane -o "C:\out\" C:\in)", {"norvane", "-o", R"(C:\out\)", R"(C:\in)"}},
        {R"(norvane "C:\scans\day 2\")", {"norvane", R"(C:\scans\day 2\)"}},
        {"norvane \"C:\\scans\\day 2\\\"\t-v", {"norvane", R"(C:\scans\day 2\)", "-v"}},
        {R"(norvane -r "C:\")", {"norvane", "-r", R"(C:\)"}},
        {R"(norvane --output-dir="D:\my tables\" E:\scans)",
         {"norvane", R"(--output-dir=D:\my tables\)", R"(E:\scans)"}},
        {R"(norvane -o"D:\out\" x)", {"norvane", R"(-oD:\out\)", "x"}},
        {R"(norvane "\\server\share\scans\")", {"norvane", R"(\\server\share\scans\)"}},
        {"norvane \"D:\\\xE6\xB8\xAC\xE5\xAE\x9A\\\"",
         {"norvane", "D:\\\xE6\xB8\xAC\xE5\xAE\x9A\\"}},
        {R"(norvane "C:\a\\\" b)", {"norvane", R"(C:\a\\\)", "b"}},
        // Quoted by the rules, as programs that start others write it: the
        // same folder.
        {R"(norvane "C:\a\\" b)", {"norvane", R"(C:\a\)", "b"}},
        {R"(norvane "C:\my scans\\")", {"norvane", R"(C:\my scans\)"}},
        // Elsewhere \" is a quote within the argument.
        {R"(norvane "a\"b")", {"norvane", R"(a"b)"}},
        {R"(norvane "a\"")", {"norvane", R"(a")"}},
        {R"(norvane a\"b)", {"norvane", R"(a"b)"}},
        {R"(norvane a\" b)", {"norvane", R"(a")", "b"}},
        // The C runtime's rules.
        {R"(norvane C:\a\ C:\b\)", {"norvane", R"(C:\a\)", R"(C:\b\)"}},
        {R"(norvane "a b c" d e)", {"norvane", "a b c", "d", "e"}},
        {R"(norvane "ab\"c" "\\" d)", {"norvane", R"(ab"c)", R"(\)", "d"}},
        {R"(norvane a\\\b d"e f"g h)", {"norvane", R"(a\\\b)", "de fg", "h"}},
        {R"(norvane a\\\"b c d)", {"norvane", R"(a\"b)", "c", "d"}},
        {R"(norvane a\\\\"b c" d e)", {"norvane", R"(a\\b c)", "d", "e"}},
        {R"(norvane a"b"" c d)", {"norvane", R"(ab" c d)"}},
        {R"(norvane "" x)", {"norvane", "", "x"}},
        {R"(norvane "unfinished)", {"norvane", "unfinished"}},
        {"norvane  \t ", {"norvane"}},
        {"norvane", {"norvane"}},
        // The program's name: quotes dropped, backslashes as they are.
        {R"("C:\Program Files\norvane.exe" -v)", {R"(C:\Program Files\norvane.exe)", "-v"}},
        {R"("C:\tools\"norvane.exe x)", {R"(C:\tools\norvane.exe)", "x"}},
    };
    for (const command_line_case& c : cases) {
        EXPECT_EQ(split_windows_command_line(c.line), c.arguments) << c.line;
    }
}

}  // namespace
