/*
 * Turns the record's length field into a row count: bytes 00 27 give 39, so 390 rows.
 */
#include "scan_input.hpp"

#include <cstring>

std::uint32_t row_count(const scan_info& info) {
    std::uint16_t stored = 0;
    std::memcpy(&stored, info.data() + scan_length_offset, sizeof stored);
    const auto scan_length = static_cast<std::int16_t>(big_endian_word(stored));  // signed field
    return static_cast<std::uint32_t>(rows_per_scan_length * scan_length);
}
