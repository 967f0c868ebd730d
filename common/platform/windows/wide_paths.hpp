// What the Windows platform's files share among themselves: paths for the
// wide calls, the system's errors as errno, times, links, and the lock that
// keeps the console's handler and the making of temporary files apart.
// Every buffer is the caller's own: the console's handler runs on a thread
// of its own while the program goes on.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>

#include "platform_types.hpp"

// A path for the wide calls: the longest Windows takes, and its NUL.
using wide_text = std::array<wchar_t, 32768>;

// `path` for the wide calls: UTF-8 to UTF-16, '/' as '\\', and a long path,
// or one with a name only the \\?\ form reaches ("x.", "aux" found in a
// tree), absolute in that form. errno, or 0.
int to_wide(const char* path, wide_text& wide);
// The path of `name` in the folder `at`: `name` alone where it leads from a
// root or a drive. False when it is too long.
bool path_in(const folder_handle& at, const char* name, path_text& path);
// The same, as a path for the wide calls: errno, or 0.
int wide_path(const folder_handle& at, const char* name, wide_text& wide);
// UTF-16 from the system as UTF-8 for the program; false when it does not fit.
bool to_utf8(const wchar_t* wide, char* text, std::size_t size);
// The system's last error as errno, or a reason of platform_types.hpp.
int errno_of_last_error();
// A FILETIME (100 ns steps since 1601) as nanoseconds since 1970, and back.
file_time time_of(const FILETIME& time);
FILETIME filetime_of(file_time time);
HANDLE handle_of(io_handle file);
// A symbolic link, a junction or another link to elsewhere (a name
// surrogate): never followed.
bool is_link(const WIN32_FIND_DATAW& entry);

// Held while a temporary file is made or renamed, and for good once the
// console's handler (a thread of its own, while the program goes on)
// removes them: every file made is then in its list, none is made after,
// and no rename finds its file gone (which the program would report).
void hold_making_exclusive();
void release_making_exclusive();
void hold_making_shared();
void release_making_shared();
