/*
 * Builds the exact bytes a converted scan should leave on disk, as a TIFF or as tab-separated
 * text, from pixel rows such as pixels_of_record returns. The TIFF is written front to back,
 * header, two resolution values, strip, then directory, so its offsets are sums of the sizes
 * before them.
 */
#include "oracle.hpp"

#include <cstdio>

namespace test {

std::vector<unsigned char> pixels_of_record(const unsigned char* record) {
    const unsigned z_elev = record[0] * 256u + record[1];
    std::vector<unsigned char> pixels(250, 0);
    for (unsigned k = 13; k <= 119; ++k) {
        pixels.at(z_elev + k) = record[2 * k + 1];
    }
    return pixels;
}

namespace {

void le16(bytes& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(bytes& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

}  // namespace

bytes tiff_file(std::uint32_t rows, const pixel_rows& written, bool complete) {
    bytes out = "II";
    le16(out, 42);
    // Counts the declared rows, not those written: with 30 rows it is 24 + 7500 = 7524, even in a
    // file cut short before that point.
    le32(out, 24 + 250 * rows);    // directory after the strip
    for (int i = 0; i < 2; ++i) {  // XResolution, YResolution: 10/1
        le32(out, 10);
        le32(out, 1);
    }
    for (const auto& row : written) {
        out.append(row.begin(), row.end());
    }
    if (!complete) {
        return out;
    }
    struct entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    // Values go out as 32 bits; little-endian order puts a type 3 value in the first two bytes,
    // where readers look.
    const entry entries[] = {
        {254, 4, 0},    {256, 4, 250},        {257, 4, rows}, {258, 3, 8},  {259, 3, 1},
        {262, 3, 0},    {270, 2, 0},          {273, 4, 24},   {274, 3, 1},  {277, 3, 1},
        {278, 4, rows}, {279, 4, 250 * rows}, {282, 5, 8},    {283, 5, 16}, {296, 3, 1},
    };
    le16(out, 15);
    for (const entry& e : entries) {
        le16(out, e.tag);
        le16(out, e.type);
        le32(out, 1);
        le32(out, e.value);
    }
    le32(out, 0);
    return out;
}

bytes text_file(std::uint32_t, const pixel_rows& written, bool) {
    bytes out;
    for (const auto& row : written) {
        out += '\n';
        // Column 0 is left out, so a 250-pixel row gives 249 values.
        for (std::size_t x = 1; x < row.size(); ++x) {
            char value[8];
            std::snprintf(value, sizeof value, "%d\t", row[x]);
            out += value;
        }
    }
    return out;
}

}  // namespace test
