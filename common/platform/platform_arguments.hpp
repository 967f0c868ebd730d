// The command line's arguments as the program reads them.
#pragma once

// The arguments as UTF-8, whatever the platform gave main.
void platform_arguments(int& argc, char**& argv);
