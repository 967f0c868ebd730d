// The text row against the printf formatting it replaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "text_writer.hpp"

namespace {

std::string printf_row(const pixel_row& pixels) {
    std::string text = "\n";
    for (std::size_t x = 1; x < pixels.size(); ++x) {
        char value[8];
        const int size = std::snprintf(value, sizeof value, "%d\t", pixels[x]);
        text.append(value, static_cast<std::size_t>(size));
    }
    return text;
}

std::string formatted(const pixel_row& pixels) {
    std::array<char, text_row_capacity> buffer;
    const auto text = format_text_row(pixels, buffer);
    return {text.data(), text.size()};
}

TEST(TextRow, MatchesPrintfForEveryByteValue) {
    for (unsigned value = 0; value < 256; ++value) {
        pixel_row pixels;
        pixels.fill(static_cast<unsigned char>(value));
        pixels[0] = 0;
        ASSERT_EQ(formatted(pixels), printf_row(pixels)) << value;
    }
    pixel_row ramp{};
    for (std::size_t x = 0; x < ramp.size(); ++x) {
        ramp[x] = static_cast<unsigned char>(x * 7 + 3);
    }
    EXPECT_EQ(formatted(ramp), printf_row(ramp));
}

// Decoded rows: the blank runs left and right of the samples at their
// shortest (z_elev 0: 12 and 130 blank values) and longest (z_elev 130: 142
// and none), and offsets that cut the runs of eight anywhere, with samples
// that are themselves 0 here and there.
TEST(TextRow, MatchesPrintfForDecodedRows) {
    for (const unsigned z_elev : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 65u, 122u, 129u, 130u}) {
        for (const unsigned pattern : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::to_string(z_elev) + " pattern " + std::to_string(pattern));
            scan_row record{};
            record[0] = big_endian_word(static_cast<std::uint16_t>(z_elev));
            for (std::size_t k = 1; k <= sample_count; ++k) {
                const unsigned value = pattern == 0   ? 255
                                       : pattern == 1 ? (k % 9 == 0 ? 0 : k * 37 % 256)
                                                      : (k < 60 ? 0 : 7);
                record[k] = big_endian_word(static_cast<std::uint16_t>(0xAB00 | value));
            }
            pixel_row pixels;
            ASSERT_FALSE(decode_scan_row(record, pixels));
            EXPECT_EQ(formatted(pixels), printf_row(pixels));
        }
    }
}

TEST(TextRow, LongestRowFillsTheBufferExactly) {
    pixel_row pixels;
    pixels.fill(255);
    EXPECT_EQ(formatted(pixels).size(), text_row_capacity);
}

TEST(TextRow, PixelZeroIsNotWritten) {
    pixel_row pixels{};
    pixels[0] = 99;
    EXPECT_EQ(formatted(pixels).substr(0, 5), "\n0\t0\t");
}

}  // namespace
