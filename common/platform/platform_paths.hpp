// Paths as the host spells them: its separators, drives, and the names only
// its verbatim form reaches. Plain text, the same code on every host.
#pragma once

#include <string>
#include <string_view>

#include "platform_types.hpp"

// What ends a folder's name in a path: '/' everywhere, and '\\' on Windows too.
constexpr bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}
// What the program puts between a folder and a name it joins.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif
// A drive alone, "C:": a name joined to it is in that drive's current folder.
bool is_drive(const char* folder);
// "folder/name", or "name" for the current folder ""; false when it is too long.
bool join_path(path_text& path, const char* folder, const char* name);
// The same, of any length: for what is shown (messages, -v lines, the log).
std::string joined_path(std::string_view folder, std::string_view name);
// Whether a link's target leads from the root (or a drive), not from the
// folder the link is in.
bool is_absolute_path(const char* path);

// The name a path ends in: after its last separator (on Windows, or its drive).
std::string_view name_in_path(const char* path);
// Whether `path` names the null device: /dev/null; on Windows NUL or
// \\.\NUL, in any case.
bool names_null_device(std::string_view path);

// On Windows, a name that the usual path rules would change or read as a
// device, which only the \\?\ form reaches and which Explorer and cmd
// cannot open: one that ends in a dot or a space ("x.", "sp "), or a
// device's name (aux, con, nul, prn, com1 to com9, lpt1 to lpt9, with or
// without an extension). Cards and other systems make such folders.
// Elsewhere none.
bool is_verbatim_only_name(std::string_view name);
