// A run killed at any of its system calls leaves every output name with its
// earlier content, with nothing where there was nothing, or with the complete
// new output: never an empty, cut or zero-filled file. Its inputs and the
// other names of a hard-linked output are untouched, and an update run (-u)
// afterwards completes every output. The kill is SIGKILL injected by strace
// at the entry of the K-th call of one name, for every name and K the run
// makes, so every instant between two calls is one of the points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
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

// Test parameters show as the setup's name.
void PrintTo(const setup& s, std::ostream* os) { *os << s.name; }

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

// The complete outputs of the scan files rows_of(rows, first_z_elev + N), by
// name; made once, as every kill point compares with them.
const std::map<std::string, bytes>& outputs_of(const program& p, std::uint16_t first_z_elev) {
    static std::map<std::pair<std::string, std::uint16_t>, std::map<std::string, bytes>> made;
    auto& outputs = made[{p.name, first_z_elev}];
    if (outputs.empty()) {
        for (int n = 0; n < files; ++n) {
            outputs[output_name(p, n)] =
                complete_output(p, rows, static_cast<std::uint16_t>(first_z_elev + n));
        }
    }
    return outputs;
}

// What a run writes; the earlier outputs are of other scans.
const std::map<std::string, bytes>& new_outputs(const program& p) { return outputs_of(p, 0); }

// Where the runs' folders are made. A kill leaves the page cache as it is,
// so the file system makes no difference here; on tmpfs a run's syncfs()
// costs nothing and flushes no one else's writes, a thousand times over.
fs::path scratch_folder() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK | X_OK) == 0
               ? fs::path("/dev/shm")
               : fs::temp_directory_path();
}

// The folders of one run, made afresh for each.
struct folders {
    fs::path work;
    std::map<std::string, bytes> inputs;    // a/'s
    std::map<std::string, bytes> earlier;   // a/'s outputs before the run
    std::map<std::string, bytes> snapshot;  // snapshot/'s

    folders(const program& p, const setup& s) {
        static const fs::path scratch = scratch_folder();
        std::string pattern = (scratch / "kill-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        work = pattern;
        inputs = write_inputs(work / "a", rows, files);
        if (!s.earlier_outputs) return;
        // Older than the scan files, so that an update replaces them.
        const auto dated = fs::file_time_type::clock::now() - std::chrono::hours(24);
        earlier = outputs_of(p, 60);
        for (const auto& [name, content] : earlier) {
            write_file(work / "a" / name, content);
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
    folders(const folders&) = delete;
    folders& operator=(const folders&) = delete;
    ~folders() {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
};

std::string difference(const bytes& got, const bytes& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return std::to_string(got.size()) + " bytes, the complete output has " +
           std::to_string(expected.size()) + ", first difference at offset " + std::to_string(at);
}

// A temporary file of an output: ".N.EXT.XXXXXXXXXX.tmp", ten letters and digits.
bool is_temporary(const std::string& name, const program& p) {
    for (int n = 0; n < files; ++n) {
        const std::string before = "." + output_name(p, n) + ".";
        if (name.size() == before.size() + 14 && name.starts_with(before) &&
            name.ends_with(".tmp") &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(before.size()), name.end() - 4,
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            return true;
        }
    }
    return false;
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
    const auto& outputs = new_outputs(p);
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
        } else if (when != after::clean_run && is_temporary(name, p)) {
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

// The calls of each name that are kill points: the K-th to the last.
struct call_numbers {
    int first = 1;
    int last = 0;
};

// Under AddressSanitizer a program makes some 200 calls of its own before
// main (shadow memory, interceptors), where a kill can touch no file: there
// the kill points start at the open of scaninfo.dat, where a run's work starts,
// which keeps the test's time moderate.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool from_scan_info = true;
#else
constexpr bool from_scan_info = false;
#endif

// The kill points of a run, from its trace: each call, by its first line (not
// the "resumed" one).
std::map<std::string, call_numbers> kill_points_in(const fs::path& trace) {
    std::map<std::string, call_numbers> calls;
    bool counting = !from_scan_info;
    std::ifstream log(trace);
    for (std::string line; std::getline(log, line);) {
        // "PID  name(arguments) = result"
        const std::size_t name = line.find_first_not_of(' ', line.find(' '));
        const std::size_t end =
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", name);
        if (name == std::string::npos || end == std::string::npos || end == name ||
            line[end] != '(') {
            continue;
        }
        counting = counting || line.find("scaninfo.dat\"") != std::string::npos;
        call_numbers& numbers = calls[line.substr(name, end - name)];
        ++numbers.last;
        if (!counting) numbers.first = numbers.last + 1;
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
        const auto calls = kill_points_in(trace);
        ASSERT_TRUE(calls.contains("renameat") || calls.contains("rename")) << "no rename traced";

        int points = 0, failed = 0, left = 0;
        for (const auto& [name, numbers] : calls) {
            // strace injects nothing into the execve that starts the program,
            // and a kill there is one before the run.
            if (name == "execve") continue;
            for (int k = numbers.first; k <= numbers.last; ++k) {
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

                const run_result update = run_with(p.path, f.work, {.args = {"-u", "a"}});
                if (update.exit_status != 0 || !update.errors.empty() || !update.output.empty()) {
                    faults.push_back("update: status " + std::to_string(update.exit_status) + ", " +
                                     update.output + update.errors);
                }
                for (const std::string& fault : faults_in(f, p, after::update, "", temporaries)) {
                    faults.push_back("after the update: " + fault);
                }
                if (temporaries != left_by_kill) {
                    faults.push_back("the update left temporary files");
                }

                // The first few faulty points in full; all of them counted.
                if (!faults.empty() && ++failed <= 5) {
                    std::string all;
                    for (const std::string& fault : faults) all += "\n  " + fault;
                    ADD_FAILURE() << "killed at " << name << " #" << k << " of " << numbers.last
                                  << ":" << all;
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
