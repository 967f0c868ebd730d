#include "tiff_writer.hpp"

#include <cstring>
#include <span>

namespace {

enum field_type : std::uint16_t { ascii = 2, short_ = 3, long_ = 4, rational = 5 };

struct tiff_entry {
    std::uint16_t tag;
    field_type type;
    std::uint32_t value;  // a SHORT sits in the first two bytes, the rest 0
};

constexpr std::uint32_t strip_offset = tiff_head_size;
constexpr std::uint32_t x_resolution_offset = 8;
constexpr std::uint32_t y_resolution_offset = 16;
// Resolution 10/1 without a unit: only the aspect ratio matters, and TIFF
// requires a non-zero denominator.
constexpr std::uint32_t resolution_numerator = 10;
constexpr std::uint32_t resolution_denominator = 1;

constexpr void put_le16(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}
constexpr void put_le32(unsigned char* at, std::uint32_t value) {
    put_le16(at, value & 0xFFFFu);
    put_le16(at + 2, value >> 16);
}

bool write_head(output_sink& out, std::uint32_t rows) { return put(out, tiff_head(rows)); }

bool write_row(output_sink& out, const pixel_row& pixels) {
    unsigned char* at = room(out, pixels.size());
    if (at == nullptr) {
        return false;
    }
    if (at != pixels.data()) {  // not decoded in place
        std::memcpy(at, pixels.data(), pixels.size());
    }
    out.used += pixels.size();
    return true;
}

bool write_tail(output_sink& out, std::uint32_t rows) { return put(out, tiff_tail(rows)); }

}  // namespace

std::array<unsigned char, tiff_head_size> tiff_head(std::uint32_t rows) {
    std::array<unsigned char, tiff_head_size> head{};
    head[0] = 'I';  // little-endian
    head[1] = 'I';
    put_le16(&head[2], 42);
    put_le32(&head[4], static_cast<std::uint32_t>(strip_offset + row_width * rows));  // directory
    put_le32(&head[x_resolution_offset], resolution_numerator);
    put_le32(&head[x_resolution_offset + 4], resolution_denominator);
    put_le32(&head[y_resolution_offset], resolution_numerator);
    put_le32(&head[y_resolution_offset + 4], resolution_denominator);
    return head;
}

std::array<unsigned char, tiff_tail_size> tiff_tail(std::uint32_t rows) {
    const auto strip_bytes = static_cast<std::uint32_t>(row_width * rows);
    // In ascending tag order, as TIFF requires; every count is 1.
    const std::array<tiff_entry, tiff_entry_count> entries{{
        {254, long_, 0},                       // NewSubfileType
        {256, long_, row_width},               // ImageWidth
        {257, long_, rows},                    // ImageLength
        {258, short_, 8},                      // BitsPerSample
        {259, short_, 1},                      // Compression: none
        {262, short_, 0},                      // PhotometricInterpretation: WhiteIsZero
        {270, ascii, 0},                       // ImageDescription: the empty string
        {273, long_, strip_offset},            // StripOffsets
        {274, short_, 1},                      // Orientation: first row at the top
        {277, short_, 1},                      // SamplesPerPixel
        {278, long_, rows},                    // RowsPerStrip: one strip
        {279, long_, strip_bytes},             // StripByteCounts
        {282, rational, x_resolution_offset},  // XResolution
        {283, rational, y_resolution_offset},  // YResolution
        {296, short_, 1},                      // ResolutionUnit: none
    }};
    std::array<unsigned char, tiff_tail_size> tail{};
    put_le16(&tail[0], tiff_entry_count);
    unsigned char* at = &tail[2];
    for (const tiff_entry& entry : entries) {
        put_le16(at, entry.tag);
        put_le16(at + 2, entry.type);
        put_le32(at + 4, 1);
        put_le32(at + 8, entry.value);  // little-endian: a SHORT lands in the first two bytes
        at += 12;
    }
    put_le32(at, 0);  // no further directory
    return tail;
}

namespace {

// A complete image has exactly the size its row count gives.
bool complete_tiff_size(std::int64_t size, std::span<const scan_row> rows) {
    return static_cast<std::uint64_t>(size) ==
           tiff_file_size(static_cast<std::uint32_t>(rows.size()));
}

// An image's header and its directory after the strip are fixed by its row
// count: all of it but the pixels.
void complete_tiff_ends(std::span<const scan_row> rows, output_ends& ends) {
    const auto count = static_cast<std::uint32_t>(rows.size());
    const auto head = tiff_head(count);
    const auto tail = tiff_tail(count);
    std::memcpy(ends.head.data(), head.data(), head.size());
    std::memcpy(ends.tail.data(), tail.data(), tail.size());
    ends.head_size = head.size();
    ends.tail_size = tail.size();
}
static_assert(tiff_head_size <= output_end_capacity && tiff_tail_size <= output_end_capacity);

}  // namespace

const output_format norvane_format = {
    .name = "norvane",
    .output_kind = "TIFF images 0.tif, 1.tif",
    .menu_line = "\n1 - Convert scan file to TIFF.",
    .name_format = "%d.tif",
    .open_mode = "wb",
    .start_message = "\nWriting TIFF file ",
    // "to large": kept as users know the message.
    .too_large_message = "\nImage length to large: ",
    .scan_info_echo = "36",  // the size of the record
    .writes_pixel_rows = true,
    .head = write_head,
    .row = write_row,
    .tail = write_tail,
    .complete_size = complete_tiff_size,
    .size_needs_rows = false,
    .complete_ends = complete_tiff_ends,
};
static_assert(scan_info_size == 36, "the echo above is the record size");
