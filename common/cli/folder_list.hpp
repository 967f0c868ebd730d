// The folders a --files-from list names, as the editors and shells that
// write lists save them: UTF-8 with or without a byte-order mark, UTF-16
// with one (Notepad's "Unicode", Windows PowerShell's `>`), lines ended by
// "\n" or "\r\n", and on Windows lines in double quotes as Explorer's "Copy
// as path" gives them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "options.hpp"

struct reporter;

// Decodes the list's bytes in place into NUL-ended names (separated by a
// newline, or with `null_separated` by NUL) and adds where each non-empty
// one starts to `starts`. 0, or the number (from 1) of the first line that
// is no text in the list's encoding.
std::size_t decode_folder_list(std::string& list, bool null_separated,
                               std::vector<std::size_t>& starts);

// Reads the folders FILE names into `list`, and adds them to `paths`: 0, or
// the exit status of the failure it said (exit_usage for NUL bytes in a list
// of lines, which --null reads). `identity`: which file the list is.
int read_folder_list(reporter& reports, const options& given, std::string& list,
                     std::vector<const char*>& paths, file_identity& identity);
