// A Windows command line split into its arguments, as the programs read it
// there. Plain text in and out, so that it runs and is tested on every
// platform; the characters that split it are ASCII, so UTF-8 splits the
// same as the UTF-16 Windows gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The arguments of `command_line`, the program's name first, by the rules
// of the C runtime: spaces and tabs separate arguments outside quotes; a
// quote starts or ends a quoted part, and "" inside one is a quote; 2N
// backslashes before a quote are N backslashes, 2N+1 are N and a quote;
// other backslashes are themselves. The program's name has no escapes.
//
// One difference, for the folders that Explorer, tab completion and users
// write as "C:\scans\" (which those rules read as an embedded quote and the
// rest of the line): inside quotes, an odd number of backslashes before a
// quote that ends the command line or is followed by a space or tab are
// themselves, and the quote ends the quoted part.
std::vector<std::string> split_windows_command_line(std::string_view command_line);
