// Write failures: a real full disk under the built programs, and failures at
// each step of an output file through a format that gives up on cue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "menu.hpp"
#include "programs.hpp"
#include "support.hpp"
#include "text_writer.hpp"
#include "tiff_writer.hpp"

namespace {

using namespace test;

// A folder with scaninfo.dat for `rows` and the scan files 0.bin to 2.bin;
// returns its files.
std::map<std::string, bytes> write_inputs(const temp_dir& dir, std::uint32_t rows) {
    std::map<std::string, bytes> inputs{
        {"scaninfo.dat", scan_info_bytes(static_cast<std::uint16_t>(rows / 10))},
        {"0.bin", encode_rows(rows_of(rows))},
        {"1.bin", encode_rows(rows_of(rows))},
        {"2.bin", encode_rows(rows_of(rows))}};
    for (const auto& [name, content] : inputs) {
        write_file(dir / name, content);
    }
    return inputs;
}

// The console of a run whose write of output N fails: buffered output may
// report it at a row (which must be one that exists) or only at the close.
void expect_write_failure(const std::string& console, const program& p, const std::string& before,
                          const std::string& out_name, std::uint32_t rows) {
    const std::string head = menu(p) + before + "\nError writing to " + out_name;
    const std::string tail = menu(p);
    ASSERT_GE(console.size(), head.size() + tail.size()) << console;
    ASSERT_EQ(console.substr(0, head.size()), head);
    ASSERT_EQ(console.substr(console.size() - tail.size()), tail);
    const std::string row = console.substr(head.size(), console.size() - head.size() - tail.size());
    if (!row.empty()) {
        const std::string label = "\nrow = ";
        ASSERT_EQ(row.substr(0, label.size()), label) << console;
        const std::string digits = row.substr(label.size());
        ASSERT_FALSE(digits.empty());
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << console;
        EXPECT_LT(std::stoul(digits), rows);
    }
}

class WriteFaults : public ::testing::TestWithParam<const program*> {};

// Output N (the first, or the second after a complete first) is a full disk:
// earlier outputs are complete, later scan files are never started, and the
// 2.out of an earlier run stays as it was.
TEST_P(WriteFaults, FullDiskIsNeverSilent) {
    const program& p = *GetParam();
    for (const int failing_n : {0, 1}) {
        for (const std::uint32_t rows : {0u, 10u, 30u, 390u}) {
            SCOPED_TRACE(std::to_string(failing_n) + " of " + std::to_string(rows) + " rows");
            temp_dir dir;
            auto expected = write_inputs(dir, rows);
            const std::string failing = std::to_string(failing_n) + p.extension;
            fs::create_symlink("/dev/full", dir / failing);
            expected[failing] = "-> /dev/full";
            expected["2" + p.extension] = "an earlier result";
            write_file(dir / ("2" + p.extension), expected["2" + p.extension]);
            std::string before = p.echo;
            for (int n = 0; n <= failing_n; ++n) {
                before += p.start + std::to_string(n);
                if (n < failing_n) {
                    expected[std::to_string(n) + p.extension] = complete_output(p, rows);
                }
            }

            const run_result result = run_program(p.path, dir.path(), "1\n9\n");

            if (!complete_output(p, rows).empty()) {
                expect_write_failure(result.output, p, before, failing, rows);
            } else {  // an empty table loses nothing, even on a full disk
                std::string all = p.echo;
                for (int n = 0; n <= 2; ++n) {
                    all += p.start + std::to_string(n);
                    if (n != failing_n) {
                        expected[std::to_string(n) + p.extension] = "";
                    }
                }
                EXPECT_EQ(result.output, menu(p) + all + "\nCould not open 3.bin" + menu(p));
            }
            EXPECT_EQ(result.exit_status, 0);
            expect_folder(dir.path(), expected);
        }
    }
}

// The disk fills up after `limit` bytes of 0.out: inside the head, inside a
// row, inside the tail, one byte short, or just enough.
TEST_P(WriteFaults, DiskFillingAtAnyByteIsReported) {
    const program& p = *GetParam();
    const std::uint32_t rows = 30;
    const bytes whole = complete_output(p, rows);
    const std::size_t limits[] = {
        0,           10, 24 + 250 * 5 + 100, whole.size() / 2, whole.size() - 100, whole.size() - 1,
        whole.size()};
    for (const std::size_t limit : limits) {
        SCOPED_TRACE(limit);
        temp_dir dir;
        auto expected = write_inputs(dir, rows);
        expected.erase("1.bin");  // only 0.bin, so a good run ends at 1.bin
        fs::remove(dir / "1.bin");
        fs::remove(dir / "2.bin");
        expected.erase("2.bin");
        const std::string out_name = "0" + p.extension;
        expected[out_name] = whole.substr(0, limit);

        const run_result result =
            run_program(p.path, dir.path(), "1\n9\n", input_kind::text, static_cast<long>(limit));

        if (limit < whole.size()) {
            expect_write_failure(result.output, p, p.echo + p.start + "0", out_name, rows);
        } else {
            EXPECT_EQ(result.output,
                      menu(p) + p.echo + p.start + "0\nCould not open 1.bin" + menu(p));
        }
        EXPECT_EQ(result.exit_status, 0);
        expect_folder(dir.path(), expected);
    }
}

// A file size limit with its signal left as it comes: the program reports
// the failed write instead of being killed by SIGXFSZ.
TEST_P(WriteFaults, FileSizeLimitIsAWriteFailure) {
    const program& p = *GetParam();
    const std::uint32_t rows = 30;
    const std::size_t limit = 1000;
    temp_dir dir;
    auto expected = write_inputs(dir, rows);
    const std::string out_name = "0" + p.extension;
    expected[out_name] = complete_output(p, rows).substr(0, limit);

    const run_result result = run_with(p.path, dir.path(),
                                       {.input = "1\n9\n",
                                        .file_size_limit = static_cast<long>(limit),
                                        .ignore_file_size_signal = false});

    EXPECT_EQ(result.exit_status, 0);
    expect_write_failure(result.output, p, p.echo + p.start + "0", out_name, rows);
    expect_folder(dir.path(), expected);
}

INSTANTIATE_TEST_SUITE_P(Both, WriteFaults, ::testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

// A format that passes everything to a real one until the step it is told to fail.
enum class step { none, head, row, tail };
const output_format* real_format = nullptr;
step failing_step = step::none;
std::uint32_t failing_row = 0;
std::uint32_t rows_done = 0;

bool cue_head(output_sink& out, std::uint32_t rows) {
    rows_done = 0;
    return failing_step != step::head && real_format->head(out, rows);
}
bool cue_row(output_sink& out, const pixel_row& pixels) {
    if (failing_step == step::row && rows_done == failing_row) {
        return false;
    }
    ++rows_done;
    return real_format->row(out, pixels);
}
bool cue_tail(output_sink& out, std::uint32_t rows) {
    return failing_step != step::tail && real_format->tail(out, rows);
}

output_format failing_at(const output_format& real, step at, std::uint32_t row = 0) {
    real_format = &real;
    failing_step = at;
    failing_row = row;
    output_format cued = real;
    cued.head = cue_head;
    cued.row = cue_row;
    cued.tail = cue_tail;
    return cued;
}

// Runs one conversion in `dir` and returns what it printed.
std::string convert_in(const fs::path& dir, const output_format& format) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* capture = std::tmpfile();
    dup2(fileno(capture), STDOUT_FILENO);
    convert(format);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(capture);
    std::string text;
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        text += static_cast<char>(c);
    }
    std::fclose(capture);
    fs::current_path(before);
    return text;
}

struct step_case {
    const char* name;
    step at;
    std::uint32_t row;
    const char* message;  // after the output name
};

TEST(WriteFailure, AtEachStepEndsTheRunWithItsMessage) {
    const step_case cases[] = {
        {"head", step::head, 0, ""},
        {"first row", step::row, 0, "\nrow = 0"},
        {"row 17", step::row, 17, "\nrow = 17"},
        {"last row", step::row, 29, "\nrow = 29"},
        {"tail", step::tail, 0, ""},
    };
    const std::pair<const output_format*, const program*> formats[] = {
        {&norvane_format, &norvane()}, {&telmora_format, &telmora()}};
    for (const auto& [format, p] : formats) {
        for (const step_case& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir dir;
            auto expected = write_inputs(dir, 30);
            const std::string printed = convert_in(dir.path(), failing_at(*format, c.at, c.row));
            EXPECT_EQ(printed,
                      p->echo + p->start + "0\nError writing to 0" + p->extension + c.message);
            // The output keeps what was written before the failure; 1.bin is never started.
            const auto left = folder_contents(dir.path());
            ASSERT_TRUE(left.contains("0" + p->extension));
            const std::size_t rows_written = c.at == step::tail  ? 30
                                             : c.at == step::row ? c.row
                                                                 : 0;
            pixel_rows written;
            for (std::size_t y = 0; y < rows_written; ++y) {
                written.push_back(expected_pixels(rows_of(30)[y]));
            }
            bytes whole = p->output(30, written, false);
            if (c.at == step::head) {
                whole.clear();
            }
            EXPECT_EQ(left.at("0" + p->extension), whole);
            expected["0" + p->extension] = whole;
            expect_folder(dir.path(), expected);
        }
    }
}

TEST(WriteFailure, NoFailureConvertsEverything) {
    temp_dir dir;
    write_inputs(dir, 30);
    EXPECT_EQ(
        convert_in(dir.path(), failing_at(norvane_format, step::none)),
        "36\nWriting TIFF file 0\nWriting TIFF file 1\nWriting TIFF file 2\nCould not open 3.bin");
}

}  // namespace
