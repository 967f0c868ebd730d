// The command line for scripts: "PROGRAM [OPTION]... FOLDER...", errors as
// "PROGRAM: PATH: what happened" on standard error, and an exit status that
// tells: 0 all converted, 1 a folder failed, 2 a usage error.
#pragma once

#include "convert.hpp"

inline constexpr int exit_converted = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

int run_command_line(const output_format& format, int argc, char** argv);

// A converter's main: the menu without arguments, the command line with them.
int converter_main(const output_format& format, int argc, char** argv);
