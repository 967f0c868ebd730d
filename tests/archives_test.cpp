// Archives: -r converts every scan folder of a tree as naming it would, -u
// converts only what is missing or stale, and a terminal shows a status line
// that never reaches a pipe or a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "support.hpp"
#include "tiff_check.hpp"

namespace {

using namespace test;

struct output_file_state {
    ino_t inode = 0;
    std::int64_t modified = 0;
    bool operator==(const output_file_state&) const = default;
};

output_file_state state_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

// Dates a file now, as touch does; then waits a little, as the file
// system's clock may lag the precise one.
void touch(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A tree: scan folders at three depths, folders without scaninfo.dat, a link
// back up (a loop if followed) and a link to a scan folder.
const std::vector<std::pair<std::string, int>> tree_folders = {
    {"a", 2}, {"a/sub", 1}, {"b/c", 1}, {"b/c/Z", 1}, {"b/c/d", 1}};

void build_tree(const fs::path& tree) {
    for (const auto& [folder, files] : tree_folders) write_inputs(tree / folder, 30, files);
    fs::create_directories(tree / "empty");
    fs::create_directory_symlink("..", tree / "a" / "loop");
    fs::create_directory_symlink("a", tree / "link-to-a");
}

// -r converts each scan folder as naming it would, parents before children
// and names in byte order, follows no link, and reports a folder it cannot
// read while the search goes on.
TEST(Recursive, ConvertsEveryScanFolderOfATree) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        build_tree(work / "tree");
        fs::create_directories(work / "tree" / "locked" / "inside");
        write_inputs(work / "tree" / "locked" / "inside", 30, 1);
        const bool root = geteuid() == 0;
        const passwd* nobody = getpwnam("nobody");
        const int user = root && nobody != nullptr ? static_cast<int>(nobody->pw_uid) : -1;
        if (root) {
            // The program runs as nobody, for whom "locked" is unreadable.
            for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
                if (entry.is_directory() && !entry.is_symlink()) {
                    fs::permissions(entry.path(), fs::perms::all);
                }
            }
            fs::permissions(work.path(), fs::perms::all);
        }
        chmod((work / "tree" / "locked").c_str(), 0);

        const run_result result =
            run_with(p->path, work.path(), {.args = {"-rv", "tree"}, .user = user});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name +
                                     ": tree/locked: Permission denied\n"
                                     "converted 6 files in 6 folders, 0 up to date, 1 "
                                     "folder failed\n");
        std::string expected_lines;
        for (const auto& [folder, files] : {std::pair<std::string, int>{"a", 2},
                                            {"a/sub", 1},
                                            {"b/c", 1},
                                            {"b/c/Z", 1},
                                            {"b/c/d", 1}}) {
            for (int n = 0; n < files; ++n) {
                const std::string base = "tree/" + folder + "/" + std::to_string(n);
                expected_lines += base + ".bin -> " + base + p->extension + ": 30 rows\n";
            }
        }
        EXPECT_EQ(result.output, expected_lines);
        for (const auto& [folder, files] : tree_folders) {
            for (int n = 0; n < files; ++n) {
                EXPECT_EQ(read_file(work / "tree" / folder / (std::to_string(n) + p->extension)),
                          complete_output(*p, 30, static_cast<std::uint16_t>(n)))
                    << folder;
            }
        }
        chmod((work / "tree" / "locked").c_str(), 0755);
        EXPECT_FALSE(fs::exists(work / "tree" / "locked" / "inside" / ("0" + p->extension)));
        EXPECT_TRUE(fs::is_empty(work / "tree" / "empty"));
    }
}

// -r -o mirrors the tree below DIR and leaves a read-only tree untouched.
TEST(Recursive, MirrorsTheTreeIntoAnOutputFolder) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        build_tree(work / "card");
        fs::create_directory(work / "out");
        std::map<std::string, std::map<std::string, bytes>> inputs;
        for (const auto& [folder, files] : tree_folders) {
            inputs[folder] = folder_contents(work / "card" / folder);
        }
        for (const auto& entry : fs::recursive_directory_iterator(work / "card")) {
            if (!entry.is_symlink())
                chmod(entry.path().c_str(), entry.is_directory() ? 0555 : 0444);
        }
        chmod((work / "card").c_str(), 0555);

        const run_result result =
            run_with(p->path, work.path(), {.args = {"-r", "-o", "out", "card"}});

        EXPECT_EQ(result.exit_status, 0) << result.errors;
        EXPECT_EQ(result.errors, "");
        for (const auto& [folder, files] : tree_folders) {
            SCOPED_TRACE(folder);
            expect_folder(work / "card" / folder, inputs[folder]);
            for (int n = 0; n < files; ++n) {
                EXPECT_EQ(read_file(work / "out" / folder / (std::to_string(n) + p->extension)),
                          complete_output(*p, 30, static_cast<std::uint16_t>(n)));
            }
        }
        EXPECT_FALSE(fs::exists(work / "out" / "empty"));
        EXPECT_FALSE(fs::exists(work / "out" / "link-to-a"));
        for (const auto& entry : fs::recursive_directory_iterator(work / "card")) {
            if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
        }
        chmod((work / "card").c_str(), 0755);
    }
}

// A tree with no scan folder at all is an error, not a silent success.
TEST(Recursive, NoScanFolder) {
    for (const program* p : both_programs()) {
        temp_dir work;
        fs::create_directories(work / "tree" / "x");
        const run_result result = run_with(p->path, work.path(), {.args = {"-r", "tree"}});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name + ": tree: no scan folders (no scaninfo.dat)\n" +
                                     summary_line(0, 1, 0, 1));
    }
}

std::map<int, output_file_state> outputs_of(const program& p, const fs::path& dir, int files) {
    std::map<int, output_file_state> states;
    for (int n = 0; n < files; ++n) {
        const fs::path path = dir / (std::to_string(n) + p.extension);
        if (fs::exists(path)) states[n] = state_of(path);
    }
    return states;
}

// -u rewrites nothing that is up to date, only what a newer scan file or
// scaninfo.dat made stale, and after a failure only what is missing.
TEST(Update, ConvertsOnlyWhatIsMissingOrStale) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 5);
        const auto update = [&] {
            return run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});
        };

        run_result result = update();  // nothing converted yet: everything is
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.errors, "converted 5 files in 1 folder, 0 up to date, 0 folders failed\n");
        const auto first = outputs_of(*p, dir, 5);
        ASSERT_EQ(first.size(), 5u);

        result = update();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "converted 0 files in 1 folder, 5 up to date, 0 folders failed\n");
        EXPECT_EQ(outputs_of(*p, dir, 5), first) << "an up-to-date output was rewritten";

        touch(dir / "2.bin");  // newer than its output
        result = update();
        EXPECT_EQ(result.output, "a/2.bin -> a/2" + p->extension + ": 30 rows\n");
        auto now = outputs_of(*p, dir, 5);
        for (int n : {0, 1, 3, 4}) EXPECT_EQ(now[n], first.at(n)) << n;
        EXPECT_NE(now[2].inode, first.at(2).inode);

        touch(dir / "scaninfo.dat");
        result = update();
        EXPECT_EQ(result.errors, "converted 5 files in 1 folder, 0 up to date, 0 folders failed\n");

        // A short 3.bin: converted up to 2, nothing left for 3; once mended,
        // only 3 onwards are converted.
        fs::remove(dir / ("3" + p->extension));
        fs::remove(dir / ("4" + p->extension));
        write_file(dir / "3.bin", encode_rows(rows_of(29, 3)));
        result = update();
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_FALSE(fs::exists(dir / ("3" + p->extension)));
        write_file(dir / "3.bin", encode_rows(rows_of(30, 3)));
        result = update();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, "a/3.bin -> a/3" + p->extension + ": 30 rows\na/4.bin -> a/4" +
                                     p->extension + ": 30 rows\n");
        for (int n = 0; n < 5; ++n) {
            EXPECT_EQ(read_file(dir / (std::to_string(n) + p->extension)),
                      complete_output(*p, 30, static_cast<std::uint16_t>(n)));
        }
    }
}

// Dates a file an hour back, as cp -p, tar x or touch -d leave a copy: its
// change time is still new.
void date_an_hour_back(const fs::path& path) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
}

// -u trusts neither an old modification time that a copy kept nor an
// output of a size no complete output has: each case changes one file
// after a full run, and exactly the outputs it makes stale are converted
// again.
TEST(Update, DistrustsKeptTimesAndIncompleteOutputs) {
    struct stale_case {
        const char* name;
        std::function<void(const fs::path& dir, const program& p)> change;
        std::vector<int> converted;  // again, by the next -u run
    };
    const stale_case cases[] = {
        {"a changed scan file put back with its old time (cp -p)",
         [](const fs::path& dir, const program&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             write_file(dir / "2.bin", encode_rows(rows_of(30, 7)));
             date_an_hour_back(dir / "2.bin");
         },
         {2}},
        {"scaninfo.dat dated back (touch -d)",
         [](const fs::path& dir, const program&) { date_an_hour_back(dir / "scaninfo.dat"); },
         {0, 1, 2, 3}},
        {"an output cut to half its size, dated now",
         [](const fs::path& dir, const program& p) {
             const fs::path out = dir / ("1" + p.extension);
             fs::resize_file(out, fs::file_size(out) / 2);
             touch(out);
         },
         {1}},
        {"an empty output",
         [](const fs::path& dir, const program& p) {
             write_file(dir / ("3" + p.extension), "");
             touch(dir / ("3" + p.extension));
         },
         {3}},
        {"an output longer than a complete one (a TIFF by one byte)",
         [](const fs::path& dir, const program& p) {
             const fs::path out = dir / ("0" + p.extension);
             fs::resize_file(out, fs::file_size(out) + (p.name == "norvane" ? 1 : 30 * 1000));
             touch(out);
         },
         {0}},
    };
    for (const program* p : both_programs()) {
        for (const stale_case& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            const fs::path dir = work / "a";
            write_inputs(dir, 30, 4);
            ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
            c.change(dir, *p);

            const run_result result = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});

            std::string expected;
            for (const int n : c.converted) {
                expected += "a/" + std::to_string(n) + ".bin -> a/" + std::to_string(n) +
                            p->extension + ": 30 rows\n";
            }
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.output, expected);
            for (int n = 0; n < 4; ++n) {
                const bool rescanned = n == 2 && c.converted == std::vector<int>{2};
                EXPECT_EQ(read_file(dir / (std::to_string(n) + p->extension)),
                          complete_output(*p, 30, static_cast<std::uint16_t>(rescanned ? 7 : n)))
                    << n;
            }
        }
    }
}

// Any cut of an output is converted again, however its size falls: inside a
// number, by one byte, or a whole row off where the rows left are all alike
// (a table's size then still looks like a complete one's).
TEST(Update, ConvertsEveryCutOutputAgain) {
    struct cut_case {
        const char* name;
        std::function<std::uintmax_t(std::uintmax_t size, const program& p)> cut_to;
    };
    const cut_case cases[] = {
        {"to 75 %", [](std::uintmax_t size, const program&) { return size * 3 / 4; }},
        {"by one byte", [](std::uintmax_t size, const program&) { return size - 1; }},
        {"by its last row",
         [](std::uintmax_t size, const program& p) {
             return size - (p.name == "norvane" ? 250 : size / 30);
         }},
    };
    // 30 rows alike, all three-digit values.
    const bytes scan = encode_rows(std::vector<scan_record>(30, patterned_record(5, 100, 1)));
    for (const program* p : both_programs()) {
        for (const cut_case& c : cases) {
            SCOPED_TRACE(p->name + ": cut " + c.name);
            temp_dir work;
            const fs::path dir = work / "a";
            fs::create_directories(dir);
            write_file(dir / "scaninfo.dat", scan_info_bytes(3));
            write_file(dir / "0.bin", scan);
            ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
            const fs::path out = dir / ("0" + p->extension);
            const bytes complete = read_file(out);
            fs::resize_file(out, c.cut_to(complete.size(), *p));
            touch(out);

            const run_result result = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});

            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.output, "a/0.bin -> a/0" + p->extension + ": 30 rows\n");
            EXPECT_EQ(result.errors,
                      "converted 1 file in 1 folder, 0 up to date, 0 folders failed\n");
            EXPECT_EQ(read_file(out), complete);
        }
    }
}

// The menu leaves a partial output where there was none (an image without
// its directory, which libtiff refuses); it is dated a second before its
// scan file, so -u converts it again and reports the failure again.
TEST(Update, DistrustsTheMenusPartialOutput) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 4);
        write_file(dir / "3.bin", encode_rows(rows_of(29, 3)));
        run_program(p->path, dir, "1\n9\n");
        ASSERT_TRUE(fs::exists(dir / ("3" + p->extension)));
        const bytes partial = read_file(dir / ("3" + p->extension));
        EXPECT_EQ(fs::last_write_time(dir / ("3" + p->extension)),
                  fs::last_write_time(dir / "3.bin") - std::chrono::seconds(1));
        if (p->name == "norvane") {
            EXPECT_TRUE(libtiff_refuses(dir / "3.tif")) << "an image without its directory";
        }

        const run_result result = run_with(p->path, work.path(), {.args = {"-u", "a"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name + ": a/3.bin: ends inside row 29; a/3" + p->extension +
                                     " not written\n" + summary_line(0, 1, 3, 1));
        EXPECT_EQ(read_file(dir / ("3" + p->extension)), partial);  // an earlier output stays
    }
}

// The newest time of a file: its modification or its status change, in ns.
std::int64_t newest_time(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    return std::max(ns(status.st_mtim), ns(status.st_ctim));
}

void set_modified(const fs::path& path, std::int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What -u checks, as the manual and the README tell it: the times of the
// scan file and scaninfo.dat against the output's (an equal time is up to
// date, a nanosecond older is not), the output's size, and its two ends
// (other bytes of the complete size are converted again; more cases in
// run_files_test.cpp). norvane tells the size from the row count alone and
// does not open the scan file; telmora reads the scan file's rows for it, so
// a scan file short of rows is converted again, and fails.
TEST(Update, ChecksTimesTheExactSizeAndTheEnds) {
    struct check_case {
        const char* name;
        // Changes 0.out (or its inputs) after a full run.
        std::function<void(const fs::path& dir, const program& p)> change;
        bool norvane_converts, telmora_converts;  // 0.bin again
    };
    const check_case cases[] = {
        {"the output dated exactly at its newest input's time",
         [](const fs::path& dir, const program& p) {
             set_modified(dir / ("0" + p.extension),
                          std::max(newest_time(dir / "0.bin"), newest_time(dir / "scaninfo.dat")));
         },
         false, false},
        {"the output a nanosecond older than its scan file",
         [](const fs::path& dir, const program& p) {
             touch(dir / "0.bin");
             set_modified(dir / ("0" + p.extension), newest_time(dir / "0.bin") - 1);
         },
         true, true},
        {"the output a nanosecond older than scaninfo.dat",
         [](const fs::path& dir, const program& p) {
             touch(dir / "scaninfo.dat");
             set_modified(dir / ("0" + p.extension), newest_time(dir / "scaninfo.dat") - 1);
         },
         true, true},
        {"other bytes of the complete size, dated now",
         [](const fs::path& dir, const program& p) {
             const fs::path out = dir / ("0" + p.extension);
             write_file(out, bytes(fs::file_size(out), 'x'));
             touch(out);
         },
         true, true},
        {"the scan file cut to 29 rows, the output dated after it",
         [](const fs::path& dir, const program& p) {
             fs::resize_file(dir / "0.bin", 29 * 242);
             touch(dir / ("0" + p.extension));
         },
         false, true},
    };
    for (const program* p : both_programs()) {
        for (const check_case& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            const fs::path dir = work / "a";
            write_inputs(dir, 30, 1);
            ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
            c.change(dir, *p);
            const fs::path out = dir / ("0" + p->extension);
            const bytes before = read_file(out);
            const bool cut_scan = fs::file_size(dir / "0.bin") < 30 * 242;
            const bool converts = p->name == "norvane" ? c.norvane_converts : c.telmora_converts;

            const run_result result = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});

            if (!converts) {
                EXPECT_EQ(result.exit_status, 0) << result.errors;
                EXPECT_EQ(result.output, "");
                EXPECT_EQ(result.errors, summary_line(0, 1, 1, 0));
                EXPECT_EQ(read_file(out), before) << "an up-to-date output was rewritten";
            } else if (cut_scan) {
                EXPECT_EQ(result.exit_status, 1);
                EXPECT_EQ(result.errors, p->name + ": a/0.bin: ends inside row 29; a/0" +
                                             p->extension + " not written\n" +
                                             summary_line(0, 1, 0, 1));
                EXPECT_EQ(read_file(out), before) << "the earlier output stays";
            } else {
                EXPECT_EQ(result.exit_status, 0) << result.errors;
                EXPECT_EQ(result.output, "a/0.bin -> a/0" + p->extension + ": 30 rows\n");
                EXPECT_EQ(read_file(out), complete_output(*p, 30, 0));
            }
        }
    }
}

// A scaninfo.dat whose row count is refused, beside an output that looks up
// to date and a scan file larger than any scan: -u reads nothing for the
// check (the file would not fit where rows are read), refuses the folder as
// a run without -u does, and the output stays.
TEST(Update, RefusedRowCountIsNotReadForTheCheck) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 1);
        write_file(dir / "scaninfo.dat", scan_info_bytes(0x7FFF));
        write_file(dir / "0.bin", encode_rows(rows_of(3000)));
        write_file(dir / ("0" + p->extension), "an earlier result");

        const run_result result = run_with(p->path, work.path(), {.args = {"-u", "a"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name +
                                     ": a: scaninfo.dat gives 327670 rows; a scan has at most "
                                     "390; a/0" +
                                     p->extension + " not written\n" + summary_line(0, 1, 0, 1));
        EXPECT_EQ(read_file(dir / ("0" + p->extension)), "an earlier result");
    }
}

// A run stopped by SIGINT and run again with -u ends with every output
// equal to a fresh run's.
TEST(Update, AfterAnInterruptedRun) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 390, 1);
        const bytes scan = read_file(dir / "0.bin");
        for (int n = 1; n < 200; ++n) write_file(dir / (std::to_string(n) + ".bin"), scan);
        child running = spawn(p->path, work.path(), {.args = {"-u", "-v", "a"}, .terminal = true});
        ASSERT_TRUE(read_until(running, "a/0.bin"));
        kill(running.pid, SIGINT);
        const int stopped = finish(running).exit_status;
        EXPECT_TRUE(stopped == 1000 + SIGINT || stopped == 0) << stopped;  // or done before it

        const run_result result = run_with(p->path, work.path(), {.args = {"-u", "a"}});

        EXPECT_EQ(result.exit_status, 0) << result.errors;
        const bytes whole = complete_output(*p, 390, 0);
        for (int n = 0; n < 200; ++n) {
            EXPECT_TRUE(read_file(dir / (std::to_string(n) + p->extension)) == whole) << n;
        }
        EXPECT_EQ(folder_contents(dir).size(), 401u) << "something left behind";
    }
}

// On a terminal, a run of more than half a second shows a status line on
// standard error, cleared before an error line and at the end; through a
// pipe not one byte of it is written.
TEST(Progress, OnATerminalOnly) {
    for (const program* p : both_programs()) {
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(p->name + (terminal ? " terminal" : " pipe"));
            temp_dir work;
            for (const char* folder : {"a", "b", "c"}) {
                fs::create_directories(work / "tree" / folder);
            }
            write_inputs(work / "tree" / "a", 30, 1);
            write_inputs(work / "tree" / "b", 30, 2);
            write_inputs(work / "tree" / "c", 30, 1);
            write_file(work / "tree" / "b" / "1.bin", encode_rows(rows_of(29)));
            // The open of a's 0.bin takes longer than the half second
            // before the status line shows.
            std::string runner, why;
            // -j1: the stall is at the n-th open, counted in one thread's order.
            run_options options{.args = {"-j1", "-r", "tree"}, .terminal_errors = terminal};
            if (!stalled_at_open(p->path, work.path(), "0.bin", 600, runner, options, why)) {
                GTEST_SKIP() << why;
            }
            const run_result result = run_with(runner, work.path(), options);

            EXPECT_EQ(result.exit_status, 1);
            const std::string error = p->name + ": tree/b/1.bin: ends inside row 29; tree/b/1" +
                                      p->extension + " not written";
            const std::string summary =
                "converted 3 files in 3 folders, 0 up to date, 1 folder failed";
            if (!terminal) {
                EXPECT_EQ(result.errors, error + "\n" + summary + "\n");
                continue;
            }
            // A terminal shows each line break as "\r\n".
            const std::size_t status = result.errors.find(" folders, ");
            ASSERT_NE(status, std::string::npos) << result.errors;
            const std::size_t error_at = result.errors.find(error);
            ASSERT_NE(error_at, std::string::npos) << result.errors;
            // Cleared: a carriage return, then erased to the end of the line.
            const std::string before_error = result.errors.substr(0, error_at);
            EXPECT_TRUE(before_error.ends_with("\r\033[K")) << before_error;
            EXPECT_TRUE(result.errors.ends_with(summary + "\r\n")) << result.errors;
            // Erased before each drawing and before each line that follows
            // one, so that no part of a longer line, or of one that a
            // narrowed terminal wrapped, stays: between erasures, a drawing
            // alone, or the error and the summary.
            std::vector<std::string> pieces{""};
            for (std::size_t at = 0; at < result.errors.size();) {
                if (result.errors.compare(at, 4, "\r\033[K") == 0) {
                    pieces.emplace_back();
                    at += 4;
                } else {
                    pieces.back() += result.errors[at++];
                }
            }
            EXPECT_EQ(pieces.front(), "");
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                const std::string& piece = pieces[i];
                if (!piece.starts_with(error) && !piece.starts_with(summary)) {
                    EXPECT_NE(piece.find(" folders, "), std::string::npos) << piece;
                    EXPECT_EQ(piece.find_first_of("\r\n"), std::string::npos) << piece;
                }
            }
        }
    }
}

}  // namespace
