// A folder's flush that fails after its outputs were renamed into place: the
// outputs are under their names, whole, but may not survive a power cut.
// The run says so and fails the folder: the command line in its words, the
// menu as for a failed close. The fault is a real one, an EIO that strace
// puts into the program's fsync of the folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

constexpr std::uint32_t rows = 20;

bool strace_works() {
    return fs::exists("/usr/bin/strace") &&
           std::system("/usr/bin/strace -o /dev/null true 2>/dev/null") == 0;
}

// Runs `p` under strace in `dir` with `args` and `input`, tracing fsync with
// the path of each descriptor into `trace`; with `fail_at` (from 1), that fsync fails
// with EIO. The traced lines in `calls`.
run_result run_fsync_traced(const program& p, const fs::path& dir, const fs::path& trace,
                            const std::vector<std::string>& args, const std::string& input,
                            int fail_at, std::vector<std::string>& calls) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    run_options options;
    // LeakSanitizer cannot work in a traced program (the sanitizer build).
    options.args = {
        "-f",
        "-qq",
        "-y",
        "-o",
        trace.string(),
        "-E",
        "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
        "-e",
        "trace=fsync"};
    if (fail_at > 0) {
        options.args.insert(options.args.end(),
                            {"-e", "inject=fsync:error=EIO:when=" + std::to_string(fail_at)});
    }
    options.args.push_back(p.path);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.input = input;
    options.kind = input.empty() ? input_kind::closed : input_kind::text;
    run_result result = run_with("/usr/bin/strace", dir, options);
    calls.clear();
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    fs::remove(trace);
    return result;
}

// Which fsync (from 1) flushes the folder `folder` itself, or 0: strace -y
// shows each descriptor's path, the folder's ending in its own name.
int folder_flush(const std::vector<std::string>& calls, const fs::path& folder) {
    const std::string own = "<" + folder.string() + ">";
    int k = 0;
    for (const std::string& line : calls) {
        if (line.find("fsync(") == std::string::npos) {
            continue;
        }
        ++k;
        if (line.find(own) != std::string::npos) {
            return k;
        }
    }
    return 0;
}

struct flush_case {
    const char* name;
    bool menu;
};

class FolderFlush : public testing::TestWithParam<const program*> {};

// Both outputs are renamed in one batch, then the folder's flush fails.
TEST_P(FolderFlush, FailedAfterTheRenamesIsSaidAndFailsTheFolder) {
    if (!strace_works()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const program& p = *GetParam();
    const flush_case cases[] = {{"command line", false}, {"menu", true}};
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const fs::path scans = dir / "scans";
        const std::map<std::string, bytes> inputs = write_inputs(scans, rows, 2);
        const std::vector<std::string> args =
            c.menu ? std::vector<std::string>{} : std::vector<std::string>{"scans"};
        const fs::path where = c.menu ? scans : dir.path();
        const std::string input = c.menu ? "1\n9\n" : "";
        // Where the folder's flush comes, from a run that fails nothing.
        std::vector<std::string> calls;
        const run_result clean = run_fsync_traced(p, where, dir / "trace", args, input, 0, calls);
        ASSERT_EQ(clean.exit_status, 0) << clean.errors;
        const int flush = folder_flush(calls, fs::canonical(scans));
        ASSERT_GT(flush, 0) << "no fsync of the folder in the trace";
        for (const char* name : {"0", "1"}) {
            fs::remove(scans / (std::string(name) + p.extension));
        }

        const run_result failed =
            run_fsync_traced(p, where, dir / "trace", args, input, flush, calls);
        std::map<std::string, bytes> expected = inputs;
        expected["0" + p.extension] = complete_output(p, rows, 0);
        expected["1" + p.extension] = complete_output(p, rows, 1);
        expect_folder(scans, expected);  // in place, whole
        if (c.menu) {
            EXPECT_EQ(failed.exit_status, 0);
            EXPECT_EQ(failed.output,
                      menu(p) + p.echo + p.start + "0\nError writing to 0" + p.extension + menu(p));
        } else {
            EXPECT_EQ(failed.exit_status, 1);
            EXPECT_EQ(failed.output, "");
            EXPECT_EQ(failed.errors,
                      p.name + ": scans/0" + p.extension +
                          ": cannot flush its folder: Input/output error; it and 1 more output of "
                          "scans are in place but may not survive a power cut\n" +
                          summary_line(0, 1, 0, 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, FolderFlush, testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

}  // namespace
