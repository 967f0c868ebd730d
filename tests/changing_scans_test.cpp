// A scan file that changes while it is converted never leaves an output
// that an update calls up to date: the run is held still at the making of
// the output's temporary file, after the scan file was read, while the scan
// file is written anew; a later update converts it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

TEST(ChangingScans, ChangedWhileConvertedIsConvertedAgain) {
    enum class mode { command_line, update, menu, elsewhere };
    const struct {
        mode how;
        const char* name;
    } cases[] = {{mode::command_line, "command line"},
                 {mode::update, "-u"},
                 {mode::menu, "menu"},
                 {mode::elsewhere, "-o"}};
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir work;
            const fs::path dir = c.how == mode::menu ? work.path() : work / "a";
            write_inputs(dir, 30, 2);
            if (c.how == mode::update) {
                // 0's output cut short, which an update converts again (a copy of
                // the folder keeps that, where it would not keep times).
                ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
                write_file(dir / ("0" + p->extension), "cut");
            }
            temp_dir scratch;
            const fs::path trace = scratch / "trace";
            std::string runner, why;
            // With -o the scan files are in a folder of their own, not the outputs'.
            const bool elsewhere = c.how == mode::elsewhere;
            const fs::path outputs = elsewhere ? work / "out" : dir;
            if (elsewhere) {
                fs::create_directory(outputs);
            }
            std::vector<std::string> args = {"a"};
            if (c.how == mode::update) args.insert(args.begin(), "-u");
            if (elsewhere) args.insert(args.begin(), {"-o", "out"});
            run_options options =
                c.how == mode::menu ? run_options{.input = "1\n9\n"} : run_options{.args = args};
            if (!held_at_open(p->path, work.path(), ".0" + p->extension + ".*", trace, runner,
                              options, why)) {
                GTEST_SKIP() << why;
            }
            child running = spawn(runner, work.path(), options);
            ASSERT_TRUE(wait_until_held(trace)) << "not held at the output of 0.bin";
            // Read already, its output not yet written: the instrument writes it again.
            write_file(dir / "0.bin", encode_rows(rows_of(30, 7)));
            kill(running.pid, SIGCONT);  // the program itself: strace is not its parent
            const run_result held = finish(running);
            ASSERT_EQ(held.exit_status, 0) << held.errors;

            const std::string folder = c.how == mode::menu ? "." : "a";
            std::vector<std::string> again = {"-u", "-v", folder};
            if (elsewhere) again.insert(again.begin(), {"-o", "out"});
            const run_result update = run_with(p->path, work.path(), {.args = again});
            EXPECT_EQ(update.exit_status, 0) << update.errors;
            EXPECT_EQ(update.output,
                      expand_names(folder + "/0.bin -> " + (elsewhere ? "out" : folder) +
                                       "/0{ext}: 30 rows\n",
                                   *p));
            EXPECT_EQ(update.errors,
                      "converted 1 file in 1 folder, 1 up to date, 0 folders failed\n");
            EXPECT_TRUE(read_file(outputs / ("0" + p->extension)) == complete_output(*p, 30, 7));
            EXPECT_TRUE(read_file(outputs / ("1" + p->extension)) == complete_output(*p, 30, 1));
        }
    }
}

}  // namespace
