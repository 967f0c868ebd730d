// The command line for scripts: "PROGRAM [OPTION]... FOLDER...", errors as
// "PROGRAM: PATH: what happened" on standard error, and an exit status that
// tells: 0 all converted, 1 a folder failed, 2 a usage error.
#pragma once

#include "convert.hpp"
#include "exit_status.hpp"

int run_command_line(const output_format& format, int argc, char** argv);

// A converter's main: the menu without arguments, the command line with them.
int converter_main(const output_format& format, int argc, char** argv);
