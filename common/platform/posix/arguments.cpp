// The command line's arguments on POSIX systems.
#include "platform_arguments.hpp"

void platform_arguments(int&, char**&) {}  // the bytes as given

bool program_file(std::string&) { return false; }  // the name it was started by serves
