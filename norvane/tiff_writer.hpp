// The TIFF output of norvane: a little-endian TIFF with one uncompressed 8-bit
// greyscale strip, streamed row by row, its directory after the strip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "output_format.hpp"

// Header (8 bytes), then the XResolution and YResolution values (8 each).
inline constexpr std::size_t tiff_head_size = 24;
inline constexpr std::size_t tiff_entry_count = 15;
// Entry count (2), 15 entries of 12 bytes, next-directory offset (4).
inline constexpr std::size_t tiff_tail_size = 2 + 12 * tiff_entry_count + 4;

constexpr std::uint64_t tiff_file_size(std::uint32_t rows) {
    return tiff_head_size + std::uint64_t{row_width} * rows + tiff_tail_size;
}

std::array<unsigned char, tiff_head_size> tiff_head(std::uint32_t rows);
std::array<unsigned char, tiff_tail_size> tiff_tail(std::uint32_t rows);

extern const output_format norvane_format;
