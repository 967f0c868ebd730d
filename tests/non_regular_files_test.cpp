// What stands under an input or output name and is no regular file never
// holds a run up: a FIFO (which an open would wait on for ever), a socket, a
// link to either or to nothing is reported and ends that folder. And outputs
// shared with other folders by hard links, or in a folder the runner may not
// list, are replaced whole without touching anything else.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

void make_fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

void make_socket(const fs::path& path) {
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(listening);  // the name stays, a socket no one listens on
}

struct odd_file_case {
    const char* name;
    std::function<void(const fs::path& dir, const program& p)> setup;
    std::string errors;  // of the command line, which exits with 1
    int menu_files_converted;
    std::string menu_end;  // the name the menu could not open
};

// Each run is given ten seconds: one that waits on a FIFO fails the test
// instead of holding it up.
run_result run_limited(const program& p, const fs::path& dir, const run_options& given) {
    run_options options = given;
    options.args.insert(options.args.begin(), {"10", p.path});
    return run_with("/usr/bin/timeout", dir, options);
}

TEST(NonRegularFiles, NeverHoldARunUpAndAreReported) {
    const odd_file_case cases[] = {
        {"a FIFO named scaninfo.dat",
         [](const fs::path& dir, const program&) {
             fs::remove(dir / "scaninfo.dat");
             make_fifo(dir / "scaninfo.dat");
         },
         "{p}: a/scaninfo.dat: not a regular file\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         -1, "scaninfo.dat"},
        {"a FIFO named 1.bin",
         [](const fs::path& dir, const program&) {
             fs::remove(dir / "1.bin");
             make_fifo(dir / "1.bin");
         },
         "{p}: a/1.bin: not a regular file\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1, "1.bin"},
        {"a socket named 1.bin",
         [](const fs::path& dir, const program&) {
             fs::remove(dir / "1.bin");
             make_socket(dir / "1.bin");
         },
         "{p}: a/1.bin: not a regular file\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1, "1.bin"},
        {"a FIFO under an output name",
         [](const fs::path& dir, const program& p) { make_fifo(dir / ("1" + p.extension)); },
         "{p}: a/1{ext}: not a regular file\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1, "1{ext}"},
        {"a socket under an output name",
         [](const fs::path& dir, const program& p) { make_socket(dir / ("0" + p.extension)); },
         "{p}: a/0{ext}: not a regular file\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0, "0{ext}"},
        {"a symbolic link to a FIFO under an output name",
         [](const fs::path& dir, const program& p) {
             make_fifo(dir.parent_path() / "pipe");
             fs::create_symlink("../pipe", dir / ("0" + p.extension));
         },
         "{p}: a/0{ext}: not a regular file\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0, "0{ext}"},
        {"a symbolic link to a folder under an output name",
         [](const fs::path& dir, const program& p) {
             fs::create_symlink("..", dir / ("0" + p.extension));
         },
         "{p}: a/0{ext}: cannot create: Is a directory\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0, "0{ext}"},
        {"a symbolic link to nothing under an output name",
         [](const fs::path& dir, const program& p) {
             fs::create_symlink("../missing", dir / ("1" + p.extension));
         },
         "{p}: a/1{ext}: symbolic link to nothing\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1, "1{ext}"},
    };
    for (const program* p : both_programs()) {
        for (const odd_file_case& c : cases) {
            for (const bool command_line : {true, false}) {
                SCOPED_TRACE(p->name + ": " + c.name +
                             (command_line ? ", command line" : ", menu"));
                temp_dir work;
                const fs::path dir = work / "a";
                write_inputs(dir, 30, 3);
                c.setup(dir, *p);
                auto expected = folder_contents(dir);
                for (int n = 0; n < c.menu_files_converted; ++n) {
                    expected[std::to_string(n) + p->extension] =
                        complete_output(*p, 30, static_cast<std::uint16_t>(n));
                }

                if (command_line) {
                    const run_result result = run_limited(*p, work.path(), {.args = {"a"}});
                    EXPECT_EQ(result.exit_status, 1);
                    EXPECT_EQ(result.errors, expand_names(c.errors, *p));
                } else {
                    const run_result result = run_limited(*p, dir, {.input = "1\n9\n"});
                    std::string said = c.menu_files_converted < 0 ? "" : p->echo;
                    for (int n = 0; n < c.menu_files_converted; ++n) {
                        said += p->start + std::to_string(n);
                    }
                    EXPECT_EQ(result.exit_status, 0);
                    EXPECT_EQ(result.output, menu(*p) + said + "\nCould not open " +
                                                 expand_names(c.menu_end, *p) + menu(*p));
                }
                expect_folder(dir, expected);
            }
        }
    }
}

// Under -r a folder whose scaninfo.dat is a FIFO is reported and counted as
// failed, and the folders after it are still converted.
TEST(NonRegularFiles, SearchedFolderWithAFifoCountsAsFailed) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "tree" / "a", 30, 1);
        write_inputs(work / "tree" / "b", 30, 1);
        fs::remove(work / "tree" / "a" / "scaninfo.dat");
        make_fifo(work / "tree" / "a" / "scaninfo.dat");

        const run_result result = run_limited(*p, work.path(), {.args = {"-r", "-v", "tree"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors,
                  p->name + ": tree/a/scaninfo.dat: not a regular file\n" +
                      "converted 1 file in 2 folders, 0 up to date, 1 folder failed\n");
        EXPECT_EQ(read_file(work / "tree" / "b" / ("0" + p->extension)),
                  complete_output(*p, 30, 0));
    }
}

// Snapshots that share their files by hard links (cp -al, rsnapshot): a
// rescan converted in one snapshot replaces its outputs there only; the
// other snapshot's outputs keep what its own scans gave, and are up to date.
TEST(HardLinkedOutputs, ASnapshotKeepsItsOwnOutputs) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path a = work / "snap" / "A", b = work / "snap" / "B";
        write_inputs(a, 30, 3);
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"snap/A"}}).exit_status, 0);
        ASSERT_EQ(std::system(("cp -al '" + a.string() + "' '" + b.string() + "'").c_str()), 0);
        // Linking changed the scan files' change time: the outputs, still
        // shared, are dated after it, as a later run would have made them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int n = 0; n < 3; ++n) {
            fs::last_write_time(a / (std::to_string(n) + p->extension),
                                fs::file_time_type::clock::now());
        }
        const auto b_before = folder_contents(b);
        // A rescan arrives in A: 1.bin is replaced, as a transfer tool does.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fs::remove(a / "1.bin");
        write_file(a / "1.bin", encode_rows(rows_of(30, 9)));

        run_result result = run_with(p->path, work.path(), {.args = {"-u", "-v", "snap/A"}});
        EXPECT_EQ(result.output, "snap/A/1.bin -> snap/A/1" + p->extension + ": 30 rows\n");
        result = run_with(p->path, work.path(), {.args = {"-u", "-v", "snap/B"}});

        // Removing A's name of 1.bin changed the change time of B's: it is
        // converted again, from B's own scan.
        EXPECT_EQ(result.output, "snap/B/1.bin -> snap/B/1" + p->extension + ": 30 rows\n");
        EXPECT_EQ(result.errors, "converted 1 file in 1 folder, 2 up to date, 0 folders failed\n");
        EXPECT_EQ(read_file(a / ("1" + p->extension)), complete_output(*p, 30, 9));
        expect_folder(b, b_before);
    }
}

// A folder the runner may write in but not list (mode 0300): an output that
// is a hard link to a scan file is replaced, and the scan file is untouched.
TEST(HardLinkedOutputs, InAFolderThatCannotBeListed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as nobody in a folder of nobody's";
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to run as";
    }
    for (const program* p : both_programs()) {
        for (const bool command_line : {true, false}) {
            SCOPED_TRACE(p->name + (command_line ? ", command line" : ", menu"));
            temp_dir work;
            const fs::path dir = work / "d";
            auto expected = write_inputs(dir, 30, 2);
            fs::create_hard_link(dir / "1.bin", dir / ("0" + p->extension));
            fs::permissions(work.path(), fs::perms::all);
            for (const auto& entry : fs::directory_iterator(dir)) {
                ASSERT_EQ(chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
            const int user = static_cast<int>(nobody->pw_uid);

            const run_result result =
                command_line ? run_with(p->path, work.path(), {.args = {"d"}, .user = user})
                             : run_with(p->path, dir, {.input = "1\n9\n", .user = user});

            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            EXPECT_EQ(result.exit_status, 0) << result.errors;
            expected["0" + p->extension] = complete_output(*p, 30, 0);
            expected["1" + p->extension] = complete_output(*p, 30, 1);
            expect_folder(dir, expected);
        }
    }
}

}  // namespace
