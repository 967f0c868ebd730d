// The conversion driver shared by both programs: the console menu and the run
// over the numbered scan files. A program is only an output_format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "scan_input.hpp"

// What one program writes: its console texts, its output file and the three
// steps that write an output file. Each step reports whether its writes went
// through; the driver does all the printing.
struct output_format {
    std::string_view menu_line;          // second line of the menu
    const char* name_format;             // output file name from N, printf-style
    const char* open_mode;               // fopen mode of the output file
    std::string_view start_message;      // printed before N
    std::string_view too_large_message;  // printed before an unacceptable row count
    std::string_view scan_info_echo;     // printed once "scaninfo.dat" is open
    bool (*head)(std::FILE* out, std::uint32_t rows);
    bool (*row)(std::FILE* out, const pixel_row& pixels);
    bool (*tail)(std::FILE* out, std::uint32_t rows);
};

// For formats with nothing to write before or after the rows.
bool write_nothing(std::FILE* out, std::uint32_t rows);

// One conversion run in the current directory: 0.bin, 1.bin, ... until a scan
// file is missing or something fails. Every outcome is one message on stdout.
void convert(const output_format& format);

// Closes the current input and output, whichever is open; results ignored.
void file_close();

// The menu loop: "1" converts, "9" (or the end of standard input) exits.
// Returns the exit status.
int run_menu(const output_format& format);
