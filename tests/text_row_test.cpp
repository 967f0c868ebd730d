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
