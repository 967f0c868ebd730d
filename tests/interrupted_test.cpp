// A command-line run that a signal cuts short (Ctrl+C, kill, a Slurm time
// limit or scancel) says how far it got: its last line on standard error is
// the summary of what was reported, marked as interrupted, and it ends by
// that signal. What waited unflushed is gone, every reported output is on
// disk, and the folder cut short has no line in the log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

constexpr std::uint32_t rows = 30;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
}

// Every output under `tree` is complete and no temporary file is left;
// the outputs' paths below `tree`'s parent.
std::set<std::string> whole_outputs(const program& p, const fs::path& tree) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp")) {
            ADD_FAILURE() << entry.path() << " left behind";
        } else if (name.ends_with(p.extension)) {
            const int n = std::stoi(name);
            EXPECT_TRUE(read_file(entry.path()) ==
                        complete_output(p, rows, static_cast<std::uint16_t>(n)))
                << entry.path() << " is not whole";
            found.insert(fs::relative(entry.path(), tree.parent_path()).string());
        }
    }
    return found;
}

struct signal_case {
    const char* name;
    int signal;
    bool ignored_at_start;  // by whoever started it (nohup, trap ''): it stays ignored
};

// A tree of three folders; the signal comes at the open of c/70.bin, after
// a (committed as it ends) and while b's and c's outputs wait.
TEST(Interrupted, SaysHowFarTheRunGot) {
    const signal_case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGTERM ignored at start", SIGTERM, true},
    };
    for (const program* p : both_programs()) {
        for (const signal_case& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir work;
            write_inputs(work / "t" / "a", rows, 40);
            write_inputs(work / "t" / "b", rows, 40);
            write_inputs(work / "t" / "c", rows, 100);
            std::string runner, why;
            run_options options{
                .args = {"-j1", "-r", "-v", "--log=runs.log", "t"}};  // -j1: opens counted in order
            if (!signalled_at_open(p->path, work.path(), "70.bin", c.signal, runner, options,
                                   why)) {
                GTEST_SKIP() << why;
            }
            if (c.ignored_at_start) {
                options.args.insert(options.args.begin(),
                                    {"-c", "trap '' TERM; exec \"$0\" \"$@\"", runner});
                runner = "/bin/sh";
            }
            const run_result result = run_with(runner, work.path(), options);
            const std::vector<std::string> reported = lines_of(result.output);
            std::ifstream log_file(work / "runs.log");
            std::stringstream log;
            log << log_file.rdbuf();
            const std::vector<std::string> logged = lines_of(log.str());
            const std::set<std::string> outputs = whole_outputs(*p, work / "t");

            if (c.ignored_at_start) {
                EXPECT_EQ(result.exit_status, 0) << result.errors;
                EXPECT_EQ(result.errors, summary_line(180, 3, 0, 0));
                EXPECT_EQ(outputs.size(), 180u);
                EXPECT_EQ(logged.size(), 3u);
                continue;
            }
            EXPECT_EQ(result.exit_status, 1000 + c.signal);
            // The summary is all that is said: the files of the -v lines,
            // the folders of the log's lines.
            EXPECT_EQ(result.errors, "converted " + std::to_string(reported.size()) + " files in " +
                                         std::to_string(logged.size()) + " folder" +
                                         (logged.size() == 1 ? "" : "s") +
                                         ", 0 up to date, 0 folders failed, interrupted\n");
            // a is always reported whole; c, cut short, never is.
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged[0], "ok\t40\t0\tt/a");
            for (const std::string& line : logged) {
                EXPECT_EQ(line.find("t/c"), std::string::npos) << line;
            }
            // Each output reported is on disk, and nothing else is: what
            // waited was given up.
            std::set<std::string> said;
            for (const std::string& line : reported) {
                said.insert(
                    line.substr(line.find(" -> ") + 4, line.find(": ") - line.find(" -> ") - 4));
            }
            EXPECT_EQ(said, outputs);
            EXPECT_LT(outputs.size(), 180u);
        }
    }
}

// With workers (-j 4) a signal ends every one of them between files: what
// was said is the start of what a whole run says, in its order; every
// output said is on disk and whole, no temporary file is left, and the
// summary counts what was said, marked as interrupted. One folder's open of
// 30.bin is held still for 0.4 s (strace, by its name), so the signal comes
// while the run goes on, and before the alarm a second after it.
TEST(Interrupted, EveryWorkerEndsBetweenFiles) {
    if (!fs::exists("/usr/bin/strace") ||
        std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (const program* p : both_programs()) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(p->name + " signal " + std::to_string(signal));
            temp_dir work;
            for (int i = 0; i < 24; ++i) {
                const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
                write_inputs(work / "t" / name, rows, i == 10 ? 40 : 12);
            }
            const std::vector<std::string> args = {"-j4", "-r", "-v", "--log=runs.log", "t"};
            temp_dir whole_work;
            fs::copy(work / "t", whole_work / "t", fs::copy_options::recursive);
            const run_result whole = run_with(p->path, whole_work.path(), {.args = {args}});
            ASSERT_EQ(whole.exit_status, 0) << whole.errors;
            const std::string whole_log = read_file(whole_work / "runs.log");

            temp_dir scratch;
            const fs::path trace = scratch / "trace";
            run_options options{.args = {"-qq", "-f", "-o", trace.string(), "-P", "30.bin", "-e",
                                         "trace=openat", "-e", "inject=openat:delay_enter=400000",
                                         p->path}};
            options.args.insert(options.args.end(), args.begin(), args.end());
            child running = spawn("/usr/bin/strace", work.path(), options);
            // f10 is held at its 30.bin; the others go on.
            bool held = false;
            for (int waited = 0; waited < 10000 && !held; ++waited) {
                usleep(1000);
                held = read_file(trace).find("30.bin") != std::string::npos;
            }
            ASSERT_TRUE(held);
            pid_t program = -1;
            for (int tries = 0; tries < 1000 && program < 0; ++tries) {
                std::ifstream children("/proc/" + std::to_string(running.pid) + "/task/" +
                                       std::to_string(running.pid) + "/children");
                if (!(children >> program)) program = -1;
            }
            ASSERT_GT(program, 0);
            kill(program, signal);
            const run_result result = finish(running);
            const std::vector<std::string> reported = lines_of(result.output);
            const std::vector<std::string> logged = lines_of(read_file(work / "runs.log"));
            const std::set<std::string> outputs = whole_outputs(*p, work / "t");

            EXPECT_EQ(result.exit_status, 1000 + signal);
            EXPECT_TRUE(whole.output.starts_with(result.output)) << result.output;
            EXPECT_TRUE(whole_log.starts_with(read_file(work / "runs.log")));
            EXPECT_EQ(result.errors, "converted " + std::to_string(reported.size()) + " files in " +
                                         std::to_string(logged.size()) + " folder" +
                                         (logged.size() == 1 ? "" : "s") +
                                         ", 0 up to date, 0 folders failed, interrupted\n");
            // f10, held, is never said, nor what comes after it.
            EXPECT_LE(logged.size(), 10u);
            for (const std::string& line : reported) {
                const std::string said =
                    line.substr(line.find(" -> ") + 4, line.find(": ") - line.find(" -> ") - 4);
                EXPECT_TRUE(outputs.contains(said)) << said;
            }
        }
    }
}

// Asked twice, a -j 4 run ends at once, while a worker is held up with the
// temporary files of its folder waiting: the handler, in the main thread,
// removes every worker's, each through the worker's own descriptor table
// where it has one. Every output left is whole.
TEST(Interrupted, AskedTwiceWorkersLeaveNoTemporaryFile) {
    if (!fs::exists("/usr/bin/strace") ||
        std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        for (int i = 0; i < 24; ++i) {
            const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
            write_inputs(work / "t" / name, rows, i == 9 || i == 10 ? 40 : 3);
        }
        temp_dir scratch;
        const fs::path trace = scratch / "trace";
        // f09 and f10 are held at their 5.bin (no other folder has one, nor
        // looks for one: theirs end at 3.bin) for 5 s. f09, the oldest
        // folder not yet reported, is the one the reports wait for, whose
        // worker would commit as soon as it could; f10's 5 outputs before it
        // wait: few enough to be written well within a batch's half second,
        // even traced on a loaded machine.
        run_options options{.args = {"-qq", "-f", "-o", trace.string(), "-P", "5.bin", "-e",
                                     "trace=openat", "-e", "inject=openat:delay_enter=5000000",
                                     p->path, "-j4", "-r", "t"}};
        child running = spawn("/usr/bin/strace", work.path(), options);
        bool held = false;
        for (int waited = 0; waited < 10000 && !held; ++waited) {
            usleep(1000);
            const std::string lines = read_file(trace);
            const auto first = lines.find("\"5.bin\"");
            held = first != std::string::npos &&
                   lines.find("\"5.bin\"", first + 1) != std::string::npos;  // both held
        }
        ASSERT_TRUE(held);
        pid_t program = -1;
        for (int tries = 0; tries < 1000 && program < 0; ++tries) {
            std::ifstream children("/proc/" + std::to_string(running.pid) + "/task/" +
                                   std::to_string(running.pid) + "/children");
            if (!(children >> program)) program = -1;
        }
        ASSERT_GT(program, 0);
        int waiting = 0;
        for (const auto& entry : fs::directory_iterator(work / "t" / "f10")) {
            waiting += entry.path().filename().string().ends_with(".tmp");
        }
        EXPECT_GT(waiting, 0) << "no temporary file waited: the case shows nothing";
        kill(program, SIGTERM);
        usleep(100000);
        kill(program, SIGTERM);
        const run_result result = finish(running);

        EXPECT_EQ(result.exit_status, 1000 + SIGTERM);
        whole_outputs(*p, work / "t");  // fails on any temporary file left
    }
}

}  // namespace
