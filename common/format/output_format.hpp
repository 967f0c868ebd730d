// An output format: what one program writes, as steps over a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "scan_input.hpp"

// Where the output steps put their bytes: a buffer the driver owns, larger
// than any output, so that a file's whole content is known before any of it
// is written.
struct output_sink {
    std::span<unsigned char> buffer;
    std::size_t used = 0;
    int error = 0;  // set when the buffer was too small; nothing is added after it
};

// Room for `size` more bytes; null when the buffer has no more. The caller
// fills some of it and adds what it used to `used`.
unsigned char* no_room(output_sink& sink);
inline unsigned char* room(output_sink& sink, std::size_t size) {
    if (sink.error == 0 && sink.used + size <= sink.buffer.size()) {  // every row of every file
        return sink.buffer.data() + sink.used;
    }
    return no_room(sink);
}
bool put(output_sink& sink, std::span<const unsigned char> bytes);

// What the complete output of some rows holds at its two ends, as it lies
// on disk: an update reads the same bytes back (a read or two of a few
// hundred bytes) to tell the program's own output from a zero-filled or
// foreign file of the same size. The middle is never read: a block zeroed
// there passes.
inline constexpr std::size_t output_end_capacity = 1024;
struct output_ends {
    std::array<unsigned char, output_end_capacity> head;
    std::array<unsigned char, output_end_capacity> tail;
    std::size_t head_size = 0;  // of the bytes at the start
    std::size_t tail_size = 0;  // of the bytes before the end
};

// What one program writes: its texts, its output file and the three steps
// that write an output file. Each step reports whether its bytes went
// through; the front ends do all the printing.
struct output_format {
    std::string_view name;               // of the program, in its command-line messages
    std::string_view output_kind;        // what an output is, for the help text
    std::string_view menu_line;          // second line of the menu
    const char* name_format;             // output file name from N, printf-style
    const char* open_mode;               // fopen-style mode of the output file
    std::string_view start_message;      // printed before N
    std::string_view too_large_message;  // printed before an unacceptable row count
    std::string_view scan_info_echo;     // printed once "scaninfo.dat" is open
    // The row step writes each pixel row as it is; the driver then decodes the
    // rows straight into the output.
    bool writes_pixel_rows;
    bool (*head)(output_sink& out, std::uint32_t rows);
    bool (*row)(output_sink& out, const pixel_row& pixels);
    bool (*tail)(output_sink& out, std::uint32_t rows);
    // Whether a file of `size` bytes is the complete output of `rows` rows:
    // an update converts again what is not. Where the size depends on the
    // pixels (`size_needs_rows`), the scan file's rows are read whole first.
    bool (*complete_size)(std::int64_t size, std::span<const scan_row> rows);
    bool size_needs_rows;
    // Fills `ends` with what the complete output of `rows` (as complete_size
    // was given them, and found complete) holds at its start and its end.
    void (*complete_ends)(std::span<const scan_row> rows, output_ends& ends);
};

// For formats with nothing to write before or after the rows.
bool write_nothing(output_sink& out, std::uint32_t rows);
