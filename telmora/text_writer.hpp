// The text output of telmora: per row a line break, then pixels 1 to 249 as
// unsigned decimal numbers, each followed by a tab.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "output_format.hpp"

// "\n" and up to 249 times "255\t".
inline constexpr std::size_t text_row_capacity = 1 + (row_width - 1) * 4;

// Formats one row into `buffer`; returns the bytes used.
std::span<const char> format_text_row(const pixel_row& pixels,
                                      std::array<char, text_row_capacity>& buffer);

extern const output_format telmora_format;
