// What the POSIX platform's files share among themselves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "platform_types.hpp"

// The program never changes its current folder: no_folder is the one it
// started in, and the paths it was given keep their meaning.
inline int descriptor_of(const folder_handle& folder) {
    return folder.descriptor < 0 ? AT_FDCWD : folder.descriptor;
}

// openat, and every open of the program: tried again once the limit of
// open files is raised as far as the system lets us.
int open_at(int folder, const char* name, int flags, mode_t mode = 0);

file_time time_of(const timespec& time);
