// The plain text row step the benchmark measures telmora against: one
// formatted write per value, its result checked once per row.
#pragma once

#include <cstdio>

#include "scan_input.hpp"

inline bool write_row_printf(std::FILE* out, const pixel_row& pixels) {
    std::fputc('\n', out);
    for (std::size_t x = 1; x < pixels.size(); ++x) {
        std::fprintf(out, "%d\t", pixels[x]);
    }
    return std::ferror(out) == 0;
}
