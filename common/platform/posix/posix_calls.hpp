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

// Raises the soft limit of open files as far as the system lets us; true
// when the limit is its highest now.
bool more_open_files();

// openat, and every open of the program: tried again once the limit of
// open files is raised as far as the system lets us.
int open_at(int folder, const char* name, int flags, mode_t mode = 0);

// A new descriptor of the same open file, closed on exec; tried again as
// open_at tries. -1 with errno on a failure.
int duplicate_descriptor(int descriptor);

file_time time_of(const timespec& time);

// Who the process is, and its umask: asked once, the first time.
struct known_process {
    mode_t mask;
    uid_t user;
    gid_t group;
};
const known_process& process_facts();
