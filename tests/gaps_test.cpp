// Numbers missing among a folder's scan files: --past-gaps converts every
// scan file present, each gap warned once; without it a folder ends at its
// first missing number, and an update says so on standard error only where
// outputs of the scan files after the gap stand (a scan file removed since).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// The scan files `numbers` of 30 rows each (N of the records rows_of(30, N)).
void write_numbered(const fs::path& dir, const std::vector<int>& numbers) {
    write_inputs(dir, 30, 0);
    for (const int n : numbers) {
        write_file(dir / (std::to_string(n) + ".bin"),
                   encode_rows(rows_of(30, static_cast<std::uint16_t>(n))));
    }
}

std::string lines_of(const program& p, const std::vector<int>& numbers) {
    std::string lines;
    for (const int n : numbers) {
        lines += "a/" + std::to_string(n) + ".bin -> a/" + std::to_string(n) + p.extension +
                 ": 30 rows\n";
    }
    return lines;
}

TEST(Gaps, PastGapsConvertsEveryScanFile) {
    const std::vector<int> numbers = {1, 2, 4, 7, 8};
    const std::string gaps =
        "{p}: a: warning: 0.bin is missing; converted past it\n"
        "{p}: a: warning: 3.bin is missing; converted past it\n"
        "{p}: a: warning: 5.bin to 6.bin are missing; converted past them\n";
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_numbered(work / "a", numbers);
        const auto inputs = folder_contents(work / "a");

        const run_result planned =
            run_with(p->path, work.path(), {.args = {"-n", "--past-gaps", "a"}});
        EXPECT_EQ(planned.exit_status, 0) << planned.errors;
        EXPECT_EQ(planned.output, lines_of(*p, numbers));
        EXPECT_EQ(planned.errors,
                  expand_names(gaps, *p) +
                      "would convert 5 files in 1 folder, 0 up to date, 0 folders failed, 3 "
                      "warnings\n");
        expect_folder(work / "a", inputs);

        const run_result done =
            run_with(p->path, work.path(), {.args = {"-v", "--past-gaps", "a"}});
        EXPECT_EQ(done.exit_status, 0) << done.errors;
        EXPECT_EQ(done.output, lines_of(*p, numbers));
        EXPECT_EQ(
            done.errors,
            expand_names(gaps, *p) +
                "converted 5 files in 1 folder, 0 up to date, 0 folders failed, 3 warnings\n");
        auto expected = inputs;
        for (const int n : numbers) {
            expected[std::to_string(n) + p->extension] =
                complete_output(*p, 30, static_cast<std::uint16_t>(n));
        }
        expect_folder(work / "a", expected);

        // Nothing new: the update converts nothing and keeps the gaps to its count.
        const run_result again =
            run_with(p->path, work.path(), {.args = {"-u", "-v", "--past-gaps", "a"}});
        EXPECT_EQ(again.exit_status, 0) << again.errors;
        EXPECT_EQ(again.output, "");
        EXPECT_EQ(again.errors,
                  "converted 0 files in 1 folder, 5 up to date, 0 folders failed, 3 warnings (3 "
                  "not shown again by -u: -n shows them)\n");

        // Without it the folder has no 0.bin, and says where its scan files start.
        const run_result plain = run_with(p->path, work.path(), {.args = {"a"}});
        EXPECT_EQ(plain.exit_status, 1);
        EXPECT_EQ(plain.errors,
                  expand_names("{p}: a: no 0.bin; its scan files start at 1.bin; --past-gaps "
                               "converts them\n",
                               *p) +
                      summary_line(0, 1, 0, 1));
    }
}

// A nightly update: a gap after which nothing was ever converted stays in
// the count; a scan file removed after its neighbours were converted is news,
// said on standard error.
TEST(Gaps, UpdateSaysAGapWithOutputsAfterIt) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_numbered(work / "a", {0, 1, 3});
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);

        const run_result quiet = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});
        EXPECT_EQ(quiet.exit_status, 0) << quiet.errors;
        EXPECT_EQ(quiet.errors,
                  "converted 0 files in 1 folder, 2 up to date, 0 folders failed, 1 warning (1 "
                  "not shown again by -u: -n shows them)\n");

        write_numbered(work / "a", {2});
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
        fs::remove(work / "a" / "1.bin");
        const run_result news = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});
        EXPECT_EQ(news.exit_status, 0) << news.errors;
        EXPECT_EQ(news.errors,
                  expand_names("{p}: a: warning: 1.bin is missing; 2.bin and 1 more scan file "
                               "after it were not converted\n",
                               *p) +
                      "converted 0 files in 1 folder, 1 up to date, 0 folders failed, 1 "
                      "warning\n");
    }
}

}  // namespace
