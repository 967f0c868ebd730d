#include "text_writer.hpp"

#include <cstdint>
#include <cstring>

namespace {

// "d\t", "dd\t" or "ddd\t" for every byte value, padded to four bytes.
struct text_value {
    std::array<char, 4> text;
    std::uint8_t size;
};

constexpr std::array<text_value, 256> make_value_table() {
    std::array<text_value, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        text_value& entry = table[value];
        std::uint8_t size = 0;
        if (value >= 100) {
            entry.text[size++] = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            entry.text[size++] = static_cast<char>('0' + value / 10 % 10);
        }
        entry.text[size++] = static_cast<char>('0' + value % 10);
        entry.text[size++] = '\t';
        entry.size = size;
    }
    return table;
}

constexpr std::array<text_value, 256> value_table = make_value_table();

bool write_row(std::FILE* out, const pixel_row& pixels) {
    std::array<char, text_row_capacity> buffer;
    const std::span<const char> text = format_text_row(pixels, buffer);
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

std::span<const char> format_text_row(const pixel_row& pixels,
                                      std::array<char, text_row_capacity>& buffer) {
    char* at = buffer.data();
    *at++ = '\n';
    // Pixel 0 is always 0 and is not written.
    for (std::size_t x = 1; x < row_width; ++x) {
        const text_value& value = value_table[pixels[x]];
        // Copy all four bytes and keep what the value needs: a fixed-size copy
        // is one store. The last value still ends inside the buffer.
        std::memcpy(at, value.text.data(), value.text.size());
        at += value.size;
    }
    return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
}

const output_format telmora_format = {
    .menu_line = "\n1 - Convert scan file to text.",
    .name_format = "%d.txt",
    .open_mode = "w",
    .start_message = "\nWriting Text file ",
    .too_large_message = "\nImage length too large: ",
    .scan_info_echo = "",
    .head = write_nothing,
    .row = write_row,
    .tail = write_nothing,
};
