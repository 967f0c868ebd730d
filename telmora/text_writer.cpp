#include "text_writer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// "d\t", "dd\t" or "ddd\t" for every byte value: the text in the low four
// bytes as they lie in memory, its length above them, so a value is one load.
constexpr std::uint64_t text_value(unsigned value) {
    std::array<char, 4> text{};
    std::uint64_t size = 0;
    if (value >= 100) {
        text[size++] = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        text[size++] = static_cast<char>('0' + value / 10 % 10);
    }
    text[size++] = static_cast<char>('0' + value % 10);
    text[size++] = '\t';
    std::uint64_t packed = size << 32;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]));
        packed |=
            std::endian::native == std::endian::little ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return packed;
}

constexpr std::array<std::uint64_t, 256> make_value_table() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        table[value] = text_value(value);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> value_table = make_value_table();

// Writes the text of one value; the four bytes copied may run past it.
inline unsigned char* put_value(unsigned char* at, unsigned char value) {
    const std::uint64_t entry = value_table[value];
    const auto text = static_cast<std::uint32_t>(entry);
    std::memcpy(at, &text, sizeof text);
    return at + (entry >> 32);
}

// Most of a row is blank: the columns left and right of the samples. Eight
// blank pixels at a time are copied as one constant.
constexpr std::size_t blank_run = 8;
constexpr std::array<char, 2 * blank_run> blank_text = {'0', '\t', '0', '\t', '0', '\t', '0', '\t',
                                                        '0', '\t', '0', '\t', '0', '\t', '0', '\t'};

// Formats pixels 1 to 249 after a line break; returns the end of the text.
// Writes at most text_row_capacity bytes from `at`.
unsigned char* format_row(const pixel_row& pixels, unsigned char* at) {
    *at++ = '\n';
    // Pixel 0 is always 0 and is not written.
    std::size_t x = 1;
    for (; x + blank_run <= row_width; x += blank_run) {
        std::uint64_t run = 0;
        std::memcpy(&run, &pixels[x], blank_run);
        if (run == 0) {
            std::memcpy(at, blank_text.data(), blank_text.size());
            at += blank_text.size();
            continue;
        }
        // Four bytes copied per value, of which it keeps what it needs: a
        // fixed-size copy is one store. The last value still ends inside the room.
        for (std::size_t i = x; i < x + blank_run; ++i) {
            at = put_value(at, pixels[i]);
        }
    }
    for (; x < row_width; ++x) {
        at = put_value(at, pixels[x]);
    }
    return at;
}
static_assert(2 * blank_run <= 4 * blank_run, "a blank run stays within its room");

bool write_row(output_sink& out, const pixel_row& pixels) {
    unsigned char* at = room(out, text_row_capacity);
    if (at == nullptr) {
        return false;
    }
    out.used += static_cast<std::size_t>(format_row(pixels, at) - at);
    return true;
}

}  // namespace

std::span<const char> format_text_row(const pixel_row& pixels,
                                      std::array<char, text_row_capacity>& buffer) {
    auto* start = reinterpret_cast<unsigned char*>(buffer.data());
    const unsigned char* end = format_row(pixels, start);
    return {buffer.data(), static_cast<std::size_t>(end - start)};
}

namespace {

// A complete table has exactly the size its pixels give: per row a line
// break (two bytes in a Windows text file) and 249 values, each with a tab.
// Rows that cannot be decoded (a z_elev past 130) make no complete table.
bool complete_text_size(std::int64_t size, std::span<const scan_row> rows) {
#ifdef _WIN32
    constexpr std::int64_t line_break = 2;
#else
    constexpr std::int64_t line_break = 1;
#endif
    // Every value is a digit and a tab, and a digit more from 10 and from 100
    // on. Only the samples in view are not 0, wherever z_elev places them,
    // so they are counted straight from the row, without placing them (a
    // few vector compares a row, where decoding first and reading the
    // pixels back stalled on every load).
    std::int64_t more_digits = 0;
    for (const scan_row& row : rows) {
        if (big_endian_word(row[0]) > max_z_elev) {
            return false;  // no complete table
        }
        std::uint16_t row_more = 0;  // at most 2 x 107: lanes as wide as the samples
        for (std::size_t k = first_visible_sample; k <= sample_count; ++k) {
            const unsigned char value = low_byte(row[k]);
            row_more = static_cast<std::uint16_t>(row_more + (value > 9) + (value > 99));
        }
        more_digits += row_more;
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    return size ==
           count * (line_break + 2 * static_cast<std::int64_t>(row_width - 1)) + more_digits;
}

// The text of a decodable row as it lies on disk, where a Windows text file
// has "\r\n" for its line break.
std::size_t row_on_disk(const scan_row& row, std::span<unsigned char, output_end_capacity> into) {
    pixel_row pixels{};
    decode_scan_row(row, pixels);
    std::array<char, text_row_capacity> text{};
    const std::span<const char> formatted = format_text_row(pixels, text);
    std::size_t size = 0;
#ifdef _WIN32
    into[size++] = '\r';
#endif
    std::memcpy(into.data() + size, formatted.data(), formatted.size());
    return size + formatted.size();
}
static_assert(text_row_capacity + 1 <= output_end_capacity);

// A table's ends are its first and its last row, each formatted again from
// the rows read (two of up to 400): "\n" and the values of the first, the
// values of the last up to its final tab.
void complete_text_ends(std::span<const scan_row> rows, output_ends& ends) {
    ends.head_size = rows.empty() ? 0 : row_on_disk(rows.front(), ends.head);
    ends.tail_size = rows.empty() ? 0 : row_on_disk(rows.back(), ends.tail);
}

}  // namespace

const output_format telmora_format = {
    .name = "telmora",
    .output_kind = "text tables 0.txt, 1.txt",
    .menu_line = "\n1 - Convert scan file to text.",
    .name_format = "%d.txt",
    .open_mode = "w",
    .start_message = "\nWriting Text file ",
    .too_large_message = "\nImage length too large: ",
    .scan_info_echo = "",
    .writes_pixel_rows = false,
    .head = write_nothing,
    .row = write_row,
    .tail = write_nothing,
    .complete_size = complete_text_size,
    .size_needs_rows = true,
    .complete_ends = complete_text_ends,
};
