// The console menu: "1" converts the current folder, "9" exits, and every
// outcome is one message on standard output, in the words users know.
#pragma once

#include "convert.hpp"

// One conversion run in the current folder, reported on standard output.
void convert(const output_format& format);

// The menu loop: "1" converts, "9" (or the end of standard input) exits.
// Returns the exit status.
int run_menu(const output_format& format);
