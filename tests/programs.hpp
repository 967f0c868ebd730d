// What a user sees of each program: its texts and its output files, written
// out independently of the programs' own code so the tests can judge it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "oracle.hpp"
#include "support.hpp"

namespace test {

struct program {
    std::string name;
    std::string path;       // the built binary
    std::string extension;  // of its output files
    std::string menu_line;
    std::string start;      // before N
    std::string too_large;  // before an unacceptable row count
    std::string echo;       // after "scaninfo.dat" is opened
    // The whole output file for `rows` rows of which `written` were converted;
    // `complete` when the run got past the last row.
    bytes (*output)(std::uint32_t rows, const pixel_rows& written, bool complete);
};

// Test parameters show as the program's name.
void PrintTo(const program* p, std::ostream* os);

const program& norvane();
const program& telmora();
const std::vector<const program*>& both_programs();

std::string menu(const program& p);

// The whole output of a scan file of the records rows_of(rows, first_z_elev).
inline bytes complete_output(const program& p, std::uint32_t rows, std::uint16_t first_z_elev = 0) {
    pixel_rows written;
    for (const scan_record& record : rows_of(rows, first_z_elev)) {
        written.push_back(expected_pixels(record));
    }
    return p.output(rows, written, true);
}

}  // namespace test
