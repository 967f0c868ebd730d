// Fuzz target: arbitrary bytes read as "scaninfo.dat" followed by scan row
// records, decoded row by row. Every result must be a row that obeys the
// placement rules or a failure that names the offending z_elev.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "oracle.hpp"
#include "scan_reads.hpp"

namespace {

// Puts the input in a temporary file so the readers work on a real descriptor, then compares what
// they return with values worked out from the raw bytes. The header comes first, then the row
// count, then the rows, as the later size arithmetic needs a whole header. A broken rule aborts,
// which the fuzzer reports as a crash.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::tmpfile();
    require(file != nullptr, "tmpfile");
    std::fwrite(data, 1, size, file);
    // The readers use the descriptor, not the stream, so buffered bytes must reach it before the
    // offset goes back to 0.
    std::fflush(file);
    const io_handle handle = fileno(file);
    lseek(handle, 0, SEEK_SET);

    scan_info info{};
    if (!complete(read_scan_info(handle, info), info)) {
        require(size < scan_info_size, "a whole record failed to read");
        std::fclose(file);
        return 0;
    }
    require(size >= scan_info_size, "a short record was read");
    const auto scan_length = static_cast<std::int16_t>((data[4] << 8) | data[5]);
    const std::uint32_t rows = row_count(info);
    // A negative scan_length wraps in the cast: bytes FF FF give -1, so 4294967286 rows, which
    // must be refused below.
    require(rows == static_cast<std::uint32_t>(scan_length * 10), "row count is 10 x scan_length");
    require(row_count_acceptable(rows) == (scan_length >= 0 && scan_length <= 39),
            "exactly scan_length 0 to 39 is accepted");

    static std::array<scan_row, 512> records;
    const std::size_t whole = complete_rows(read_scan_rows(handle, records));
    // The subtraction cannot wrap after the size check above. A trailing partial row does not
    // count, nor does input past 512 rows.
    require(whole == std::min(records.size(), (size - scan_info_size) / sizeof(scan_row)),
            "exactly the whole rows are read");
    for (std::size_t j = 0; j < whole; ++j) {
        const std::uint8_t* record = data + scan_info_size + j * sizeof(scan_row);
        const unsigned z_elev = record[0] * 256u + record[1];
        pixel_row pixels;
        pixels.fill(0xA5);  // leftovers must not survive
        const auto failure = decode_scan_row(records[j], pixels);
        if (z_elev > 130) {
            require(failure == z_elev, "z_elev beyond 130 fails with its value");
            continue;
        }
        require(!failure, "z_elev up to 130 decodes");
        const auto expected = test::pixels_of_record(record);
        for (std::size_t x = 0; x < pixels.size(); ++x) {
            require(pixels[x] == expected[x], "pixel placed as the format says");
        }
    }
    std::fclose(file);
    return 0;
}
