// Outputs of several folders wait to be committed together: the run's first
// folder at once, the folders after it in one batch, each reported (-v lines,
// log line, failures) once its outputs are durable, in the order the folders
// were converted. What the system calls show is read from strace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

constexpr std::uint32_t rows = 20;
// Folder f holds f + 1 scan files, so that the temporary file of N.EXT is
// made in the folders from N on only.
const std::vector<std::string> folders{"a", "b", "c", "d"};

struct traced {
    run_result result;
    std::vector<std::string> calls;  // strace's lines
};

bool strace_works() {
    return fs::exists("/usr/bin/strace") &&
           std::system("/usr/bin/strace -o /dev/null true 2>/dev/null") == 0;
}

// Runs `p` with `args` in `dir` under strace, tracing `calls` and putting in
// what `inject` says; `options_of_strace` are strace's own (-y: each
// descriptor with its path).
traced run_traced(const program& p, const fs::path& dir, const std::string& calls,
                  const std::string& inject, const std::vector<std::string>& args,
                  const std::vector<std::string>& options_of_strace = {}) {
    const fs::path trace = dir / "trace";
    run_options options;
    // LeakSanitizer cannot work in a traced program (the sanitizer build).
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.args = {
        "-f",
        "-qq",
        "-o",
        trace.string(),
        "-E",
        "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
        "-e",
        "trace=" + calls};
    if (!inject.empty()) {
        options.args.insert(options.args.end(), {"-e", inject});
    }
    options.args.insert(options.args.end(), options_of_strace.begin(), options_of_strace.end());
    options.args.push_back(p.path);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.kind = input_kind::closed;
    traced t{run_with("/usr/bin/strace", dir, options), {}};
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        t.calls.push_back(line);
    }
    fs::remove(trace);
    return t;
}

// The index of the `k`-th (from 1) traced call holding both texts, or -1.
long nth_call(const std::vector<std::string>& calls, const std::string& call,
              const std::string& text, int k) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find(call) != std::string::npos && calls[i].find(text) != std::string::npos &&
            --k == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

void make_tree(const fs::path& tree) {
    for (std::size_t f = 0; f < folders.size(); ++f) {
        write_inputs(tree / folders[f], rows, static_cast<int>(f + 1));
    }
}

class Batches : public testing::TestWithParam<const program*> {};

// The first folder's outputs get their names as it ends, before the second
// folder's are made; the later folders' outputs wait together until the last
// is written. Every output is complete, the -v lines and the log come in the
// folders' order.
TEST_P(Batches, SpanFoldersAfterTheFirst) {
    const program& p = *GetParam();
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    temp_dir dir;
    make_tree(dir / "tree");
    // -j1: the folders of one batch, in one worker (with more, each has its own).
    const traced t = run_traced(p, dir.path(), "openat,renameat,renameat2,fsync", "",
                                {"-j1", "-r", "-v", "--log=log", "tree"});
    ASSERT_EQ(t.result.exit_status, 0) << t.result.errors;
    EXPECT_EQ(t.result.errors, summary_line(10, 4, 0, 0));

    const std::string ext = p.extension;
    std::string verbose, log;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (std::size_t n = 0; n <= f; ++n) {
            const std::string file = "tree/" + folders[f] + "/" + std::to_string(n);
            verbose += file + ".bin -> " + file + ext + ": " + std::to_string(rows) + " rows\n";
            EXPECT_TRUE(read_file(dir / (file + ext)) ==
                        complete_output(p, rows, static_cast<std::uint16_t>(n)))
                << file << ext << " is not the complete output";
        }
        log += "ok\t" + std::to_string(f + 1) + "\t0\ttree/" + folders[f] + "\n";
    }
    EXPECT_EQ(t.result.output, verbose);
    EXPECT_EQ(read_file(dir / "log"), log);

    // a/0 renamed before b/0's temporary file is made.
    const std::string temporary0 = "\".0" + ext + ".";
    const long a_renamed = nth_call(t.calls, "rename", temporary0, 1);
    const long b_made = nth_call(t.calls, "O_CREAT", temporary0, 2);
    ASSERT_GE(a_renamed, 0);
    ASSERT_GE(b_made, 0);
    EXPECT_LT(a_renamed, b_made) << "the first folder waited";
    // b/0 renamed only after d/3's temporary file, the last output, is made.
    const long b_renamed = nth_call(t.calls, "rename", temporary0, 2);
    const long d3_made = nth_call(t.calls, "O_CREAT", "\".3" + ext + ".", 1);
    ASSERT_GE(b_renamed, 0);
    ASSERT_GE(d3_made, 0);
    EXPECT_GT(b_renamed, d3_made) << "the later folders did not wait together";
}

// A flush that fails for the batch of the later folders: each of them is
// reported failed at its first output, with the reason and how many more of
// its outputs are not written, in the folders' order, and logged so; none of
// their outputs appears. The first folder,
// committed on its own, stays converted.
TEST_P(Batches, FailedFlushFailsEveryFolderOfTheBatch) {
    const program& p = *GetParam();
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    // -j1: the folders of one batch, in one worker, and its n-th flush.
    const std::vector<std::string> args{"-j1", "-r", "-v", "--log=log", "tree"};
    // The batch's first flush of a file, b/0's: an fsync, or where the
    // folder's flush commits the file system's log (a journaled ext4, XFS,
    // tmpfs) a sync_file_range that waits for the data. A run traced first
    // tells which, and its number among the calls of its name.
    std::string flush;
    int number = 0;
    {
        temp_dir listed;
        make_tree(listed / "tree");
        const traced t = run_traced(p, listed.path(), "fsync,sync_file_range", "", args, {"-y"});
        ASSERT_EQ(t.result.exit_status, 0) << t.result.errors;
        std::map<std::string, int> made;
        for (const std::string& line : t.calls) {
            // "PID name(arguments) = result"
            const std::size_t from = line.find_first_not_of("0123456789 ");
            const std::string name = line.substr(from, line.find('(') - from);
            if (name != "fsync" && name != "sync_file_range") continue;
            ++made[name];
            if (line.find("/tree/b/.0" + p.extension + ".") != std::string::npos &&
                (name == "fsync" || line.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos)) {
                flush = name;
                number = made[name];
                break;
            }
        }
        ASSERT_FALSE(flush.empty()) << "no flush of tree/b/0" << p.extension << "'s file traced";
    }
    temp_dir dir;
    make_tree(dir / "tree");
    const traced t =
        run_traced(p, dir.path(), flush,
                   "inject=" + flush + ":error=EIO:when=" + std::to_string(number), args);
    EXPECT_EQ(t.result.exit_status, 1);
    const std::string ext = p.extension;
    EXPECT_EQ(t.result.output, "tree/a/0.bin -> tree/a/0" + ext + ": 20 rows\n");
    std::string errors;
    for (const std::string more : {"; 1 more output of tree/b", "; 2 more outputs of tree/c",
                                   "; 3 more outputs of tree/d"}) {
        errors += p.name + ": " + more.substr(more.size() - 6) + "/0" + ext +
                  ": cannot write: Input/output error" + more + " not written\n";
    }
    EXPECT_EQ(t.result.errors, errors + summary_line(1, 4, 0, 3));
    EXPECT_EQ(
        read_file(dir / "log"),
        "ok\t1\t0\ttree/a\nfailed\t0\t0\ttree/b\nfailed\t0\t0\ttree/c\nfailed\t0\t0\ttree/d\n");
    EXPECT_TRUE(read_file(dir / ("tree/a/0" + ext)) == complete_output(p, rows));
    for (std::size_t f = 1; f < folders.size(); ++f) {
        for (const auto& entry : fs::directory_iterator(dir / "tree" / folders[f])) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "scaninfo.dat" || name.ends_with(".bin"))
                << folders[f] << "/" << name;
        }
    }
}

// A batch holds its files open until they are flushed: where the limit of
// open files is lower than a batch (ulimit -n 16, hard), the waiting outputs
// are committed first and the run goes on, from the menu and the command line.
TEST_P(Batches, OpenFilesLimitBelowABatch) {
    const program& p = *GetParam();
    constexpr int files = 40;
    for (const bool menu : {false, true}) {
        SCOPED_TRACE(menu ? "menu" : "command line");
        temp_dir dir;
        write_inputs(dir / "s", rows, files);
        run_options options;
        options.args = {
            "-c", menu ? "ulimit -n 16 && cd s && exec \"$0\"" : "ulimit -n 16 && exec \"$0\" s",
            p.path};
        options.input = "1\n9\n";
        const run_result result = run_with("/bin/sh", dir.path(), options);
        EXPECT_EQ(result.exit_status, 0) << result.errors;
        EXPECT_EQ(result.errors, "");
        for (int n = 0; n < files; ++n) {
            EXPECT_TRUE(read_file(dir / "s" / (std::to_string(n) + p.extension)) ==
                        complete_output(p, rows, static_cast<std::uint16_t>(n)))
                << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Batches, testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

}  // namespace
