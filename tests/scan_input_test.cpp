// Decoding of scan rows and the row-count rule, from records as stored on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "scan_reads.hpp"
#include "support.hpp"

namespace {

// Reads a whole record the way the programs do: from a file.
bool read_whole_row(io_handle file, scan_row& row) {
    // The one-element span asks for a single row, and a record cut short counts as zero complete
    // rows, so the result is false for it.
    const io_result read = read_scan_rows(file, {&row, 1});
    return complete_rows(read) == 1;
}
bool read_whole_info(io_handle file, scan_info& info) {
    return complete(read_scan_info(file, info), info);
}

// Loads encoded bytes the way the programs read them: through a file.
template <typename Record, typename Reader>
bool read_from_bytes(const test::bytes& content, Record& record, Reader reader) {
    std::FILE* file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    // The bytes must leave the stdio buffer before the reader goes to the descriptor directly. The
    // seek then takes the shared file offset back from the end of the written data to its start;
    // without it the reader would meet end of file at once.
    std::fflush(file);
    lseek(fileno(file), 0, SEEK_SET);
    const bool ok = reader(fileno(file), record);
    std::fclose(file);
    return ok;
}

// EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a void
// function. After a failed read the caller still gets a row.
scan_row stored_row(const test::scan_record& record) {
    scan_row row{};
    EXPECT_TRUE(read_from_bytes(record.encode(), row, read_whole_row));
    return row;
}

TEST(RotateShort, SwapsTheTwoBytes) {
    EXPECT_EQ(rotate_short(0x1234), 0x3412);
    EXPECT_EQ(rotate_short(0x00FF), 0xFF00);
    EXPECT_EQ(rotate_short(0xFFFF), 0xFFFF);
    // The counter is wider than 16 bits so that it can pass 0xFFFF and end the loop. Swapping
    // twice must give back each of the 65536 words.
    for (unsigned v = 0; v <= 0xFFFF; ++v) {
        ASSERT_EQ(rotate_short(rotate_short(static_cast<std::uint16_t>(v))), v);
    }
}

// The rows are ten times scan_length taken as a signed 16-bit number, then shown as unsigned
// 32-bit. For example 0xFFFF is -1, which gives -10 and is reported as 4294967286.
struct row_count_case {
    const char* name;
    std::uint16_t stored;  // scan_length as its two file bytes, high first
    std::uint32_t rows;    // as reported
    bool accepted;
};

// The limit lies between 390 rows and 400. Negative lengths turn into huge unsigned counts and so
// fail the same upper limit. 0x0100 guards the byte order and width: its low byte alone would give
// 0 rows, which is accepted.
TEST(RowCount, FollowsTheScanLength) {
    const row_count_case cases[] = {
        {"zero", 0x0000, 0, true},
        {"one block", 0x0001, 10, true},
        {"largest accepted", 0x0027, 390, true},
        {"first rejected", 0x0028, 400, false},
        {"minus one", 0xFFFF, 4294967286u, false},
        {"most negative", 0x8000, 4294639616u, false},
        {"largest", 0x7FFF, 327670, false},
        {"low byte only would be accepted", 0x0100, 2560, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scan_info info{};
        ASSERT_TRUE(read_from_bytes(test::scan_info_bytes(c.stored), info, read_whole_info));
        EXPECT_EQ(row_count(info), c.rows);
        EXPECT_EQ(row_count_acceptable(row_count(info)), c.accepted);
    }
}

// One byte less than 36 must fail, while bytes after the 36th make no difference.
TEST(ReadScanInfo, NeedsAllThirtySixBytes) {
    const struct {
        std::size_t size;
        bool ok;
    } cases[] = {{0, false}, {5, false}, {35, false}, {36, true}, {37, true}, {4096, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        scan_info info{};
        EXPECT_EQ(read_from_bytes(test::scan_info_bytes(0x0003, c.size), info, read_whole_info),
                  c.ok);
    }
}

// A record is 2 bytes of z_elev, 119 samples of 2 bytes and an unused word, 242 bytes in all. So
// 240 is a word short and 241 a byte short, and 17 bytes of a next record must not spoil the
// first.
TEST(ReadScanRow, NeedsAWholeRecord) {
    const test::bytes whole = test::patterned_record(7, 0).encode();
    const struct {
        const char* name;
        test::bytes content;
        bool ok;
    } cases[] = {
        {"empty", "", false},
        {"one byte", whole.substr(0, 1), false},
        {"one word short", whole.substr(0, 240), false},
        {"trailing odd byte", whole.substr(0, 241), false},
        {"whole", whole, true},
        {"whole and more", whole + whole.substr(0, 17), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scan_row row{};
        EXPECT_EQ(read_from_bytes(c.content, row, read_whole_row), c.ok);
    }
}

struct decode_case {
    const char* name;
    test::scan_record record;
};

// Samples are named by k counted from 1, as in the placement rule, so k = 13 changes samples[12].
// Samples not in the set keep their pattern.
test::scan_record with_samples(std::uint16_t z_elev,
                               std::initializer_list<std::pair<int, int>> set) {
    test::scan_record record = test::patterned_record(z_elev, 3);
    for (auto [k, value] : set) {
        record.samples[static_cast<std::size_t>(k - 1)] = static_cast<std::uint16_t>(value);
    }
    return record;
}

// Sample k lands at pixel z_elev + k, so z_elev 130 puts sample 119 at pixel 249.
TEST(DecodeScanRow, PlacesLowBytesAtZElevPlusK) {
    const decode_case cases[] = {
        {"z_elev 0", test::patterned_record(0, 0)},
        {"z_elev 1", test::patterned_record(1, 40)},
        {"z_elev 65", test::patterned_record(65, 200, 3)},
        {"z_elev 130 reaches the last pixel", test::patterned_record(130, 7)},
        {"sample 12 34 is 52, 01 FF is 255", with_samples(10, {{13, 0x1234}, {14, 0x01FF}})},
        {"samples 1 to 12 are blanked",
         with_samples(20, {{1, 0xFFFF}, {12, 0x00AB}, {13, 0x00CD}})},
        {"high bytes never reach a pixel", with_samples(0, {{50, 0xFF00}, {51, 0xAB01}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pixel_row pixels;
        pixels.fill(0xEE);  // no leftovers may survive
        ASSERT_EQ(decode_scan_row(stored_row(c.record), pixels), std::nullopt);
        const auto expected = test::expected_pixels(c.record);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), expected.begin(), expected.end()));
        // k starts at 1, so even z_elev 0 leaves pixel 0 without a sample.
        EXPECT_EQ(pixels[0], 0);
    }
}

// These numbers are worked out by hand, independent of expected_pixels: with z_elev 10, sample 13
// goes to pixel 23 and sample 119 to pixel 129. Pixel 130 is the first one past the samples.
TEST(DecodeScanRow, SpotChecksOfThePlacement) {
    pixel_row pixels{};
    ASSERT_EQ(
        decode_scan_row(stored_row(with_samples(10, {{13, 0x1234}, {14, 0x01FF}, {119, 0x0009}})),
                        pixels),
        std::nullopt);
    EXPECT_EQ(pixels[23], 0x34);
    EXPECT_EQ(pixels[24], 255);
    EXPECT_EQ(pixels[129], 9);
    EXPECT_EQ(pixels[22], 0);  // sample 12, blanked
    EXPECT_EQ(pixels[130], 0);
}

// 131 is the first value refused, as its sample 119 would fall on pixel 250. 256 would pass if
// just its low byte were checked, and 0x8000 and 0xFFFF if the word were taken as signed.
TEST(DecodeScanRow, RejectsZElevBeyond130WithItsValue) {
    const struct {
        std::uint16_t z_elev;
    } cases[] = {{131}, {200}, {255}, {256}, {0x8000}, {0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z_elev);
        test::scan_record record = test::patterned_record(0, 1);
        record.z_elev = c.z_elev;
        pixel_row pixels{};
        EXPECT_EQ(decode_scan_row(stored_row(record), pixels), std::optional<unsigned>{c.z_elev});
    }
}

}  // namespace
