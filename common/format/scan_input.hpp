// Scan input: the scan-information record, the scan row records and their
// decoding into rows of 250 pixels. Every fixed size of the file formats lives
// here, once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

// "scaninfo.dat": one 36-byte record; only the image length at offset 4 is used.
inline constexpr std::size_t scan_info_size = 36;
inline constexpr std::size_t scan_length_offset = 4;

// N.bin: records of 121 big-endian words: z_elev, 119 samples, one unused word.
inline constexpr std::size_t scan_row_words = 121;
inline constexpr std::size_t sample_count = 119;
// Samples 1 to 12 never reach the output; the first visible one is 13.
inline constexpr std::size_t first_visible_sample = 13;

// Every output row is 250 pixels wide; z_elev + 120 must fit in it.
inline constexpr std::size_t row_width = 250;
inline constexpr unsigned max_z_elev = row_width - (sample_count + 1);

// Rows per image are 10 x scan_length, accepted up to 399 (so 390 in practice).
inline constexpr std::int32_t rows_per_scan_length = 10;
inline constexpr std::uint32_t max_row_count = 399;

using scan_info = std::array<unsigned char, scan_info_size>;
using scan_row = std::array<std::uint16_t, scan_row_words>;  // words as stored
using pixel_row = std::array<unsigned char, row_width>;

static_assert(sizeof(scan_row) == 242);
static_assert(max_z_elev == 130);

constexpr std::uint16_t rotate_short(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

// A word as read into memory, turned into the big-endian value the file holds.
constexpr std::uint16_t big_endian_word(std::uint16_t stored) {
    if constexpr (std::endian::native == std::endian::little) {
        return rotate_short(stored);
    } else {
        return stored;
    }
}

// 10 x scan_length as a signed 32-bit product, returned as its unsigned bit
// pattern: that is how an unacceptable value is reported (-10 as 4294967286).
std::uint32_t row_count(const scan_info& info);

constexpr bool row_count_acceptable(std::uint32_t rows) { return rows <= max_row_count; }

// The low byte of a sample word as read into memory: the second byte stored.
// The same as big_endian_word(stored) cut to a byte, without building the
// whole word: one shift per sample where the decoding is vectorised.
constexpr unsigned char low_byte(std::uint16_t stored) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned char>(stored >> 8);
    } else {
        return static_cast<unsigned char>(stored);
    }
}

// Fills `pixels` from `row`; on a z_elev beyond 130 returns that z_elev and
// leaves `pixels` unspecified. Inline, as it runs for every row: the caller
// gets the result in registers, and every store below has a fixed size, so
// no library call is made.
inline std::optional<unsigned> decode_scan_row(const scan_row& row, pixel_row& pixels) {
    const unsigned z_elev = big_endian_word(row[0]);
    if (z_elev > max_z_elev) {
        return z_elev;
    }
    // Every column outside the samples is 0: the row is cleared whole first,
    // 16 bytes at a time (unrolled, so it stays plain vector stores).
    constexpr std::size_t vector_size = 16;
    constexpr std::array<unsigned char, vector_size> zeros{};
#pragma GCC unroll 16
    for (std::size_t at = 0; at < row_width - vector_size; at += vector_size) {
        std::memcpy(pixels.data() + at, zeros.data(), vector_size);
    }
    std::memcpy(pixels.data() + row_width - vector_size, zeros.data(), vector_size);
    // Sample k goes to column z_elev + k, and only its low byte is kept.
    // The copy starts early enough to be a whole number of 16-byte vectors;
    // samples 1 to 12 are blanked by the scanner's format, so the extra
    // columns are cleared again with two 8-byte stores.
    constexpr std::size_t copy_from = (sample_count + 1) % vector_size;
    static_assert(copy_from <= first_visible_sample && first_visible_sample <= 2 * copy_from);
    unsigned char* band = pixels.data() + z_elev;
    for (std::size_t k = copy_from; k <= sample_count; ++k) {
        band[k] = low_byte(row[k]);
    }
    std::memcpy(band, zeros.data(), copy_from);
    std::memcpy(band + first_visible_sample - copy_from, zeros.data(), copy_from);
    return std::nullopt;
}
