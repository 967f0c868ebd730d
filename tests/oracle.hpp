// What the programs must write, derived from the file formats alone and
// written apart from the programs' code: the judge of the tests and fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

using bytes = std::string;  // file contents, byte for byte
using pixel_rows = std::vector<std::vector<unsigned char>>;

// The 250 pixels of one stored 242-byte record whose z_elev is at most 130:
// sample k (13 to 119) at column z_elev + k, as the low (second) byte of its word.
std::vector<unsigned char> pixels_of_record(const unsigned char* record);

// An output file for `rows` rows of which `written` were converted; `complete`
// when the run got past the last row.
bytes tiff_file(std::uint32_t rows, const pixel_rows& written, bool complete);
bytes text_file(std::uint32_t rows, const pixel_rows& written, bool complete);

}  // namespace test
