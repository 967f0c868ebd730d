// The files a run reads and writes beside the scans: an update reading an
// output back before it keeps it, the log and the list of folders never an
// input or an output of the run, and the temporaries a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Dates a file now, as touch does; then waits a little, as the file
// system's clock may lag the precise one.
void touch(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Overwrites `size` bytes of the file at `offset` (from the end where
// negative) with `byte`, keeping its size.
void overwrite(const fs::path& path, long offset, std::size_t size, char byte) {
    bytes content = read_file(path);
    const std::size_t at = offset < 0 ? content.size() - static_cast<std::size_t>(-offset)
                                      : static_cast<std::size_t>(offset);
    for (std::size_t i = at; i < at + size && i < content.size(); ++i) {
        content[i] = byte;
    }
    write_file(path, content);
}

// -u reads an output of the complete size back at both ends before it keeps
// it: a zero-filled file (what a crash leaves of an unflushed one) or a
// foreign one of that size is converted again. The middle is not read: a
// block zeroed there is kept, as the manual says.
TEST(UpdateReadsBack, AFileOfTheRightSizeIsNotEnough) {
    struct change_case {
        std::string name;
        std::function<void(const fs::path& output)> change;
        bool converted;
    };
    const std::vector<change_case> cases = {
        {"untouched", [](const fs::path& out) { touch(out); }, false},
        {"zero-filled", [](const fs::path& out) { overwrite(out, 0, fs::file_size(out), '\0'); },
         true},
        {"foreign", [](const fs::path& out) { overwrite(out, 0, fs::file_size(out), '7'); }, true},
        {"first byte changed", [](const fs::path& out) { overwrite(out, 0, 1, '\t'); }, true},
        {"last byte changed", [](const fs::path& out) { overwrite(out, -1, 1, '\n'); }, true},
        {"first row's last byte changed",  // past a TIFF's header: the pixels
         [](const fs::path& out) { overwrite(out, 24 + 249 - 1, 1, '9'); }, true},
        {"a block in the middle zeroed",
         [](const fs::path& out) {
             overwrite(out, static_cast<long>(fs::file_size(out) / 2) - 128, 256, '\0');
         },
         false},
    };
    for (const program* p : both_programs()) {
        for (const change_case& c : cases) {
            if (p->name == "norvane" && c.name == "first row's last byte changed") {
                continue;  // an image's pixels are not read back
            }
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            const fs::path dir = work / "a";
            write_inputs(dir, 30, 2);
            ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
            const fs::path out = dir / ("0" + p->extension);
            const bytes complete = read_file(out);
            c.change(out);
            const bytes changed = read_file(out);
            touch(out);
            touch(dir / ("1" + p->extension));

            const run_result dry = run_with(p->path, work.path(), {.args = {"-n", "-u", "a"}});
            const run_result result = run_with(p->path, work.path(), {.args = {"-u", "-v", "a"}});

            const std::string line = "a/0.bin -> a/0" + p->extension + ": 30 rows\n";
            EXPECT_EQ(dry.exit_status, 0);
            EXPECT_EQ(dry.output, c.converted ? line : "");
            EXPECT_EQ(result.exit_status, 0) << result.errors;
            EXPECT_EQ(result.output, c.converted ? line : "");
            EXPECT_TRUE(read_file(out) == (c.converted ? complete : changed));
            EXPECT_TRUE(read_file(dir / ("1" + p->extension)) == complete_output(*p, 30, 1));
        }
    }
}

// Under a low open-files limit, where the outputs being converted hold the
// descriptors, an update's read-back of an up-to-date output commits them
// first, as a put does: only the stale outputs are converted, every other is
// kept as up to date.
TEST(UpdateReadsBack, UnderALowOpenFilesLimit) {
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) {
        GTEST_SKIP() << "needs util-linux's prlimit";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", 10, 60);
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
        for (int n = 0; n < 60; n += 2) {
            touch(work / "a" / (std::to_string(n) + ".bin"));
        }

        const run_result result =
            run_with(prlimit, work.path(), {.args = {"--nofile=16:16", p->path, "-u", "-v", "a"}});

        EXPECT_EQ(result.exit_status, 0) << result.errors;
        EXPECT_EQ(result.errors,
                  "converted 30 files in 1 folder, 30 up to date, 0 folders failed\n");
    }
}

// A list of NUL-ended names given without --null is refused before anything
// is converted, naming --null, as a usage error: read as lines it would end
// at its first NUL and convert the first folder only. A list in UTF-16 holds
// NUL bytes in its characters and is read as it is.
TEST(FolderLists, ANulByteWithoutNullIsRefused) {
    const struct {
        const char* name;
        std::string list;
        int status;
        std::string output;  // {ext} expanded
        std::string errors;
    } cases[] = {
        {"NUL-ended names", std::string("a\0b c\0", 6), 2, "",
         "{p}: list: line 1 holds a NUL byte: names ended by NUL need --null\n"},
        {"after a byte-order mark and a line",
         std::string("\xEF\xBB\xBF"
                     "a\nb c\0",
                     9),
         2, "", "{p}: list: line 2 holds a NUL byte: names ended by NUL need --null\n"},
        {"UTF-16 LE lines",
         std::string("\xFF\xFE"
                     "a\0\n\0",
                     6),
         0, "a/0.bin -> a/0{ext}: 30 rows\n", summary_line(1, 1, 0, 0)},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir work;
            write_inputs(work / "a", 30, 1);
            write_inputs(work / "b c", 30, 1);
            write_file(work / "list", c.list);

            const run_result result =
                run_with(p->path, work.path(), {.args = {"-v", "--files-from=list"}});

            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_EQ(result.output, expand_names(c.output, *p));
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_EQ(fs::exists(work / "b c" / ("0" + p->extension)), false);
        }
    }
}

// A signal as the log is opened ends the run as one between files does: by
// that signal, after the interrupted summary, nothing converted.
TEST(Interrupted, AtTheLogsOpenSaysSo) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", 30, 2);
        std::string runner, why;
        run_options options{.args = {"--log=runs.log", "a"}};
        if (!signalled_at_open(p->path, work.path(), "runs.log", SIGTERM, runner, options, why)) {
            GTEST_SKIP() << why;
        }

        const run_result result = run_with(runner, work.path(), options);

        EXPECT_EQ(result.exit_status, 1000 + SIGTERM);
        EXPECT_EQ(result.errors,
                  "converted 0 files in 0 folders, 0 up to date, 0 folders failed, interrupted\n");
        EXPECT_FALSE(fs::exists(work / "a" / ("0" + p->extension)));
    }
}

// The log and the list are files of the run: never an input or an output
// of a folder it converts, by any name; the log is never the list, has one
// name only, and is a regular file or the null device, never waited on.
// The log and the list of a run are never an input or an output of a
// folder it converts, by any name; a folder where one would be met is
// failed before anything of it is written.
TEST(RunFiles, AreNeverInputsOrOutputs) {
    const struct {
        const char* name;
        std::function<void(const fs::path& work, const program& p)> make;
        std::vector<std::string> args;
        int status;
        std::string errors;  // {p}, {ext} expanded; the first line where the folder failed
        std::vector<std::string> unchanged;  // files that hold what they held
        std::vector<std::string> absent;     // outputs not written ({ext} expanded)
    } cases[] = {
        {"a log that is a hard link to a scan file",
         [](const fs::path& work, const program&) {
             fs::create_hard_link(work / "a/0.bin", work / "runs.log");
         },
         {"--log=runs.log", "a"},
         1,
         "{p}: runs.log: has more than one name (a hard link): a log must have one\n",
         {"a/0.bin"},
         {"a/0{ext}"}},
        {"a log that is the list",
         [](const fs::path& work, const program&) { write_file(work / "list", "a\n"); },
         {"--log=list", "--files-from=list"},
         1,
         "{p}: list: is the --files-from list: a log cannot be the list\n",
         {"list"},
         {"a/0{ext}"}},
        {"a scan file that is a link to the log",
         [](const fs::path& work, const program&) {
             write_file(work / "runs.log", "");
             fs::remove(work / "a/1.bin");
             fs::create_symlink("../runs.log", work / "a/1.bin");
         },
         {"--log=runs.log", "a"},
         1,
         "{p}: a/1.bin: is the log of this run, never an input\n",
         {},
         {"a/0{ext}", "a/1{ext}"}},  // nothing of the folder is written
        {"scaninfo.dat a link to the list",
         [](const fs::path& work, const program&) {
             write_file(work / "list", "a\n");
             fs::remove(work / "a/scaninfo.dat");
             fs::create_symlink("../list", work / "a/scaninfo.dat");
         },
         {"--files-from=list"},
         1,
         "{p}: a/scaninfo.dat: is the --files-from list of this run, never an input\n",
         {"list"},
         {"a/0{ext}"}},
        {"a list saved under an output's name in a folder it lists",
         [](const fs::path& work, const program& p) {
             write_file(work / ("a/0" + p.extension), "a\n");
         },
         {"--files-from=a/0{ext}"},
         1,
         "{p}: a/0{ext}: is the --files-from list of this run, never replaced by an output\n",
         {"a/0{ext}"},
         {"a/1{ext}"}},
        {"a log under an output's name",
         [](const fs::path&, const program&) {},
         {"--log=a/1{ext}", "a"},
         1,
         "{p}: a/1{ext}: is the log of this run, never replaced by an output\n",
         {},
         {"a/0{ext}"}},
        {"a log that is a FIFO without a reader",
         [](const fs::path& work, const program&) {
             ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
         },
         {"--log=fifo", "a"},
         1,
         "{p}: fifo: not a regular file\n",
         {},
         {"a/0{ext}"}},
        {"a log that is a device",
         [](const fs::path&, const program&) {},
         {"--log=/dev/zero", "a"},
         1,
         "{p}: /dev/zero: not a regular file\n",
         {},
         {"a/0{ext}"}},
        {"the null device for a log: no log",
         [](const fs::path&, const program&) {},
         {"--log=/dev/null", "a"},
         0,
         "",
         {},
         {}},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            write_inputs(work / "a", 30, 2);
            c.make(work.path(), *p);
            std::map<std::string, bytes> before;
            for (const std::string& name : c.unchanged) {
                const std::string path = expand_names(name, *p);
                before[path] = read_file(work / path);
            }
            std::vector<std::string> args;
            for (const std::string& arg : c.args) args.push_back(expand_names(arg, *p));

            const run_result result = run_with(p->path, work.path(), {.args = args});

            EXPECT_EQ(result.exit_status, c.status);
            const std::string errors = expand_names(c.errors, *p);
            EXPECT_EQ(result.errors.substr(0, errors.size()), errors);
            for (const auto& [path, content] : before) {
                EXPECT_TRUE(read_file(work / path) == content) << path << " changed";
            }
            for (const std::string& name : c.absent) {
                EXPECT_FALSE(fs::exists(work / expand_names(name, *p))) << name;
            }
        }
    }
}

// Dates a file `age` before now.
void make_old(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The temporary files a killed run left where a folder's outputs go are
// reported as the folder is converted, or fails: how many and the oldest,
// each by name in a dry run; never removed, since one another run is still writing looks
// the same. Names of other patterns, and temporaries newer than the run
// (another run's, live), are not reported.
TEST(LeftoverTemporaries, AreReportedNotRemoved) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string folder;  // where the outputs go
        std::string errors;  // {p}, {ext} expanded
        int status = 0;
    } cases[] = {
        {"a named folder",
         {"a"},
         "a",
         "{p}: a: warning: 2 temporary files left by interrupted runs, the oldest "
         ".1{ext}.0123456789.tmp; remove them once no run writes here (-n names them)\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n"},
        {"a dry run",
         {"-n", "a"},
         "a",
         "{p}: a: warning: .0{ext}.AbCdEfGhIj.tmp is a temporary file left by an interrupted run; "
         "remove it once no run writes here\n"
         "{p}: a: warning: .1{ext}.0123456789.tmp is a temporary file left by an interrupted run; "
         "remove it once no run writes here\n"
         "would convert 2 files in 1 folder, 0 up to date, 0 folders failed, 2 warnings\n"},
        {"a searched tree",
         {"-r", "t"},
         "t/a",
         "{p}: t/a: warning: 2 temporary files left by interrupted runs, the oldest "
         ".1{ext}.0123456789.tmp; remove them once no run writes here (-n names them)\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n"},
        {"an output folder",
         {"-o", "out", "a"},
         "out",
         "{p}: out/: warning: 2 temporary files left by interrupted runs, the oldest "
         ".1{ext}.0123456789.tmp; remove them once no run writes here (-n names them)\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n"},
        {"a folder that fails",
         {"f"},
         "f",
         "{p}: f/1.bin: ends inside row 0; f/1{ext} not written\n"
         "{p}: f: warning: 2 temporary files left by interrupted runs, the oldest "
         ".1{ext}.0123456789.tmp; remove them once no run writes here (-n names them)\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed, 1 warning\n",
         1},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            write_inputs(work / "a", 30, 2);
            write_inputs(work / "t/a", 30, 2);
            write_inputs(work / "f", 30, 2);
            fs::resize_file(work / "f/1.bin", 100);  // cut inside its first row
            fs::create_directories(work / c.folder);
            const fs::path at = work / c.folder;
            const std::string ext = p->extension;
            const std::vector<std::pair<std::string, std::chrono::seconds>> files = {
                {".0" + ext + ".AbCdEfGhIj.tmp", std::chrono::hours(1)},
                {".1" + ext + ".0123456789.tmp", std::chrono::hours(2)},  // the oldest
                {".0" + ext + ".short.tmp", std::chrono::hours(3)},       // not the pattern
                {".0" + ext + ".ABCDEFGHI-.tmp", std::chrono::hours(3)},
                {".x" + ext + ".0123456789.tmp", std::chrono::hours(3)},
                {".0.other.0123456789.tmp", std::chrono::hours(3)},
            };
            for (const auto& [name, age] : files) {
                write_file(at / name, "partial");
                make_old(at / name, age);
            }
            // Another run's, being written as this one starts.
            const std::string live = ".1" + ext + ".LiveLiveLi.tmp";
            write_file(at / live, "partial");
            fs::last_write_time(at / live,
                                fs::file_time_type::clock::now() + std::chrono::seconds(30));

            const run_result result = run_with(p->path, work.path(), {.args = c.args});

            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            for (const auto& [name, age] : files) {
                EXPECT_TRUE(fs::exists(at / name)) << name << " removed";
            }
            EXPECT_TRUE(fs::exists(at / live));
        }
    }
}

// An output folder reached through a FUSE view of a scan tree (bindfs, whose
// inode numbers are not the tree's) is the tree under another name, as the
// mount table's source tells: outputs that would land inside the tree, or in
// a tree searched through the view, are refused before anything is written,
// as for a bind mount.
TEST(FuseViews, OfAScanTreeAreTheTree) {
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/usr/bin/bindfs")) {
        GTEST_SKIP() << "needs root, /dev/fuse and bindfs";
    }
    const struct {
        std::vector<std::string> args;
        int status;
        std::string errors;  // {p} expanded
    } cases[] = {
        {{"-r", "-o", "view/out", "tree"},
         1,
         "{p}: view/out: output folder at or below the scan folder tree: their outputs would "
         "mix\n"},
        {{"-r", "-o", "tree/out", "view"},
         1,
         "{p}: tree/out: output folder at or below the scan folder view: their outputs would "
         "mix\n"},
        // As for a bind mount: the scan tree under another name is refused.
        {{"-r", "-o", "view", "tree"},
         1,
         "{p}: view: output folder at or below the scan folder tree: their outputs would mix\n"},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.args[2] + " " + c.args[3]);
            temp_dir work;
            write_inputs(work / "tree/a", 30, 1);
            write_inputs(work / "tree/b", 30, 1);
            fs::create_directories(work / "tree/out");
            fs::create_directory(work / "view");
            const std::string view = (work / "view").string();
            const std::string mount = "bindfs '" + (work / "tree").string() + "' '" + view + "'";
            if (std::system((mount + " 2>/dev/null").c_str()) != 0) {
                GTEST_SKIP() << "bindfs cannot mount here";
            }

            const run_result result = run_with(p->path, work.path(), {.args = c.args});

            std::system(("umount '" + view + "'").c_str());
            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_TRUE(fs::is_empty(work / "tree/out")) << "outputs inside the scan tree";
            EXPECT_EQ(fs::exists(work / "tree/a" / ("0" + p->extension)), c.status == 0);
        }
    }
}

}  // namespace
