// --watch as an instrument meets it: the test writes scaninfo.dat, then
// the scan files row by row over a second or so, while the program
// watches; every output is then the one a run over the finished folders
// makes, nothing is said while a file grows, and a gap and an aborted file
// are each said once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;
using std::chrono::milliseconds;

constexpr std::uint32_t rows = 30;

// Waits until the program `pid` watches `watches` folders through inotify,
// as its fdinfo shows them: its first pass is done. False after 10 s.
bool watching(pid_t pid, int watches) {
    for (int waited = 0; waited < 10000; waited += 10) {
        int seen = 0;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
            std::ifstream info(entry.path());
            for (std::string line; std::getline(info, line);) {
                seen += line.starts_with("inotify wd:") ? 1 : 0;
            }
        }
        if (seen >= watches) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// Writes N.bin of `dir` as the instrument does: row by row, `written` of
// its rows (all by default), into a file made first at its full size
// (`preallocated`) or growing.
void play_scan(const fs::path& dir, int n, bool preallocated = false, std::uint32_t written = rows,
               std::uint32_t height = rows) {
    const bytes content = encode_rows(rows_of(height, static_cast<std::uint16_t>(n)));
    const std::string path = (dir / (std::to_string(n) + ".bin")).string();
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    if (preallocated) {
        ASSERT_EQ(ftruncate(file, static_cast<off_t>(content.size())), 0);
    }
    const std::size_t row = content.size() / height;
    for (std::uint32_t j = 0; j < written; ++j) {
        ASSERT_EQ(pwrite(file, content.data() + j * row, row, static_cast<off_t>(j * row)),
                  static_cast<ssize_t>(row));
        std::this_thread::sleep_for(milliseconds(15));
    }
    close(file);
}

TEST(Watch, PlaysTheInstrument) {
    for (const program* p : both_programs()) {
        for (const bool polled : {false, true}) {
            SCOPED_TRACE(p->name + (polled ? " --poll" : ""));
            temp_dir work;
            const fs::path tree = work / "tree";
            const fs::path a = tree / "a";
            fs::create_directories(a);
            write_file(a / "scaninfo.dat", scan_info_bytes(rows / 10));
            std::vector<std::string> args = {"-w",           "-r",       "-v",  "--past-gaps",
                                             "--settle=0.5", "--idle=2", "tree"};
            if (polled) args.insert(args.begin(), "--poll=0.2");
            child running = spawn(p->path, work.path(), {.args = args});
            // Played once the first pass is done: watching tree and tree/a, or
            // polled, a while after it started.
            if (polled) {
                std::this_thread::sleep_for(milliseconds(500));
            } else {
                ASSERT_TRUE(watching(running.pid, 2));
            }
            play_scan(a, 0);
            play_scan(a, 1, true);       // preallocated, filled in place
            play_scan(a, 3);             // 2.bin skipped
            play_scan(a, 4, false, 12);  // aborted
            std::this_thread::sleep_for(milliseconds(800));
            // A second acquisition, in a folder that appears below.
            const fs::path b = tree / "b";
            fs::create_directory(b);
            write_file(b / "scaninfo.dat", scan_info_bytes(rows / 10));
            play_scan(b, 0);
            play_scan(b, 1);
            const run_result result = finish(running);

            EXPECT_EQ(result.exit_status, 1) << result.errors;
            EXPECT_EQ(result.errors,
                      expand_names("{p}: tree/a: warning: 2.bin is missing; converted past it\n"
                                   "{p}: tree/a/4.bin: ends inside row 12; tree/a/4{ext} not "
                                   "written\n"
                                   "converted 5 files in 2 folders, 0 up to date, 1 folder "
                                   "failed, 1 warning\n",
                                   *p));
            EXPECT_EQ(result.output, expand_names("tree/a/0.bin -> tree/a/0{ext}: 30 rows\n"
                                                  "tree/a/1.bin -> tree/a/1{ext}: 30 rows\n"
                                                  "tree/a/3.bin -> tree/a/3{ext}: 30 rows\n"
                                                  "tree/b/0.bin -> tree/b/0{ext}: 30 rows\n"
                                                  "tree/b/1.bin -> tree/b/1{ext}: 30 rows\n",
                                                  *p));
            for (const auto& [folder, numbers] :
                 std::vector<std::pair<fs::path, std::vector<int>>>{{a, {0, 1, 3}}, {b, {0, 1}}}) {
                for (const int n : numbers) {
                    EXPECT_TRUE(read_file(folder / (std::to_string(n) + p->extension)) ==
                                complete_output(*p, rows, static_cast<std::uint16_t>(n)))
                        << folder << " " << n;
                }
            }
            EXPECT_FALSE(fs::exists(a / ("4" + p->extension)));
        }
    }
}

// A second acquisition in the same folder: a new scaninfo.dat, of another
// height, and its scan files written over the first ones'.
TEST(Watch, NewAcquisitionStartsTheFolderAgain) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path a = work / "a";
        fs::create_directories(a);
        write_file(a / "scaninfo.dat", scan_info_bytes(rows / 10));
        child running = spawn(p->path, work.path(), {.args = {"-w", "--idle=1.5", "a"}});
        ASSERT_TRUE(watching(running.pid, 1));
        play_scan(a, 0);
        play_scan(a, 1);
        std::this_thread::sleep_for(milliseconds(300));
        // The instrument clears the first acquisition's scan files before the
        // second begins: an old scan file left beside a new scaninfo.dat
        // would be a complete scan of it, with rows past its height.
        fs::remove(a / "0.bin");
        fs::remove(a / "1.bin");
        write_file(a / "scaninfo.dat", scan_info_bytes(2));
        play_scan(a, 0, false, 20, 20);
        play_scan(a, 1, false, 20, 20);
        const run_result result = finish(running);

        EXPECT_EQ(result.exit_status, 0) << result.errors;
        EXPECT_EQ(result.errors, "");
        for (const int n : {0, 1}) {
            EXPECT_TRUE(read_file(a / (std::to_string(n) + p->extension)) ==
                        complete_output(*p, 20, static_cast<std::uint16_t>(n)))
                << n;
        }
    }
}

// A folder that fails for a reason of its own (here an output name that is a
// folder) is said once, not at every arrival after.
TEST(Watch, AFailureIsSaidOnce) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path a = work / "a";
        write_inputs(a, rows, 2);
        fs::create_directory(a / ("1" + p->extension));
        child running = spawn(p->path, work.path(), {.args = {"-w", "--idle=1", "a"}});
        ASSERT_TRUE(watching(running.pid, 1));
        play_scan(a, 2);
        play_scan(a, 3);
        const run_result result = finish(running);

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors,
                  expand_names("{p}: a/1{ext}: cannot create: Is a directory\n", *p) +
                      summary_line(1, 1, 0, 1));
    }
}

// Ended by a signal, or by --idle with a scan file still short of rows: the
// file is named, and the status says so.
TEST(Watch, EndsAsARunEnds) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", rows, 1);
        play_scan(work / "a", 1, false, 0);
        write_file(work / "a" / "1.bin", bytes(242 * 5, '\0'));
        child running = spawn(p->path, work.path(), {.args = {"-w", "a"}});
        std::this_thread::sleep_for(milliseconds(500));
        kill(running.pid, SIGINT);
        const run_result interrupted = finish(running);
        EXPECT_EQ(interrupted.exit_status, 1000 + SIGINT);
        EXPECT_EQ(interrupted.errors,
                  expand_names("{p}: a/1.bin: incomplete: 5 rows of 30\n", *p) +
                      "converted 1 file in 1 folder, 0 up to date, 0 folders failed, "
                      "interrupted\n");

        const run_result idle = run_with(p->path, work.path(), {.args = {"-w", "--idle=0.3", "a"}});
        EXPECT_EQ(idle.exit_status, 1);
        EXPECT_EQ(idle.errors, expand_names("{p}: a/1.bin: incomplete: 5 rows of 30\n", *p) +
                                   "converted 0 files in 1 folder, 1 up to date, 0 folders "
                                   "failed\n");

        const run_result usage = run_with(p->path, work.path(), {.args = {"-w", "-n", "a"}});
        EXPECT_EQ(usage.exit_status, 2);
        EXPECT_EQ(usage.errors.substr(0, usage.errors.find('\n')),
                  p->name +
                      ": a dry run cannot watch: '--dry-run' and '--watch' exclude each "
                      "other");
    }
}

}  // namespace
