// The files a run reads and writes beside the scans: an update reading an
// output back before it keeps it, the log and the list of folders never an
// input or an output of the run, and the temporaries a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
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

}  // namespace
