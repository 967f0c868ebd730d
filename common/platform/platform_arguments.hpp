// The command line's arguments as the program reads them.
#pragma once

#include <string>

// The arguments as UTF-8, whatever the platform gave main.
void platform_arguments(int& argc, char**& argv);
// The full path of the running program's file, as UTF-8, where the system
// tells it (Windows); false elsewhere.
bool program_file(std::string& path);
