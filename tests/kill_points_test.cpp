// A run killed at any of its system calls leaves every output name with its
// earlier content, with nothing where there was nothing, or with the complete
// new output: never an empty, cut or zero-filled file. Its inputs and the
// other names of a hard-linked output are untouched, and an update run (-u)
// afterwards completes every output. The kill is SIGKILL injected by strace
// at the entry of the K-th call of one name, for every name and K the run
// makes from its first call that writes to a descriptor or makes a file
// (before it a kill touches nothing), so every instant between two calls
// from there is one of the points. Runs that
// convert a tree (-r), into its own folders or into a mirror tree (-o), where
// a batch holds the outputs of several folders, are killed at each call that
// writes, names, flushes or opens a folder: everything said before the kill
// on the console (the -v lines, the summary) or in the log is true, and was
// said only once its outputs and their names were flushed.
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

// How a run is started, and the folders it converts.
struct start {
    const char* name;
    const char* folder;  // the run's current folder, under work/
    std::vector<std::string> args;
    std::string input;
    // Each scan folder, under work/, with the folder of its outputs and the
    // name the console and the log give it.
    struct converted {
        std::string scans, outputs, shown;
    };
    std::vector<converted> folders;
    std::vector<std::string> update;  // the arguments of a -u run in work/ that completes them
    // Every call a kill point, or only those that write, name, flush or
    // make files and open folders: a tree's run makes too many calls to kill
    // at each.
    bool every_call;
    // The log the run keeps, under work/.
    std::string log = "";
    // Converted by workers (-j): strace counts a call's number in each
    // thread, so the kill at number K comes in whichever thread makes it
    // first, and a run whose threads share the calls otherwise may not get
    // there (it then ends whole, and is counted as missed).
    bool workers = false;
};

const std::vector<start>& starts() {
    static const std::vector<start> all{
        {"menu", "a", {}, "1\n9\n", {{"a", "a", ""}}, {"-u", "a"}, true},
        {"command line", ".", {"a"}, "", {{"a", "a", "a"}}, {"-u", "a"}, true},
        // -j1: every call's number counted in one thread's order.
        {"tree",
         ".",
         {"-j1", "-r", "-v", "--log=log", "t"},
         "",
         {{"t/a", "t/a", "t/a"}, {"t/b", "t/b", "t/b"}, {"t/c", "t/c", "t/c"}},
         {"-u", "-r", "t"},
         false,
         "log"},
        {"tree into a mirror tree",
         ".",
         {"-j1", "-r", "-v", "--log=log", "-o", "out", "t"},
         "",
         {{"t/a", "out/a", "t/a"}, {"t/b", "out/b", "t/b"}, {"t/c", "out/c", "t/c"}},
         {"-u", "-r", "-o", "out", "t"},
         false,
         "log"},
        {"tree with 4 workers",
         ".",
         {"-j4", "-r", "-v", "--log=log", "t"},
         "",
         {{"t/a", "t/a", "t/a"}, {"t/b", "t/b", "t/b"}, {"t/c", "t/c", "t/c"}},
         {"-u", "-r", "t"},
         false,
         "log",
         true},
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
    std::map<std::string, bytes> inputs;  // each scan folder's
    // Each output folder's outputs before the run, and their other names
    // (snapshot/N/ for the N-th folder).
    std::vector<std::map<std::string, bytes>> earlier, snapshot;

    folders(const program& p, const setup& s, const start& what) {
        static const fs::path scratch = scratch_folder();
        std::string pattern = (scratch / "kill-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        work = pattern;
        earlier.resize(what.folders.size());
        snapshot.resize(what.folders.size());
        for (std::size_t f = 0; f < what.folders.size(); ++f) {
            const auto& folder = what.folders[f];
            inputs = write_inputs(work / folder.scans, rows, files);
            // An output folder of its own is there before the run only with
            // earlier outputs; the mirror tree's top is always there.
            fs::create_directories((work / folder.outputs).parent_path());
            if (!s.earlier_outputs) continue;
            fs::create_directories(work / folder.outputs);
            // Older than the scan files, so that an update replaces them.
            const auto dated = fs::file_time_type::clock::now() - std::chrono::hours(24);
            earlier[f] = outputs_of(p, 60);
            for (const auto& [name, content] : earlier[f]) {
                write_file(work / folder.outputs / name, content);
                fs::last_write_time(work / folder.outputs / name, dated);
            }
            if (s.hard_linked) {
                const fs::path other = work / "snapshot" / std::to_string(f);
                fs::create_directories(other);
                for (const auto& [name, content] : earlier[f]) {
                    fs::create_hard_link(work / folder.outputs / name, other / name);
                }
                snapshot[f] = earlier[f];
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

// What a run said before it ended: its console and its log.
struct said {
    std::string output, errors, log;
};

// Whether `what` said the output `name` of its f-th folder was written: its
// line in the menu or under -v, the folder's line in the log, or the
// summary, which comes once every folder is done.
bool reported(const program& p, const start& what, std::size_t f, const std::string& name,
              const said& before) {
    const std::string number = name.substr(0, name.find('.'));
    const auto& folder = what.folders[f];
    return before.output.find(p.start + number + "\n") != std::string::npos ||
           before.output.find(" -> " + folder.outputs + "/" + name + ": ") != std::string::npos ||
           before.log.find("ok\t" + std::to_string(files) + "\t0\t" + folder.shown + "\n") !=
               std::string::npos ||
           before.errors.find("converted ") != std::string::npos;
}

// What is wrong with the folders after a run. After a kill, an output may be
// as it was or missing (but not when the run reported it written in
// `before`), and temporary files may be left, counted in `temporaries`: an
// update leaves them too.
std::vector<std::string> faults_in(const folders& f, const program& p, const start& what,
                                   after when, const said& before, int& temporaries) {
    std::vector<std::string> faults;
    const auto& outputs = new_outputs(p);
    temporaries = 0;
    for (std::size_t i = 0; i < what.folders.size(); ++i) {
        const auto& folder = what.folders[i];
        const fs::path scans = f.work / folder.scans;
        const fs::path out = f.work / folder.outputs;
        const auto now =
            fs::is_directory(out) ? folder_contents(out) : std::map<std::string, bytes>{};
        const std::string where = folder.outputs + "/";
        for (const auto& [name, content] : now) {
            if (const auto input = f.inputs.find(name); input != f.inputs.end() && out == scans) {
                if (content != input->second)
                    faults.push_back("input " + where + name + " changed");
            } else if (const auto output = outputs.find(name); output != outputs.end()) {
                const auto earlier = f.earlier[i].find(name);
                const bool as_before = earlier != f.earlier[i].end() && content == earlier->second;
                const bool said_written = reported(p, what, i, name, before);
                if (content != output->second &&
                    (when != after::kill || !as_before || said_written)) {
                    faults.push_back(
                        where + name +
                        (as_before
                             ? ": as before" +
                                   std::string(said_written ? ", though reported written" : "")
                             : ": " + difference(content, output->second)));
                }
            } else if (when != after::clean_run && is_temporary(name, p)) {
                ++temporaries;
            } else {
                faults.push_back("unexpected " + where + name);
            }
        }
        const auto scanned = out == scans ? now : folder_contents(scans);
        for (const auto& [name, content] : f.inputs) {
            const auto input = scanned.find(name);
            if (input == scanned.end()) {
                faults.push_back("input " + folder.scans + "/" + name + " gone");
            } else if (out != scans && input->second != content) {
                faults.push_back("input " + folder.scans + "/" + name + " changed");
            }
        }
        if (out != scans && scanned.size() != f.inputs.size()) {
            faults.push_back("a file other than the scans in " + folder.scans);
        }
        for (const auto& [name, content] : outputs) {
            // An earlier output is never removed, not even for a moment.
            const bool needed = when == after::kill ? f.earlier[i].contains(name) ||
                                                          reported(p, what, i, name, before)
                                                    : true;
            if (needed && !now.contains(name)) faults.push_back(where + name + " missing");
        }
        if (!f.snapshot[i].empty() &&
            folder_contents(f.work / "snapshot" / std::to_string(i)) != f.snapshot[i]) {
            faults.push_back("a name in snapshot/" + std::to_string(i) +
                             "/ no longer holds the earlier output");
        }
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

// A traced call: "PID  name(arguments) = result", by its first line (not
// the "resumed" one).
struct call {
    std::string name;
    std::string line;
    std::string thread;  // its thread's id, where strace -f wrote it
};

std::vector<call> calls_in(const fs::path& trace) {
    std::vector<call> calls;
    std::ifstream log(trace);
    for (std::string line; std::getline(log, line);) {
        const std::size_t name = line.find_first_not_of(' ', line.find(' '));
        const std::size_t end =
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", name);
        if (name == std::string::npos || end == std::string::npos || end == name ||
            line[end] != '(') {
            continue;
        }
        calls.push_back({line.substr(name, end - name), line,
                         line.substr(0, line.find_first_not_of("0123456789"))});
    }
    return calls;
}

// Whether a call writes, names, flushes or makes a file, or opens a folder.
bool changes_files(const call& c) {
    static const std::vector<std::string> names{
        "write",   "writev",    "pwrite64", "rename",          "renameat", "renameat2",
        "fsync",   "fdatasync", "syncfs",   "sync_file_range", "sync",     "mkdir",
        "mkdirat", "unlink",    "unlinkat", "fchmod",          "fchown",   "linkat"};
    if (std::find(names.begin(), names.end(), c.name) != names.end()) return true;
    return (c.name == "openat" || c.name == "open") &&
           (c.line.find("O_DIRECTORY") != std::string::npos ||
            c.line.find("O_CREAT") != std::string::npos);
}

// Whether a call writes to a descriptor or makes, names or removes a file.
// Before the first such call a kill can touch nothing: the loader, a
// sanitizer's start (some 200 calls under AddressSanitizer), the reading of
// the scan information up to the first message or temporary file.
bool touches_something(const call& c) {
    static const std::vector<std::string> names{
        "write",     "writev",   "pwrite64", "pwritev", "pwritev2", "rename",  "renameat",
        "renameat2", "mkdir",    "mkdirat",  "link",    "linkat",   "symlink", "symlinkat",
        "unlink",    "unlinkat", "creat",    "mknod",   "mknodat"};
    if (std::find(names.begin(), names.end(), c.name) != names.end()) return true;
    return (c.name == "openat" || c.name == "open") && c.line.find("O_CREAT") != std::string::npos;
}

// The kill points of a run, from its trace: for each call's name, the
// numbers K of its calls (counted from 1 over all of that name) to kill at.
std::map<std::string, std::vector<int>> kill_points_in(const std::vector<call>& calls,
                                                       bool every_call, bool per_thread = false) {
    std::map<std::string, std::vector<int>> points;
    std::map<std::string, int> made;
    std::map<std::string, int> highest;  // per_thread: of each name, the most any thread made
    bool counting = false;
    // After the last call that changes a file or says something, a kill is
    // the run's own end; and what comes there (a sanitizer's leak check at
    // exit) makes a number of calls that differs from run to run.
    const auto last = std::find_if(calls.rbegin(), calls.rend(), changes_files).base();
    for (auto c = calls.begin(); c != last; ++c) {
        counting = counting || touches_something(*c);
        const int k = ++made[per_thread ? c->thread + " " + c->name : c->name];
        // strace injects nothing into the execve that starts the program,
        // and a kill there is one before the run.
        if (counting && c->name != "execve" && (every_call || changes_files(*c))) {
            if (!per_thread) {
                points[c->name].push_back(k);
            } else if (k > highest[c->name]) {
                highest[c->name] = k;
                points[c->name].push_back(k);
            }
        }
    }
    return points;
}

// The index of the first call at or after `from` that holds every text, or
// the number of calls.
std::size_t first_call(const std::vector<call>& calls, std::size_t from,
                       const std::vector<std::string>& texts) {
    for (; from < calls.size(); ++from) {
        if (std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
                return calls[from].line.find(text) != std::string::npos;
            })) {
            break;
        }
    }
    return from;
}

// Reports that came before their outputs were durable, in a trace made with
// -y (each handle shown with its path) and -s wide enough for a whole
// report: each output of a folder, before its -v line or the folder's log
// line is written, has been renamed into place, and the folder flushed
// after that rename (fsync of the folder, or a whole sync).
std::vector<std::string> early_reports(const program& p, const folders& f, const start& what,
                                       const std::vector<call>& calls) {
    std::vector<std::string> faults;
    for (const auto& folder : what.folders) {
        const std::string path = "<" + fs::canonical(f.work / folder.outputs).string() + ">";
        const std::size_t logged = first_call(
            calls, 0,
            {"write(", "ok\\t" + std::to_string(files) + "\\t0\\t" + folder.shown + "\\n"});
        for (int n = 0; n < files; ++n) {
            const std::string name = output_name(p, n);
            const std::size_t said = std::min(
                logged,
                first_call(calls, 0, {"write(", " -> " + folder.outputs + "/" + name + ": "}));
            if (said == calls.size()) continue;  // not reported by this start
            const std::size_t renamed =
                first_call(calls, 0, {"rename", path + ", \"" + name + "\""});
            std::size_t flushed = renamed;
            const auto flushes = [&](const call& c) {
                return c.name == "sync" ||
                       (c.name == "fsync" && c.line.find(path + ")") != std::string::npos);
            };
            while (flushed < calls.size() && !flushes(calls[flushed])) ++flushed;
            if (renamed >= said || flushed >= said) {
                faults.push_back(folder.outputs + "/" + name + " reported before it was " +
                                 (renamed >= said ? "renamed" : "flushed"));
            }
        }
    }
    return faults;
}

std::string lines_of(const std::vector<std::string>& faults) {
    std::string all;
    for (const std::string& fault : faults) all += "\n  " + fault;
    return all;
}

std::string log_of(const folders& f, const start& what) {
    std::error_code error;
    return what.log.empty() || !fs::exists(f.work / what.log, error) ? ""
                                                                     : read_file(f.work / what.log);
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

        // A clean run, for what the console and the log show.
        folders clean(p, s, what);
        const run_result whole =
            run_with(p.path, clean.work / what.folder, {.args = what.args, .input = what.input});
        ASSERT_EQ(whole.exit_status, 0) << whole.errors;
        const said all{whole.output, whole.errors, log_of(clean, what)};
        const auto clean_faults = faults_in(clean, p, what, after::clean_run, all, temporaries);
        ASSERT_TRUE(clean_faults.empty()) << lines_of(clean_faults);

        // The calls a traced run makes, each a kill point.
        folders listed(p, s, what);
        const fs::path trace = listed.work / "trace";
        const run_result listing =
            traced(p, listed, what, {"-y", "-s", "4096", "-o", trace.string()});
        ASSERT_EQ(listing.exit_status, 0) << listing.errors;
        ASSERT_EQ(listing.output, whole.output);
        const auto calls = calls_in(trace);
        // With workers, strace splits the calls of threads that overlap:
        // what was said is checked after each kill instead.
        if (!what.workers) {
            const auto early = early_reports(p, listed, what, calls);
            EXPECT_TRUE(early.empty()) << lines_of(early);
        }
        const auto points_of = kill_points_in(calls, what.every_call, what.workers);
        ASSERT_TRUE(points_of.contains("renameat") || points_of.contains("rename"))
            << "no rename traced";

        int points = 0, failed = 0, left = 0, missed = 0;
        for (const auto& [name, numbers] : points_of) {
            for (const int k : numbers) {
                ++points;
                folders f(p, s, what);
                const run_result killed =
                    traced(p, f, what,
                           {"-o", "/dev/null", "-e",
                            "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(k)});
                const said before{killed.output, killed.errors, log_of(f, what)};
                std::vector<std::string> faults;
                if (what.workers && killed.exit_status == 0 && killed.output == whole.output &&
                    killed.errors == whole.errors) {
                    ++missed;  // no thread made that many calls of the name this time
                } else if (killed.exit_status != 1000 + SIGKILL) {
                    faults.push_back("not killed: status " + std::to_string(killed.exit_status) +
                                     ", " + killed.errors);
                }
                if (!whole.output.starts_with(killed.output)) {
                    faults.push_back("the console is not the start of a clean run's: " +
                                     killed.output);
                }
                if (!whole.errors.starts_with(killed.errors)) {
                    faults.push_back("errors: " + killed.errors);
                }
                if (!all.log.starts_with(before.log)) {
                    faults.push_back("the log is not the start of a clean run's: " + before.log);
                }
                for (const std::string& fault :
                     faults_in(f, p, what, after::kill, before, temporaries)) {
                    faults.push_back(fault);
                }
                left += temporaries;
                const int left_by_kill = temporaries;

                const run_result update = run_with(p.path, f.work, {.args = what.update});
                // A tree's run ends with its summary, after a warning for the
                // temporary files the kill left where it converted again:
                // reported, never removed.
                std::vector<std::string> said_lines;
                for (std::size_t from = 0, to;
                     (to = update.errors.find('\n', from)) != std::string::npos; from = to + 1) {
                    said_lines.push_back(update.errors.substr(from, to - from));
                }
                const std::string summary = said_lines.empty() ? "" : said_lines.back();
                int reported = 0;
                bool only_leftovers = true;
                for (std::size_t i = 0; i + 1 < said_lines.size(); ++i) {
                    const std::string& line = said_lines[i];
                    const std::size_t at = line.find(": warning: ");
                    if (at != std::string::npos &&
                        line.find(" is a temporary file left by an interrupted run; ") !=
                            std::string::npos) {
                        ++reported;
                    } else if (at != std::string::npos &&
                               line.find(
                                   " temporary files left by interrupted runs, the oldest ") !=
                                   std::string::npos) {
                        reported += std::atoi(line.c_str() + at + 11);
                    } else {
                        only_leftovers = false;
                    }
                }
                const bool summary_alone =
                    only_leftovers && reported <= left_by_kill &&
                    summary.starts_with("converted ") &&
                    (summary.ends_with(" 0 folders failed") ||
                     (reported > 0 && summary.find(" 0 folders failed, ") != std::string::npos));
                if (update.exit_status != 0 || (!update.errors.empty() && !summary_alone) ||
                    !update.output.empty()) {
                    faults.push_back("update: status " + std::to_string(update.exit_status) + ", " +
                                     update.output + update.errors);
                }
                for (const std::string& fault :
                     faults_in(f, p, what, after::update, said{}, temporaries)) {
                    faults.push_back("after the update: " + fault);
                }
                if (temporaries != left_by_kill) {
                    faults.push_back("the update left temporary files");
                }

                // The first few faulty points in full; all of them counted.
                if (!faults.empty() && ++failed <= 5) {
                    ADD_FAILURE() << "killed at " << name << " #" << k << " of " << numbers.back()
                                  << ":" << lines_of(faults);
                }
            }
        }
        EXPECT_EQ(failed, 0) << "kill points with faults, of " << points;
        std::cout << "[ kill     ] " << p.name << ", " << s.name << ", " << what.name << ": "
                  << points << " kill points, " << left << " temporary files left";
        if (what.workers) {
            std::cout << ", " << missed << " not reached";
            EXPECT_LT(missed, points / 2) << "most kill points were never reached";
        }
        std::cout << "\n";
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
