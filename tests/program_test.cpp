// Both programs as a user meets them: the built binary in a fresh folder of
// scan files, scripted standard input, and then its whole console text and
// every file in the folder, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"
#include "tiff_check.hpp"

namespace {

using namespace test;

struct scan_file {
    std::vector<scan_record> rows;
    bytes trailing;  // raw bytes after the rows: a cut record or surplus
};

// empty is a file of no bytes at all. cut and complete both start from the rows written; tiff_file
// adds the directory only for complete, while text_file ignores the flag and gives the same bytes
// for both.
enum class left { empty, cut, complete };  // how an output file is left

struct expected_output {
    int n;                     // N of N.bin and of the output
    // May not exceed the rows in the matching scan: the test fetches them with at(), which throws
    // past the end.
    std::size_t rows_written;  // rows of N.bin that reach the output
    left state;
};

// One folder, one scripted run and what must be left behind. scans[n] is written as n.bin, so scan
// numbers start at 0 without gaps. The same entry serves both programs, with the placeholders
// filled in when the test runs.
struct scenario {
    const char* name;
    bytes scan_info;  // "" for no scaninfo.dat
    // The row count the outputs are declared for, ten times the scan length in scaninfo.dat: 3
    // gives 30. It is stated here rather than derived, and may differ from the rows a scan holds,
    // as in the surplus case with 25 rows against 10. Where the only output is left empty it has
    // no effect.
    std::uint32_t rows;
    std::vector<scan_file> scans;
    std::string input;
    // Whole console text; {menu}, {echo}, {start}, {too_large} and {ext} stand
    // for the program's own texts.
    std::string console;
    std::vector<expected_output> outputs;
    std::vector<std::string> directories;  // made before the run; {ext} expanded
};

// Fields are replaced one after another in the order listed, so a key inside an earlier field's
// value would be expanded by a later pass.
std::string expand(std::string text, const program& p) {
    const std::pair<std::string, std::string> fields[] = {{"{menu}", menu(p)},
                                                          {"{echo}", p.echo},
                                                          {"{start}", p.start},
                                                          {"{too_large}", p.too_large},
                                                          {"{ext}", p.extension}};
    for (const auto& [key, value] : fields) {
        text = replace_all(std::move(text), key, value);
    }
    return text;
}

// Takes and returns the rows by value, so calls nest to change several rows: the 130 and 131
// scenario sets row 3, then row 4, to lie on either side of the limit.
std::vector<scan_record> with_z_elev(std::vector<scan_record> rows, std::size_t at,
                                     std::uint16_t z) {
    rows.at(at).z_elev = z;
    return rows;
}

// The row of the text table's worked example: z_elev 0, samples 13 to 119 all 5.
scan_record fives() {
    scan_record record;
    // Sample k is stored at index k - 1. Samples 1 to 12 get 9 in both bytes, so one that leaked
    // into the output would show as a 9 where 0 is expected.
    for (unsigned k = 1; k <= 119; ++k) {
        record.samples[k - 1] = k >= 13 ? 5 : 0x0909;
    }
    return record;
}

// Pixels 0 and 255, and every value in between, from samples with high bytes set.
std::vector<scan_record> extremes() {
    std::vector<scan_record> rows;
    for (unsigned y = 0; y < 10; ++y) {
        scan_record record;
        // Shifts each row 13 columns further, up to z_elev 117; the last sample then lands in
        // column 236, still inside the 250.
        record.z_elev = static_cast<std::uint16_t>(y * 13);
        for (unsigned k = 1; k <= 119; ++k) {
            // The high byte is FF throughout, so a program that took the wrong byte would write
            // 255 everywhere. The low byte varies with column and row: k = 20, y = 1 gives 523 %
            // 256 = 11.
            record.samples[k - 1] = static_cast<std::uint16_t>(0xFF00 | ((k * 26 + y * 3) % 256));
        }
        // Overwrites the first two samples that reach the output, so both ends of the range are
        // present whatever the formula gives.
        record.samples[13 - 1] = 0xFFFF;  // 255
        record.samples[14 - 1] = 0x0100;  // 0
        rows.push_back(record);
    }
    return rows;
}

// Needs at least one row, and encodes the last one before dropping it. With 13 rows and 241 bytes
// kept, the file holds 12 whole records and one that lacks its final byte, so reading fails at row
// 12, counted from 0.
scan_file cut(std::vector<scan_record> rows, std::size_t keep_bytes_of_last) {
    const bytes last = rows.back().encode();
    rows.pop_back();
    return {rows, last.substr(0, keep_bytes_of_last)};
}

// The console text when 0.bin and 1.bin convert and the missing 2.bin ends the run. It must stay
// above the table: namespace-scope strings are initialised in order of definition, and the table
// copies this one.
const std::string normal_end = "{echo}{start}0{start}1\nCould not open 2.bin";

// {echo} shows how far a run got: it is absent when scaninfo.dat cannot be opened, and present
// when opening works but reading fails, as with a short file or a directory. A failure ends the
// run at that file, so later scans get no output, and the menu follows again. Lengths 39 and 40
// straddle the row limit, 390 being accepted and 400 refused. FF FF is expected as 4294967286,
// which is -1 times ten taken as an unsigned 32-bit number.
const scenario scenarios[] = {
    {"two files of thirty rows",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(30, 5)}},
     "1\n9\n",
     "{menu}" + normal_end + "{menu}",
     {{0, 30, left::complete}, {1, 30, left::complete}},
     {}},
    {"no scaninfo.dat",
     "",
     30,
     {{rows_of(30)}},
     "1\n9\n",
     "{menu}\nCould not open scaninfo.dat{menu}",
     {},
     {}},
    {"short scaninfo.dat",
     scan_info_bytes(3, 35),
     30,
     {{rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}\nError reading scaninfo.bin{menu}",
     {},
     {}},
    {"scaninfo.dat is a directory",
     "",
     30,
     {{rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}\nError reading scaninfo.bin{menu}",
     {},
     {"scaninfo.dat"}},
    {"long scaninfo.dat",
     scan_info_bytes(1, 500),
     10,
     {{rows_of(10)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1.bin{menu}",
     {{0, 10, left::complete}},
     {}},
    {"no 0.bin",
     scan_info_bytes(3),
     30,
     {},
     "1\n9\n",
     "{menu}{echo}\nCould not open 0.bin{menu}",
     {},
     {}},
    {"scan_length 40",
     scan_info_bytes(40),
     400,
     {{rows_of(30)}, {rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}{start}0{too_large}400{menu}",
     {{0, 0, left::empty}},
     {}},
    {"scan_length FF FF",
     scan_info_bytes(0xFFFF),
     0,
     {{rows_of(3)}},
     "1\n9\n",
     "{menu}{echo}{start}0{too_large}4294967286{menu}",
     {{0, 0, left::empty}},
     {}},
    {"1.bin one row short",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(29)}},
     "1\n9\n",
     "{menu}{echo}{start}0{start}1\nError reading 1.bin\nrow = 29{menu}",
     {{0, 30, left::complete}, {1, 29, left::cut}},
     {}},
    {"1.bin cut inside a record",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, cut(rows_of(13), 241)},
     "1\n9\n",
     "{menu}{echo}{start}0{start}1\nError reading 1.bin\nrow = 12{menu}",
     {{0, 30, left::complete}, {1, 12, left::cut}},
     {}},
    {"surplus rows are ignored",
     scan_info_bytes(1),
     10,
     {{rows_of(25), "xyz"}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1.bin{menu}",
     {{0, 10, left::complete}},
     {}},
    {"z_elev 200 at row 5",
     scan_info_bytes(3),
     30,
     {{with_z_elev(rows_of(30), 5, 200)}, {rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nError: z_elev out of bounds 200row 5{menu}",
     {{0, 5, left::cut}},
     {}},
    {"z_elev FF FF at row 0",
     scan_info_bytes(1),
     10,
     {{with_z_elev(rows_of(10), 0, 0xFFFF)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nError: z_elev out of bounds 65535row 0{menu}",
     {{0, 0, left::cut}},
     {}},
    {"z_elev 130 and 131",
     scan_info_bytes(1),
     10,
     {{with_z_elev(with_z_elev(rows_of(10), 3, 130), 4, 131)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nError: z_elev out of bounds 131row 4{menu}",
     {{0, 4, left::cut}},
     {}},
    {"a directory named 0{ext}",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}\nCould not open 0{ext}{menu}",
     {},
     {"0{ext}"}},
    {"a directory named 1{ext}",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(30)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1{ext}{menu}",
     {{0, 30, left::complete}},
     {"1{ext}"}},
    {"0.bin is a directory",
     scan_info_bytes(1),
     10,
     {},
     "1\n9\n",
     "{menu}{echo}{start}0\nError reading 0.bin\nrow = 0{menu}",
     {{0, 0, left::cut}},
     {"0.bin"}},
    {"no rows",
     scan_info_bytes(0),
     0,
     {scan_file{}, {rows_of(4)}},
     "1\n9\n",
     "{menu}" + normal_end + "{menu}",
     {{0, 0, left::complete}, {1, 0, left::complete}},
     {}},
    {"390 rows",
     scan_info_bytes(39),
     390,
     {{rows_of(390)}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1.bin{menu}",
     {{0, 390, left::complete}},
     {}},
    {"worked example row",
     scan_info_bytes(1),
     10,
     {{std::vector<scan_record>(10, fives())}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1.bin{menu}",
     {{0, 10, left::complete}},
     {}},
    {"pixels 0 to 255",
     scan_info_bytes(1),
     10,
     {{extremes()}},
     "1\n9\n",
     "{menu}{echo}{start}0\nCould not open 1.bin{menu}",
     {{0, 10, left::complete}},
     {}},
    {"menu input 19",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(30)}},
     "19",
     "{menu}" + normal_end + "{menu}",
     {{0, 30, left::complete}, {1, 30, left::complete}},
     {}},
    {"menu input ab",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}},
     "ab\n9\n",
     "{menu}{menu}{menu}",
     {},
     {}},
    {"two runs",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(30)}},
     "1\n  1\t9",
     "{menu}" + normal_end + "{menu}" + normal_end + "{menu}",
     {{0, 30, left::complete}, {1, 30, left::complete}},
     {}},
    {"end of input without 9",
     scan_info_bytes(3),
     30,
     {{rows_of(30)}, {rows_of(30)}},
     "1",
     "{menu}" + normal_end + "{menu}",
     {{0, 30, left::complete}, {1, 30, left::complete}},
     {}},
    {"empty input", scan_info_bytes(3), 30, {{rows_of(30)}}, "", "{menu}", {}, {}},
    {"9 comes first", scan_info_bytes(3), 30, {{rows_of(30)}}, "91", "{menu}", {}, {}},
};

class Programs : public ::testing::TestWithParam<const program*> {};

// The expected map is filled alongside the folder, inputs included, so a run that alters a scan,
// leaves a stray file or omits an output fails the comparison. Everything must be in place before
// the program starts.
TEST_P(Programs, ScenariosEndToEnd) {
    const program& p = *GetParam();
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(expand(s.name, p));
        temp_dir dir;
        std::map<std::string, bytes> expected;
        // An empty string means the file is not made, which also leaves the name free for the
        // scenario that puts a directory there.
        if (!s.scan_info.empty()) {
            write_file(dir / "scaninfo.dat", s.scan_info);
            expected["scaninfo.dat"] = s.scan_info;
        }
        for (std::size_t n = 0; n < s.scans.size(); ++n) {
            const std::string name = std::to_string(n) + ".bin";
            const bytes content = encode_rows(s.scans[n].rows) + s.scans[n].trailing;
            write_file(dir / name, content);
            expected[name] = content;
        }
        for (const std::string& name : s.directories) {
            // Runs after the scans are written, so a scenario that wants a directory named 0.bin
            // must list no scans.
            fs::create_directory(dir / expand(name, p));
            expected[expand(name, p)] = "<dir>";
        }
        for (const expected_output& o : s.outputs) {
            pixel_rows written;
            for (std::size_t y = 0; y < o.rows_written; ++y) {
                written.push_back(
                    expected_pixels(s.scans.at(static_cast<std::size_t>(o.n)).rows.at(y)));
            }
            // An empty output is still entered in the map, since the file has to exist. The others
            // are built for s.rows even when fewer rows were written, because the TIFF header's
            // offset depends on the declared count.
            expected[std::to_string(o.n) + p.extension] =
                o.state == left::empty ? "" : p.output(s.rows, written, o.state == left::complete);
        }

        const run_result result = run_program(p.path, dir.path(), s.input);

        EXPECT_EQ(result.output, expand(s.console, p));
        // Holds for the failing scenarios too: in menu use a conversion error is reported on the
        // console and does not change the exit status.
        EXPECT_EQ(result.exit_status, 0);
        expect_folder(dir.path(), expected);
        if (p.extension == ".tif") {
            for (const expected_output& o : s.outputs) {
                // A cut TIFF has no directory for libtiff to read, and the scenario with no rows
                // has no pixels to decode; those are compared by bytes alone.
                if (o.state == left::complete && s.rows > 0) {
                    SCOPED_TRACE(o.n);
                    check_tiff_with_libtiff(dir / (std::to_string(o.n) + ".tif"),
                                            expected[std::to_string(o.n) + ".tif"], s.rows);
                }
            }
        }
    }
}

// With nothing to read, the program should show the menu once and end normally, neither looping
// nor starting a conversion. The folder count of 1 is scaninfo.dat itself, so no output was made.
TEST_P(Programs, StandardInputClosedOrADirectory) {
    const program& p = *GetParam();
    for (const input_kind kind : {input_kind::closed, input_kind::directory}) {
        temp_dir dir;
        write_file(dir / "scaninfo.dat", scan_info_bytes(1));
        const run_result result = run_program(p.path, dir.path(), "", kind);
        EXPECT_EQ(result.output, menu(p));
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(folder_contents(dir.path()).size(), 1u);
    }
}

// Names each instance after its program; GoogleTest requires these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Both, Programs, ::testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

// Offsets a reader relies on, straight from the layout.
TEST(TiffLayout, ThirtyRows) {
    // These numbers are written out by hand rather than taken from tiff_file, so a mistake in that
    // function cannot hide here. Only 0.bin exists, so the run stops at 1.bin, after 0.tif is
    // complete.
    temp_dir dir;
    write_file(dir / "scaninfo.dat", scan_info_bytes(3));
    write_file(dir / "0.bin", encode_rows(rows_of(30)));
    run_program(norvane().path, dir.path(), "1\n9\n");
    const bytes image = read_file(dir / "0.tif");
    // 24 bytes before the strip, 7500 of pixels, 2 for the entry count, 15 entries of 12 bytes and
    // 4 closing bytes make 7710.
    ASSERT_EQ(image.size(), 7710u);
    // The explicit length is needed because the literal contains NULs. Bytes 4 to 7 read 0x1D64,
    // which is 7524, where the directory starts.
    EXPECT_EQ(image.substr(0, 24),
              bytes("II\x2A\0\x64\x1D\0\0\x0A\0\0\0\x01\0\0\0\x0A\0\0\0\x01\0\0\0", 24));
    EXPECT_EQ(image.substr(7524, 2), bytes("\x0F\0", 2));
    // ImageDescription: ASCII, count 1, the single NUL.
    EXPECT_EQ(image.substr(7526 + 6 * 12, 12), bytes("\x0E\x01\x02\0\x01\0\0\0\0\0\0\0", 12));
}

}  // namespace
