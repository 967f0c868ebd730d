// A dry run over a planted archive tells every failure the run that follows
// gives, with its words and status, lists what that run converts and no
// more, and changes nothing: no file, no folder's times.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Every entry below `dir` with its content (a folder as "<dir>") and its
// modification and status-change times, to the nanosecond.
std::map<std::string, std::string> tree_with_times(const fs::path& dir) {
    // The folder `dir` itself gets no entry, as the iterator starts with what is inside it.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        // Access times are left out, since reading a file may move them. The status-change time
        // also shows a chmod or a rewrite whose modification time was put back.
        std::string about = std::to_string(status.st_mtim.tv_sec) + "." +
                            std::to_string(status.st_mtim.tv_nsec) + " " +
                            std::to_string(status.st_ctim.tv_sec) + "." +
                            std::to_string(status.st_ctim.tv_nsec) + " ";
        about += entry.is_directory() ? "<dir>" : read_file(entry.path());
        tree[fs::relative(entry.path(), dir).string()] = about;
    }
    return tree;
}

// A user who cannot write in a folder that is not theirs: ourselves, when
// not root; else nobody (-1 when there is none).
int unprivileged() {
    // Root passes the permission checks on folders, so as root the read-only case needs another
    // user.
    if (geteuid() != 0) {
        return static_cast<int>(geteuid());
    }
    const passwd* nobody = getpwnam("nobody");
    return nobody == nullptr ? -1 : static_cast<int>(nobody->pw_uid);
}

// The archive: a folder for each failure a run gives, and good ones between.
void plant_archive(const fs::path& archive, const program& p, bool read_only_folder) {
    // The leading letters fix the order in which the test expects the messages.
    write_inputs(archive / "a good", 30, 2);
    write_inputs(archive / "b cut", 30, 3);
    // A row takes 242 bytes, so 1.bin keeps rows 0 to 28 whole and 100 bytes of row 29, the row
    // the message names.
    fs::resize_file(archive / "b cut" / "1.bin", 29 * 242 + 100);
    write_inputs(archive / "c empty", 30, 2);
    write_file(archive / "c empty" / "0.bin", "");
    write_inputs(archive / "d z_elev", 30, 2);
    auto rows = rows_of(30, 1);
    rows[12].z_elev = 200;
    write_file(archive / "d z_elev" / "1.bin", encode_rows(rows));
    write_inputs(archive / "e too many rows", 30, 1);
    // The length is given in tens of rows: 40 means 400, above the limit of 390.
    write_file(archive / "e too many rows" / "scaninfo.dat", scan_info_bytes(40));
    write_inputs(archive / "f negative", 30, 1);
    // Read as a signed 16-bit number, 0xFFF6 is 65526 - 65536 = -10.
    write_file(archive / "f negative" / "scaninfo.dat", scan_info_bytes(0xFFF6));
    write_inputs(archive / "g short scaninfo", 30, 1);
    write_file(archive / "g short scaninfo" / "scaninfo.dat", scan_info_bytes(3, 20));
    write_inputs(archive / "h from 1", 30, 3);
    fs::remove(archive / "h from 1" / "0.bin");
    write_inputs(archive / "i partly converted", 30, 3);
    write_file(archive / "i partly converted" / ("1" + p.extension), "cut");
    write_inputs(archive / "j output is a folder", 30, 2);
    // A folder stands where the output of 1.bin must go, so that output fails while 0.bin still
    // converts.
    fs::create_directory(archive / "j output is a folder" / ("1" + p.extension));
    if (read_only_folder) {
        write_inputs(archive / "k read-only", 30, 1);
    }
}

TEST(DryRun, TellsWhatTheRunFailsOn) {
    // `user` decides whether the read-only folder is planted and expected; `as`, below, is set
    // only when root must run the programs as someone else.
    const int user = unprivileged();
    for (const program* p : both_programs()) {
        for (const bool update : {false, true}) {
            SCOPED_TRACE(p->name + (update ? " -u" : ""));
            temp_dir work;
            const fs::path archive = work / "archive";
            plant_archive(archive, *p, user >= 0);
            const int as = geteuid() == 0 ? user : -1;
            if (as >= 0) {  // the tree theirs
                // The other user must be able to create outputs here. The iterator skips the top
                // folder, so that one is changed separately below.
                for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
                    ASSERT_EQ(lchown(entry.path().c_str(), static_cast<uid_t>(as),
                                     static_cast<gid_t>(as)),
                              0);
                }
                ASSERT_EQ(
                    chown(work.path().c_str(), static_cast<uid_t>(as), static_cast<gid_t>(as)), 0);
            }
            // Earlier outputs of the folder partly converted: 0's and 2's up to date.
            const fs::path partly = archive / "i partly converted";
            // This runs after the change of owner, so that the user can write. It leaves 0 and 2
            // up to date, and 1 is then spoiled again.
            ASSERT_EQ(
                run_with(p->path, work.path(), {.args = {"archive/i partly converted"}, .user = as})
                    .exit_status,
                0);
            write_file(partly / ("1" + p->extension), "cut");
            if (user >= 0) {
                // Write permission goes only after the folder is filled, and before the snapshot,
                // because chmod itself moves the status-change time.
                chmod((archive / "k read-only").c_str(), 0555);
            }
            std::vector<std::string> args = {"-v", "-r", "archive"};
            if (update) args.insert(args.begin(), "-u");
            std::vector<std::string> dry = args;
            // The two commands differ only in -n, such as "-n -u -v -r archive" against "-u -v -r
            // archive".
            dry.insert(dry.begin(), "-n");
            // File times may advance in coarse ticks; without the pause, a change just after the
            // snapshot could carry the same time.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto before = tree_with_times(work.path());

            // The dry run must come first: the real one writes outputs, which would alter what
            // there is left to convert.
            const run_result planned = run_with(p->path, work.path(), {.args = dry, .user = as});

            EXPECT_EQ(tree_with_times(work.path()), before) << "the dry run changed something";
            const run_result done = run_with(p->path, work.path(), {.args = args, .user = as});
            if (user >= 0) {
                // Without write permission, a user other than root could not delete the folder's
                // contents when cleaning up.
                chmod((archive / "k read-only").c_str(), 0755);
            }

            EXPECT_EQ(planned.exit_status, 1);
            EXPECT_EQ(done.exit_status, 1);
            EXPECT_EQ(planned.output, done.output);
            // The last "converted " is the one in the summary, as the folder name "i partly
            // converted" can appear earlier. What comes before must match exactly; in the summary,
            // "converted" (sizeof 10, less 1 for the ending zero) is swapped for "would convert".
            const std::string said = done.errors.substr(0, done.errors.rfind("converted "));
            EXPECT_EQ(planned.errors, said + "would convert" +
                                          done.errors.substr(said.size() + sizeof "converted" - 1));
            // What the run says, as it is today.
            std::string expected = expand_names(
                "{p}: archive/b cut/1.bin: ends inside row 29; archive/b cut/1{ext} not written\n"
                "{p}: archive/c empty/0.bin: ends inside row 0; archive/c empty/0{ext} not "
                "written\n"
                "{p}: archive/d z_elev/1.bin: row 12: z_elev 200 out of bounds (at most 130); "
                "archive/d z_elev/1{ext} not written\n"
                "{p}: archive/e too many rows: scaninfo.dat gives 400 rows; a scan has at most "
                "390; archive/e too many rows/0{ext} not written\n"
                "{p}: archive/f negative: scaninfo.dat gives a negative scan length, -10; a scan "
                "has 0 to 390 rows; archive/f negative/0{ext} not written\n"
                "{p}: archive/g short scaninfo/scaninfo.dat: shorter than 36 bytes\n"
                "{p}: archive/h from 1: no 0.bin; its scan files start at 1.bin; --past-gaps "
                "converts them\n"
                "{p}: archive/j output is a folder/1{ext}: cannot create: Is a directory\n",
                *p);
            if (user >= 0) {
                expected += expand_names(
                    "{p}: archive/k read-only/0{ext}: cannot create a file in archive/k "
                    "read-only: Permission denied; write the outputs elsewhere with -o DIR\n",
                    *p);
            }
            const long failed = user >= 0 ? 9 : 8;
            // A folder stops at its first failure, so 8 outputs are a's 2, b's 1, d's 1, i's 3 and
            // j's 1. With -u, i's 0 and 2 are skipped, leaving 6. Of the 11 folders, all but a and
            // i fail, which gives 9; without k it is 8 of 10.
            expected += summary_line(update ? 6 : 8, user >= 0 ? 11 : 10, update ? 2 : 0, failed);
            EXPECT_EQ(done.errors, expected);
        }
    }
}

}  // namespace
