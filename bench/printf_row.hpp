// The plain text row step the benchmark measures telmora against: one
// formatted write per value.
#pragma once

#include <cstdio>

#include "output_format.hpp"

inline bool write_row_printf(output_sink& out, const pixel_row& pixels) {
    // "\n" and at most 249 times "255\t", and the NUL of the last snprintf.
    unsigned char* const start = room(out, 1 + (row_width - 1) * 4 + 1);
    if (start == nullptr) {
        return false;
    }
    auto* at = reinterpret_cast<char*>(start);
    *at++ = '\n';
    for (std::size_t x = 1; x < pixels.size(); ++x) {
        at += std::snprintf(at, 5, "%d\t", pixels[x]);
    }
    out.used += static_cast<std::size_t>(at - reinterpret_cast<char*>(start));
    return true;
}
