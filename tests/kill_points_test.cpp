// A run killed at any of its system calls leaves every output name with its
// earlier content, with nothing where there was nothing, or with the complete
// new output: never an empty, cut or zero-filled file. Its inputs and the
// other names of a hard-linked output are untouched, and an update run (-u)
// afterwards completes every output. The kill is SIGKILL injected by strace
// at the entry of the K-th call of one name, for every name and K the run
// makes, so every instant between two calls is one of the points.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

constexpr std::uint32_t rows = 30;
constexpr int files = 3;
const std::string strace = "/usr/bin/strace";

// What the folders hold before a run, under work/: the scan files in a/.
struct setup {
    const char* name;
    bool earlier_outputs;  // complete outputs of other scans, older than the scan files
    bool hard_linked;      // each earlier output also named in snapshot/, as cp -al makes it
};

const setup setups[] = {
    {"new", false, false},
    {"replacing", true, false},
    {"hard_linked", true, true},
};

// How a run is started.
struct start {
    const char* name;
    const char* folder;  // the run's current folder, under work/
    std::vector<std::string> args;
    std::string input;
};

const std::vector<start>& starts() {
    static const std::vector<start> all{
        {"menu", "a", {}, "1\n9\n"},
        {"command line", ".", {"a"}, ""},
    };
    return all;
}

std::string output_name(const program& p, int n) { return std::to_string(n) + p.extension; }

// The folders of one run, made afresh for each.
struct folders {
    temp_dir work;
    std::map<std::string, bytes> inputs;    // a/'s
    std::map<std::string, bytes> earlier;   // a/'s outputs before the run
    std::map<std::string, bytes> snapshot;  // snapshot/'s

    folders(const program& p, const setup& s) {
        inputs = write_inputs(work / "a", rows, files);
        if (!s.earlier_outputs) return;
        // Older than the scan files, so that an update replaces them.
        const auto dated = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (int n = 0; n < files; ++n) {
            const std::string name = output_name(p, n);
            earlier[name] = complete_output(p, rows, static_cast<std::uint16_t>(60 + n));
            write_file(work / "a" / name, earlier[name]);
            fs::last_write_time(work / "a" / name, dated);
        }
        if (s.hard_linked) {
            fs::create_directory(work / "snapshot");
            for (const auto& [name, content] : earlier) {
                fs::create_hard_link(work / "a" / name, work / "snapshot" / name);
                snapshot[name] = content;
            }
        }
    }
};

// The outputs of a complete run.
std::map<std::string, bytes> new_outputs(const program& p) {
    std::map<std::string, bytes> outputs;
    for (int n = 0; n < files; ++n) {
        outputs[output_name(p, n)] = complete_output(p, rows, static_cast<std::uint16_t>(n));
    }
    return outputs;
}

std::string difference(const bytes& got, const bytes& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return std::to_string(got.size()) + " bytes, the complete output has " +
           std::to_string(expected.size()) + ", first difference at offset " + std::to_string(at);
}

// When the folders are looked at.
enum class after { clean_run, kill, update };

// What is wrong with the folders after a run. After a kill, an output may be
// as it was (but not when the run reported it written on `console`), and
// temporary files may be left, counted in `temporaries`: an update leaves
// them too.
std::vector<std::string> faults_in(const folders& f, const program& p, after when,
                                   const std::string& console, int& temporaries) {
    std::vector<std::string> faults;
    const auto outputs = new_outputs(p);
    const std::regex temporary("\\.[0-9]+\\" + p.extension + "\\.[A-Za-z0-9]{10}\\.tmp");
    temporaries = 0;
    const auto now = folder_contents(f.work / "a");
    for (const auto& [name, content] : now) {
        if (const auto input = f.inputs.find(name); input != f.inputs.end()) {
            if (content != input->second) faults.push_back("input " + name + " changed");
        } else if (const auto output = outputs.find(name); output != outputs.end()) {
            const auto earlier = f.earlier.find(name);
            const bool as_before = earlier != f.earlier.end() && content == earlier->second;
            const bool reported =
                console.find(p.start + name.substr(0, name.find('.')) + "\n") != std::string::npos;
            if (content != output->second && (when != after::kill || !as_before || reported)) {
                faults.push_back(
                    name + (as_before ? ": as before" +
                                            std::string(reported ? ", though reported written" : "")
                                      : ": " + difference(content, output->second)));
            }
        } else if (when != after::clean_run && std::regex_match(name, temporary)) {
            ++temporaries;
        } else {
            faults.push_back("unexpected " + name);
        }
    }
    for (const auto& [name, content] : f.inputs) {
        if (!now.contains(name)) faults.push_back("input " + name + " gone");
    }
    // An earlier output is never removed, not even for a moment.
    for (const auto& [name, content] : when == after::kill ? f.earlier : outputs) {
        if (!now.contains(name)) faults.push_back(name + " missing");
    }
    if (!f.snapshot.empty() && folder_contents(f.work / "snapshot") != f.snapshot) {
        faults.push_back("a name in snapshot/ no longer holds the earlier output");
    }
    return faults;
}

// Runs `what` under strace with `options` before the program's name.
run_result traced(const program& p, const folders& f, const start& what,
                  std::vector<std::string> options) {
    // LeakSanitizer cannot trace a process that strace traces.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.insert(
        options.end(),
        {"-f", "-E", "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0",
         p.path});
    options.insert(options.end(), what.args.begin(), what.args.end());
    return run_with(strace, f.work / what.folder, {.args = options, .input = what.input});
}

// How many calls of each name a run makes (the first line of each call, not
// its "resumed" line).
std::map<std::string, int> calls_in(const fs::path& trace) {
    std::map<std::string, int> calls;
    const std::regex call("[0-9]+ +([a-z0-9_]+)\\(.*");
    std::ifstream log(trace);
    std::smatch match;
    for (std::string line; std::getline(log, line);) {
        if (std::regex_match(line, match, call)) ++calls[match[1]];
    }
    return calls;
}

class KillPoints : public ::testing::TestWithParam<std::tuple<const program*, setup>> {};

TEST_P(KillPoints, OutputsWholeOrAsBefore) {
    const program& p = *std::get<0>(GetParam());
    const setup& s = std::get<1>(GetParam());
    if (std::system((strace + " -f -o /dev/null true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "strace cannot trace here (" << strace << " -f true fails)";
    }
    for (const start& what : starts()) {
        SCOPED_TRACE(what.name);
        int temporaries = 0;

        // A clean run, for what the console shows.
        folders clean(p, s);
        const run_result whole =
            run_with(p.path, clean.work / what.folder, {.args = what.args, .input = what.input});
        ASSERT_EQ(whole.exit_status, 0) << whole.errors;
        ASSERT_EQ(whole.errors, "");
        const auto clean_faults = faults_in(clean, p, after::clean_run, whole.output, temporaries);
        ASSERT_TRUE(clean_faults.empty()) << clean_faults.front();

        // The calls a traced run makes, each a kill point.
        folders listed(p, s);
        const fs::path trace = listed.work / "trace";
        const run_result listing = traced(p, listed, what, {"-o", trace.string()});
        ASSERT_EQ(listing.exit_status, 0) << listing.errors;
        ASSERT_EQ(listing.output, whole.output);
        const auto calls = calls_in(trace);
        ASSERT_TRUE(calls.contains("renameat") || calls.contains("rename")) << "no call traced";

        int points = 0, failed = 0, left = 0;
        for (const auto& [name, count] : calls) {
            for (int k = 1; k <= count; ++k) {
                ++points;
                folders f(p, s);
                const run_result killed =
                    traced(p, f, what,
                           {"-o", "/dev/null", "-e",
                            "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(k)});
                std::vector<std::string> faults;
                if (killed.exit_status != 1000 + SIGKILL) {
                    faults.push_back("not killed: status " + std::to_string(killed.exit_status) +
                                     ", " + killed.errors);
                }
                if (!killed.errors.empty()) faults.push_back("errors: " + killed.errors);
                if (!whole.output.starts_with(killed.output)) {
                    faults.push_back("the console is not the start of a clean run's: " +
                                     killed.output);
                }
                for (const std::string& fault :
                     faults_in(f, p, after::kill, killed.output, temporaries)) {
                    faults.push_back(fault);
                }
                left += temporaries;
                const int left_by_kill = temporaries;

                const run_result update = run_with(p.path, f.work.path(), {.args = {"-u", "a"}});
                if (update.exit_status != 0 || !update.errors.empty()) {
                    faults.push_back("update: status " + std::to_string(update.exit_status) + ", " +
                                     update.errors);
                }
                for (const std::string& fault : faults_in(f, p, after::update, "", temporaries)) {
                    faults.push_back("after the update: " + fault);
                }
                if (temporaries != left_by_kill)
                    faults.push_back("the update left temporary files");

                if (!faults.empty() && ++failed <= 5) {
                    std::string all;
                    for (const std::string& fault : faults) all += "\n  " + fault;
                    ADD_FAILURE() << "killed at " << name << " #" << k << " of " << count << ":"
                                  << all;
                }
            }
        }
        EXPECT_EQ(failed, 0) << "kill points with faults, of " << points;
        std::cout << "[ kill     ] " << p.name << ", " << s.name << ", " << what.name << ": "
                  << points << " kill points, " << left << " temporary files left\n";
    }
}

std::string case_name(const ::testing::TestParamInfo<KillPoints::ParamType>& info) {
    return std::get<0>(info.param)->name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Both, KillPoints,
                         ::testing::Combine(::testing::ValuesIn(both_programs()),
                                            ::testing::ValuesIn(setups)),
                         case_name);

}  // namespace
