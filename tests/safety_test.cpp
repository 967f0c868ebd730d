// Nothing lost: an output never writes into an input, an interrupted run
// leaves every output either as it was or complete, and a replaced output
// keeps its permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

enum class link_kind { symbolic, hard };

struct link_case {
    int output;          // N of the output name made a link
    const char* target;  // the input it leads to
};

// Each output name that is a symbolic link to an input is refused before
// anything is written, in the menu and on the command line; the earlier
// outputs stay complete and no later scan file is converted. A hard link to
// an input is replaced like any output: the input keeps its content.
TEST(OutputIsInput, NeverWrittenThrough) {
    const link_case cases[] = {
        {0, "0.bin"}, {0, "1.bin"}, {0, "scaninfo.dat"}, {1, "0.bin"}, {1, "2.bin"}};
    for (const program* p : both_programs()) {
        for (const link_kind kind : {link_kind::symbolic, link_kind::hard}) {
            for (const std::uint32_t rows : {0u, 30u}) {
                for (const link_case& c : cases) {
                    for (const bool command_line : {false, true}) {
                        const std::string out_name = std::to_string(c.output) + p->extension;
                        SCOPED_TRACE(p->name + (kind == link_kind::hard ? " hard " : " symbolic ") +
                                     out_name + " -> " + c.target + ", " + std::to_string(rows) +
                                     " rows" + (command_line ? ", command line" : ", menu"));
                        temp_dir work;
                        const fs::path dir = work / "a";
                        fs::create_directory(dir);
                        auto expected = write_inputs(dir, rows, 3);
                        const bool refused = kind == link_kind::symbolic;
                        if (refused) {
                            fs::create_symlink(c.target, dir / out_name);
                            expected[out_name] = std::string("-> ") + c.target;
                        } else {
                            fs::create_hard_link(dir / c.target, dir / out_name);
                        }
                        std::string started = p->echo;
                        for (int n = 0; n < (refused ? c.output : 3); ++n) {
                            expected[std::to_string(n) + p->extension] =
                                complete_output(*p, rows, static_cast<std::uint16_t>(n));
                            started += p->start + std::to_string(n);
                        }

                        if (command_line) {
                            const run_result result =
                                run_with(p->path, work.path(), {.args = {"a"}});
                            EXPECT_EQ(result.exit_status, refused ? 1 : 0);
                            EXPECT_EQ(
                                result.errors,
                                refused ? p->name + ": a/" + out_name + ": is the same file as a/" +
                                              c.target + "\n" + summary_line(c.output, 1, 0, 1)
                                // Converted, with images of no rows: a warning.
                                : rows == 0 ? p->name +
                                                  ": a: warning: scaninfo.dat gives 0 rows: "
                                                  "every image is empty\nconverted 3 files in "
                                                  "1 folder, 0 up to date, 0 folders failed, "
                                                  "1 warning\n"
                                            : "");
                        } else {
                            const run_result result = run_program(p->path, dir, "1\n9\n");
                            EXPECT_EQ(result.exit_status, 0);
                            EXPECT_EQ(result.output, menu(*p) + started +
                                                         (refused ? "\nCould not open " + out_name
                                                                  : "\nCould not open 3.bin") +
                                                         menu(*p));
                        }
                        expect_folder(dir, expected);
                    }
                }
            }
        }
    }
}

// A symbolic link to a file that is not an input keeps working: the file it
// leads to is replaced, in its own folder. A hard link is replaced as any
// output is: the file's other names keep what they held, as rsync and sed -i
// leave them.
TEST(OutputIsInput, LinksToOtherFiles) {
    for (const program* p : both_programs()) {
        for (const link_kind kind : {link_kind::symbolic, link_kind::hard}) {
            SCOPED_TRACE(p->name + (kind == link_kind::hard ? " hard" : " symbolic"));
            temp_dir work;
            const fs::path dir = work / "a";
            fs::create_directory(dir);
            auto expected = write_inputs(dir, 30, 1);
            write_file(work / "elsewhere", "an earlier result");
            const std::string out_name = "0" + p->extension;
            if (kind == link_kind::symbolic) {
                fs::create_symlink("../elsewhere", dir / out_name);
                expected[out_name] = "-> ../elsewhere";
            } else {
                fs::create_hard_link(work / "elsewhere", dir / out_name);
                expected[out_name] = complete_output(*p, 30, 0);
            }

            const run_result result = run_program(p->path, dir, "1\n9\n");

            EXPECT_EQ(result.output,
                      menu(*p) + p->echo + p->start + "0\nCould not open 1.bin" + menu(*p));
            expect_folder(dir, expected);
            EXPECT_EQ(read_file(work / "elsewhere"), kind == link_kind::symbolic
                                                         ? complete_output(*p, 30, 0)
                                                         : std::string("an earlier result"));
            expect_folder(work.path(),
                          {{"a", "<dir>"}, {"elsewhere", read_file(work / "elsewhere")}});
        }
    }
}

// With an output folder of its own, a link there that leads back to an
// input is refused as well.
TEST(OutputIsInput, InAnotherOutputFolder) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        fs::create_directory(work / "a");
        fs::create_directory(work / "out");
        auto inputs = write_inputs(work / "a", 30, 3);
        const std::string link_name = "1" + p->extension;
        fs::create_symlink("../a/1.bin", work / "out" / link_name);

        const run_result result = run_with(p->path, work.path(), {.args = {"-o", "out", "a"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name + ": out/" + link_name +
                                     ": is the same file as out/../a/1.bin\n" +
                                     summary_line(1, 1, 0, 1));
        expect_folder(work / "a", inputs);
        expect_folder(work / "out", {{"0" + p->extension, complete_output(*p, 30, 0)},
                                     {link_name, "-> ../a/1.bin"}});
    }
}

mode_t permissions_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// A replaced output keeps the permission bits it had; a new one gets those
// any new file gets.
TEST(ReplacedOutput, KeepsItsPermissions) {
    const mode_t mask = umask(022);
    umask(mask);
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir;
        write_inputs(dir.path(), 30, 2);
        write_file(dir / ("0" + p->extension), "an earlier result");
        chmod((dir / ("0" + p->extension)).c_str(), 0640);

        run_program(p->path, dir.path(), "1\n9\n");

        EXPECT_EQ(read_file(dir / ("0" + p->extension)), complete_output(*p, 30, 0));
        EXPECT_EQ(permissions_of(dir / ("0" + p->extension)), 0640u);
        EXPECT_EQ(permissions_of(dir / ("1" + p->extension)), 0666u & ~mask);
    }
}

// An output the user may not write stays refused, although a new file could
// be renamed over it in a folder the user may write in.
TEST(ReplacedOutput, ReadOnlyOutputIsRefused) {
    int user = static_cast<int>(geteuid());
    if (user == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "root writes everything, and there is no unprivileged user to run as";
        }
        user = static_cast<int>(nobody->pw_uid);
    } else {
        user = -1;  // we are unprivileged already
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir;
        auto expected = write_inputs(dir.path(), 30, 2);
        const std::string out_name = "1" + p->extension;
        write_file(dir / out_name, "an earlier result");
        expected[out_name] = "an earlier result";
        chmod((dir / out_name).c_str(), 0444);
        fs::permissions(dir.path(), fs::perms::all);
        expected["0" + p->extension] = complete_output(*p, 30, 0);

        const run_result result = run_with(p->path, dir.path(), {.input = "1\n9\n", .user = user});

        EXPECT_EQ(result.output,
                  menu(*p) + p->echo + p->start + "0\nCould not open " + out_name + menu(*p));
        expect_folder(dir.path(), expected);
    }
}

// A batch big enough to stop mid-way, with the complete outputs of an
// earlier run of fewer rows in place.
constexpr int batch_files = 300;
constexpr std::uint32_t batch_rows = 390;
constexpr std::uint32_t earlier_rows = 30;

struct batch {
    temp_dir work;
    fs::path dir = work / "a";
    std::map<std::string, bytes> inputs;
};

void copy_batch(const batch& from, batch& to) {
    fs::copy(from.dir, to.dir, fs::copy_options::recursive);
    to.inputs = from.inputs;
}

void prepare_batch(const program& p, batch& b) {
    fs::create_directory(b.dir);
    write_inputs(b.dir, earlier_rows, 1);
    const bytes scan = encode_rows(rows_of(batch_rows));
    for (int n = 0; n < batch_files; ++n) {
        write_file(b.dir / (std::to_string(n) + ".bin"), scan);
    }
    run_program(p.path, b.dir, "1\n9\n");  // the earlier run: 30 rows each
    write_file(b.dir / "scaninfo.dat", scan_info_bytes(batch_rows / 10));
    for (const auto& entry : fs::directory_iterator(b.dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".bin") || name == "scaninfo.dat") {
            b.inputs[name] = read_file(entry.path());
        }
    }
}

// Every output is either the earlier one or the new one, whole; the inputs
// are as they were and nothing else is left behind.
void expect_whole_outputs(const program& p, const batch& b) {
    const bytes earlier = complete_output(p, earlier_rows);
    const bytes renewed = complete_output(p, batch_rows);
    int renewed_count = 0;
    for (const auto& [name, content] : folder_contents(b.dir)) {
        if (b.inputs.contains(name)) {
            EXPECT_TRUE(content == b.inputs.at(name)) << name << " changed";
        } else if (name.ends_with(p.extension) && name.find('.') == name.size() - 4) {
            EXPECT_TRUE(content == earlier || content == renewed)
                << name << " is cut: " << content.size() << " bytes";
            renewed_count += content == renewed;
        } else {
            ADD_FAILURE() << name << " left behind";
        }
    }
    EXPECT_EQ(folder_contents(b.dir).size(), b.inputs.size() + batch_files);
    ::testing::Test::RecordProperty("renewed", renewed_count);
}

struct interruption {
    const char* name;
    int signal;
    int delay_ms;  // after the first start message; -1: at that message
    bool command_line = false;
};

TEST(Interrupted, EveryOutputIsWholeOrAsBefore) {
    std::mt19937 random(20261213);
    // A whole batch takes some tens of milliseconds on a disk, a few on a
    // tmpfs: stop it well before.
    std::uniform_int_distribution<int> delay(1, 12);
    const interruption cases[] = {
        {"SIGINT at the first file", SIGINT, -1},
        {"SIGTERM at the first file", SIGTERM, -1},
        {"SIGINT later", SIGINT, delay(random)},
        {"SIGTERM later", SIGTERM, delay(random)},
        {"SIGHUP later", SIGHUP, delay(random)},
        {"SIGTERM later, command line", SIGTERM, delay(random), true},
        {"SIGINT at the first file, command line", SIGINT, -1, true},
    };
    for (const program* p : both_programs()) {
        batch prepared;
        prepare_batch(*p, prepared);
        int finished_first = 0;
        for (const interruption& c : cases) {
            // A late signal that came after the batch's end is sent again
            // in a new run after half the time, down to about a tenth of a
            // millisecond.
            for (auto wait = std::chrono::microseconds(1000 * c.delay_ms);;) {
                SCOPED_TRACE(p->name + " " + c.name + " " + std::to_string(wait.count()) + " us");
                batch b;
                copy_batch(prepared, b);
                run_options options{.input = "1\n9\n", .terminal = true};
                fs::path where = b.dir;
                if (c.command_line) {
                    options.args = {"-v", "a"};
                    where = b.work.path();
                }
                child running = spawn(p->path, where, options);
                // A terminal shows each line break as "\r\n": look for the words.
                const std::string first = c.command_line ? "a/0.bin" : p->start.substr(1) + "0";
                ASSERT_TRUE(read_until(running, first)) << running.captured;
                if (wait.count() > 0) {
                    std::this_thread::sleep_for(wait);
                }
                kill(running.pid, c.signal);
                const run_result result = finish(running);
                expect_whole_outputs(*p, b);
                if (result.exit_status != 0) {
                    EXPECT_EQ(result.exit_status, 1000 + c.signal) << "not stopped by the signal";
                    break;
                }
                if (wait.count() < 200) {
                    ++finished_first;  // even the earliest late signal came after the end
                    break;
                }
                wait /= 2;
            }
        }
        EXPECT_LE(finished_first, 2) << "the batch mostly ended before the signal: nothing tested";
    }
}

// Standard output a pipe whose reader quits: the program ends by SIGPIPE at
// its next write, and the output it was writing is not left cut.
TEST(Interrupted, ByABrokenPipe) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        batch b;
        prepare_batch(*p, b);
        child running = spawn(p->path, b.dir, {.input = "1\n9\n"});
        ASSERT_TRUE(read_until(running, "Enter Selection: "));
        stop_reading(running);
        const run_result result = finish(running);
        EXPECT_EQ(result.exit_status, 1000 + SIGPIPE);
        expect_whole_outputs(*p, b);
    }
}

// On a terminal, the message of a converted file is on the screen while the
// run goes on. Its line waits with its output until a tenth of a second has
// passed, checked after each file: here the run is held still at its open of
// 1.bin, which hides 0's line, for more than that tenth, and again at its
// open of 2.bin, the check after 1 having come that long after 0's output;
// 0's line is on the screen during that second hold.
TEST(Terminal, MessageShownWhileConverting) {
    // More than the tenth of a second a line may wait.
    constexpr auto first_hold = std::chrono::milliseconds(200);
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir;
        write_inputs(dir.path(), 30, 2);
        temp_dir scratch;
        const fs::path trace = scratch / "trace";
        std::string runner, why;
        run_options options{.input = "1\n9\n", .terminal = true};
        if (!held_at_open(p->path, dir.path(), "1.bin", trace, runner, options, why, "2.bin")) {
            GTEST_SKIP() << why;
        }
        child running = spawn(runner, dir.path(), options);
        ASSERT_TRUE(wait_until_held(trace)) << "not stopped at the open of 1.bin";
        std::this_thread::sleep_for(first_hold);
        kill(running.pid, SIGCONT);
        ASSERT_TRUE(wait_until_held(trace, 2)) << "not stopped at the open of 2.bin";
        // Stopped: what it printed is all there is to read.
        const bool shown = read_until(running, p->start.substr(1) + "0");
        const std::string seen = running.captured;
        kill(running.pid, SIGCONT);
        const run_result result = finish(running);
        EXPECT_TRUE(shown) << "not on the screen while converting: " << seen;
        EXPECT_EQ(seen.find("Could not open 2.bin"), std::string::npos) << seen;
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_NE(result.output.find("Could not open 2.bin"), std::string::npos) << result.output;
    }
}

// The menu on a terminal commits its outputs in batches, as the command line
// does, not one flush of the folder for each file: 20 small files, converted
// in far less than a tenth of a second each, take a few commits at most (one
// per tenth of a second, and the run's end), each ending with the folder's
// flush. Every line is still shown, in order, once its output is durable.
TEST(Terminal, OutputsCommittedInBatches) {
    constexpr int files = 20;
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir;
        const auto inputs = write_inputs(dir.path(), 30, files);
        temp_dir scratch;
        const fs::path log = scratch / "log";
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        run_options options{
            .args = {"-D", "-f", "-y", "-o", log.string(), "-E",
                     "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") +
                         ":detect_leaks=0",
                     "-e", "trace=fsync,fdatasync,syncfs,sync,sync_file_range", p->path},
            .input = "1\n9\n",
            .terminal = true};
        const run_result result = run_with("/usr/bin/strace", dir.path(), options);
        EXPECT_EQ(result.exit_status, 0);
        // A terminal shows each line break as "\r\n", in the order of the files.
        std::size_t at = 0;
        for (int n = 0; n < files; ++n) {
            at = result.output.find(p->start.substr(1) + std::to_string(n) + "\r\n", at);
            EXPECT_NE(at, std::string::npos) << n << ": " << result.output;
        }
        EXPECT_NE(result.output.find("Could not open " + std::to_string(files) + ".bin"),
                  std::string::npos)
            << result.output;
        for (int n = 0; n < files; ++n) {
            EXPECT_EQ(read_file(dir.path() / (std::to_string(n) + p->extension)),
                      complete_output(*p, 30, static_cast<std::uint16_t>(n)));
        }
        // The folder's flushes: fsync of its own handle, or a whole sync.
        const std::string folder = "<" + fs::canonical(dir.path()).string() + ">";
        std::ifstream lines(log);
        int folder_flushes = 0;
        int file_flushes = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("sync") == std::string::npos || line.find(" = ") == std::string::npos) {
                continue;
            }
            if (line.find("sync()") != std::string::npos ||
                line.find(folder + ")") != std::string::npos) {
                ++folder_flushes;
            } else {
                ++file_flushes;
            }
        }
        EXPECT_GE(folder_flushes, 1) << "nothing made durable";
        EXPECT_LE(folder_flushes, 5) << "a commit for each file";
        ::testing::Test::RecordProperty("file_flushes", file_flushes);
    }
}

}  // namespace
