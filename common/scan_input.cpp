#include "scan_input.hpp"

#include <algorithm>
#include <cstring>

std::uint32_t row_count(const scan_info& info) {
    std::uint16_t stored = 0;
    std::memcpy(&stored, info.data() + scan_length_offset, sizeof stored);
    const auto scan_length = static_cast<std::int16_t>(big_endian_word(stored));  // signed field
    // A negative length wraps past 399, so one upper bound rejects it.
    return static_cast<std::uint32_t>(rows_per_scan_length * scan_length);
}

io_result read_scan_info(io_handle file, scan_info& info) { return read_fully(file, info); }

io_result read_scan_rows(io_handle file, std::span<scan_row> rows) {
    return read_fully(file, {reinterpret_cast<unsigned char*>(rows.data()), rows.size_bytes()});
}

std::optional<unsigned> decode_scan_row(const scan_row& row, pixel_row& pixels) {
    const unsigned z_elev = big_endian_word(row[0]);
    if (z_elev > max_z_elev) {
        return z_elev;
    }
    // Sample k goes to column z_elev + k, and only its low byte is kept: the
    // second byte of the word as stored, whatever the host's byte order.
    // Samples 1 to 12 are blanked by the scanner's format and stay 0, like
    // every column outside the samples. The copy starts early enough to be a
    // whole number of 16-byte vectors; the blanking then overwrites the extra.
    constexpr std::size_t vector_size = 16;
    constexpr std::size_t copy_from = (sample_count + 1) % vector_size;
    static_assert(copy_from <= first_visible_sample);
    const auto* stored = reinterpret_cast<const unsigned char*>(row.data());
    unsigned char* band = pixels.data() + z_elev;
    for (std::size_t k = copy_from; k <= sample_count; ++k) {
        band[k] = stored[2 * k + 1];
    }
    std::fill(pixels.data(), band + first_visible_sample, 0);
    std::fill(band + sample_count + 1, pixels.data() + pixels.size(), 0);
    return std::nullopt;
}
