// The names of a folder's inputs and outputs, and how the run makes and
// reads them.
#pragma once

#include <span>
#include <string_view>

// The names of a folder's inputs.
inline constexpr const char* scan_info_name = "scaninfo.dat";
inline constexpr const char* scan_name_format = "%d.bin";

// NAME_FORMAT % N, for a format of "%d" and a fixed ending ("%d.bin"),
// without printf's cost, as a NUL-ended text; false when it does not fit.
bool numbered_name(std::span<char> name, const char* name_format, int n);
// Whether `name` is scaninfo.dat, in any letter case where `any_case`.
bool is_scan_info_name(std::string_view name, bool any_case);
// N of a file's name as `name_format` ("%d.bin") makes it from N, as the run
// names its files (decimal, no leading zero; the ending in any case where
// names ignore case).
bool file_number(std::string_view name, const char* name_format, bool any_case, int& n);
// True for scaninfo.dat and every name N.bin, N any decimal number, in any
// letter case: the names inputs have, or are found by where names ignore case.
bool is_input_name(const char* name);
