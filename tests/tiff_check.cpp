/*
 * Opens a TIFF through libtiff and compares its tags and pixels with what a test expects, or only
 * tells whether it opens. Both checks install the same handler, which collects libtiff's messages
 * in one shared list instead of letting them print. Each check empties that list first, so
 * messages from an earlier file don't count against the next.
 */
#include "tiff_check.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace test {

namespace {

std::vector<std::string> libtiff_messages;

// Text past 511 characters is cut. A null module becomes an empty prefix.
void record(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    libtiff_messages.push_back(std::string(module != nullptr ? module : "") + ": " + text);
}

}  // namespace

void check_tiff_with_libtiff(const fs::path& path, const bytes& expected, std::uint32_t rows) {
    libtiff_messages.clear();
    TIFFSetWarningHandler(record);
    TIFFSetErrorHandler(record);
    TIFF* tiff = TIFFOpen(path.c_str(), "rc");  // c: the strip as stored, not chopped
    ASSERT_NE(tiff, nullptr);

    // TIFFGetField stores through untyped variadic pointers, so these widths must match each tag's
    // type. Photometric starts at 99 because the expected PHOTOMETRIC_MINISWHITE is itself 0.
    std::uint32_t width = 0, length = 0, rows_per_strip = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 99, compression = 0, unit = 0,
                  orientation = 0;
    float x_resolution = 0, y_resolution = 0;
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x_resolution));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution));
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
    EXPECT_EQ(width, 250u);
    EXPECT_EQ(length, rows);
    EXPECT_EQ(rows_per_strip, rows);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
    EXPECT_EQ(x_resolution, 10.0f);
    EXPECT_EQ(y_resolution, 10.0f);
    EXPECT_EQ(unit, RESUNIT_NONE);
    EXPECT_EQ(TIFFNumberOfStrips(tiff), 1u);

    bytes pixels;
    std::vector<char> line(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
    for (std::uint32_t y = 0; y < length; ++y) {
        ASSERT_EQ(TIFFReadScanline(tiff, line.data(), y, 0), 1) << "row " << y;
        pixels.append(line.begin(), line.end());
    }
    // Pixels start at offset 24 of the expected file: 30 rows compare bytes 24 to 7523. The size_t
    // keeps the product from wrapping at 32 bits.
    EXPECT_EQ(pixels, expected.substr(24, 250 * std::size_t{rows}));
    EXPECT_FALSE(TIFFReadDirectory(tiff));  // exactly one image
    TIFFClose(tiff);
    // Looked at last, so messages from reading and closing count too; front() is evaluated only
    // when the list isn't empty.
    EXPECT_TRUE(libtiff_messages.empty()) << libtiff_messages.front();
}

// Only a failed open counts as refusal; a file that opens with warnings gives false.
bool libtiff_refuses(const fs::path& path) {
    libtiff_messages.clear();
    TIFFSetWarningHandler(record);
    TIFFSetErrorHandler(record);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        return true;
    }
    TIFFClose(tiff);
    return false;
}

}  // namespace test
