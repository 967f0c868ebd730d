// Write failures: a real full disk under the built programs, and failures at
// each step of an output file through a format that gives up on cue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "programs.hpp"
#include "support.hpp"
#include "text_writer.hpp"
#include "tiff_writer.hpp"

namespace {

using namespace test;

std::vector<scan_record> rows_of(std::size_t count) {
    std::vector<scan_record> rows;
    for (std::size_t y = 0; y < count; ++y) {
        rows.push_back(
            patterned_record(static_cast<std::uint16_t>(y % 131), static_cast<unsigned>(y)));
    }
    return rows;
}

// A folder with scaninfo.dat for `rows`, 0.bin and 1.bin; returns its inputs.
std::map<std::string, bytes> write_inputs(const temp_dir& dir, std::uint32_t rows) {
    std::map<std::string, bytes> inputs{
        {"scaninfo.dat", scan_info_bytes(static_cast<std::uint16_t>(rows / 10))},
        {"0.bin", encode_rows(rows_of(rows))},
        {"1.bin", encode_rows(rows_of(rows))}};
    for (const auto& [name, content] : inputs) {
        write_file(dir / name, content);
    }
    return inputs;
}

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class FullDisk : public ::testing::TestWithParam<const program*> {};

TEST_P(FullDisk, IsNeverSilent) {
    const program& p = *GetParam();
    for (const std::uint32_t rows : {0u, 10u, 30u, 390u}) {
        SCOPED_TRACE(rows);
        temp_dir dir;
        auto expected = write_inputs(dir, rows);
        const std::string out_name = "0" + p.extension;
        fs::create_symlink("/dev/full", dir / out_name);
        expected[out_name] = "-> /dev/full";

        const run_result result = run_program(p.path, dir.path(), "1\n9\n");

        const bool writes_anything =
            !p.output(rows, pixel_rows(rows, std::vector<unsigned char>(250)), true).empty();
        if (writes_anything) {
            // Output is buffered, so the failure may surface at a row or only at the close.
            const std::regex console(
                quoted(menu(p) + p.echo + p.start + "0\nError writing to " + out_name) +
                R"((\nrow = (\d+))?)" + quoted(menu(p)));
            std::smatch match;
            ASSERT_TRUE(std::regex_match(result.output, match, console)) << result.output;
            if (match[2].matched) {
                EXPECT_LT(std::stoul(match[2].str()), rows);
            }
        } else {  // an empty table loses nothing, even on a full disk
            expected["1" + p.extension] = "";
            EXPECT_EQ(result.output, menu(p) + p.echo + p.start + "0" + p.start +
                                         "1\nCould not open 2.bin" + menu(p));
        }
        EXPECT_EQ(result.exit_status, 0);
        expect_folder(dir.path(), expected);  // 1.bin untouched, no 1 output
    }
}

INSTANTIATE_TEST_SUITE_P(Both, FullDisk, ::testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

// A format that passes everything to a real one until the step it is told to fail.
enum class step { none, head, row, tail };
const output_format* real_format = nullptr;
step failing_step = step::none;
std::uint32_t failing_row = 0;
std::uint32_t rows_done = 0;

bool cue_head(std::FILE* out, std::uint32_t rows) {
    rows_done = 0;
    return failing_step != step::head && real_format->head(out, rows);
}
bool cue_row(std::FILE* out, const pixel_row& pixels) {
    if (failing_step == step::row && rows_done == failing_row) {
        return false;
    }
    ++rows_done;
    return real_format->row(out, pixels);
}
bool cue_tail(std::FILE* out, std::uint32_t rows) {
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
    EXPECT_EQ(convert_in(dir.path(), failing_at(norvane_format, step::none)),
              "36\nWriting TIFF file 0\nWriting TIFF file 1\nCould not open 2.bin");
}

}  // namespace
