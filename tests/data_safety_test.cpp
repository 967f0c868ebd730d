// Nothing lost on any path: no input of a run is ever written, whatever
// links lead to it; an earlier output survives a failed conversion of its
// scan file; an output is never cut, even where no temporary file can be
// made beside it; a replaced output keeps its owner, group, bits and ACL.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Every scan file, scaninfo.dat and link under `work`, by path: what no run
// may change (a link shows as its target).
std::map<std::string, bytes> inputs_under(const fs::path& work) {
    std::map<std::string, bytes> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        const std::string path = fs::relative(entry.path(), work).string();
        if (entry.is_symlink()) {
            inputs[path] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (name.ends_with(".bin") || name == "scaninfo.dat") {
            inputs[path] = read_file(entry.path());
        }
    }
    return inputs;
}

struct input_case {
    const char* name;
    std::function<void(const fs::path& work, const program& p)> setup;
    std::vector<std::string> args;   // of the command line; the menu runs in a/
    std::string errors;              // of the command line; "" or a warning: converted in full
    int menu_files_converted;        // before the refused output or the end; -1: no menu case
    const char* menu_end = nullptr;  // with no errors, the scan file the menu's run ends at
};

// A scan file numbered far beyond the others, a copy of 0.bin.
void far_scan_file(const fs::path& folder, const std::string& name) {
    fs::copy_file(folder / "0.bin", folder / name);
}

// An output name that is a symbolic link to a name inputs have (scaninfo.dat,
// N.bin for any N, after a gap in the numbering, in any folder) is refused
// before anything is written. A hard link to an input is replaced like any
// output, so its other name, the input, keeps its content.
TEST(RunInputs, AreNeverWritten) {
    const input_case cases[] = {
        {"symbolic link to a scan file after a gap",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 5);
             fs::remove(w / "a" / "2.bin");
             fs::create_symlink("4.bin", w / "a" / ("0" + p.extension));
         },
         {"a"},
         "{p}: a/0{ext}: is the same file as a/4.bin\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0},
        {"hard link to a scan file after a gap",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 5);
             fs::remove(w / "a" / "2.bin");
             fs::create_hard_link(w / "a" / "4.bin", w / "a" / ("0" + p.extension));
         },
         {"a"},
         "{p}: a: warning: 2.bin is missing; 3.bin and 1 more scan file after it were not "
         "converted\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n",
         2,
         "2.bin"},
        {"link to nothing, into the gap",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 5);
             fs::remove(w / "a" / "2.bin");
             fs::create_symlink("2.bin", w / "a" / ("1" + p.extension));
         },
         {"a"},
         "{p}: a/1{ext}: would write into the scan file a/2.bin\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1},
        {"symbolic link to a scan file numbered past 65535",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             far_scan_file(w / "a", "70000.bin");
             fs::create_symlink("70000.bin", w / "a" / ("0" + p.extension));
         },
         {"a"},
         "{p}: a/0{ext}: is the same file as a/70000.bin\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0},
        {"hard link to a scan file numbered 65536",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             far_scan_file(w / "a", "65536.bin");
             fs::create_hard_link(w / "a" / "65536.bin", w / "a" / ("1" + p.extension));
         },
         {"a"},
         "{p}: a: warning: 2.bin is missing; 65536.bin after it was not converted\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n",
         2,
         "2.bin"},
        {"link to nothing, named as a scan file numbered 99999",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             fs::create_symlink("99999.bin", w / "a" / ("0" + p.extension));
         },
         {"a"},
         "{p}: a/0{ext}: would write into the scan file a/99999.bin\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0},
        {"link to nothing, named scaninfo.dat elsewhere",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             fs::create_symlink("../c/scaninfo.dat", w / "a" / ("0" + p.extension));
         },
         {"a"},
         "{p}: a/0{ext}: would write into the scan file a/../c/scaninfo.dat\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         0},
        {"link through a link to a scan file of a folder not in the run",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             write_inputs(w / "c", 30, 8);
             fs::create_symlink("../c/7.bin", w / "a" / "via");
             fs::create_symlink("via", w / "a" / ("1" + p.extension));
         },
         {"a"},
         "{p}: a/1{ext}: is the same file as a/../c/7.bin\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         1},
        {"link to scaninfo.dat of another folder of the command",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             write_inputs(w / "b", 30, 2);
             fs::create_symlink("../b/scaninfo.dat", w / "a" / ("0" + p.extension));
         },
         {"a", "b"},
         "{p}: a/0{ext}: is the same file as a/../b/scaninfo.dat\n"
         "converted 2 files in 2 folders, 0 up to date, 1 folder failed\n",
         -1},
        {"hard link to a scan file of another folder of the command",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             write_inputs(w / "b", 30, 2);
             fs::create_hard_link(w / "a" / "1.bin", w / "b" / ("0" + p.extension));
         },
         {"a", "b"},
         "",
         -1},
        {"hard link to a scan file of the output folder",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             write_inputs(w / "out", 30, 1);
             fs::create_hard_link(w / "out" / "0.bin", w / "out" / ("1" + p.extension));
         },
         {"-o", "out", "a"},
         "",
         -1},
    };
    for (const program* p : both_programs()) {
        for (const input_case& c : cases) {
            for (const bool command_line : {true, false}) {
                if (!command_line && c.menu_files_converted < 0) {
                    continue;
                }
                SCOPED_TRACE(p->name + " " + c.name + (command_line ? ", command line" : ", menu"));
                temp_dir work;
                for (const char* folder : {"a", "b", "c", "out"}) {
                    fs::create_directory(work / folder);
                }
                c.setup(work.path(), *p);
                const auto inputs = inputs_under(work.path());
                const bool converted_all =
                    c.errors.empty() || c.errors.find(": warning: ") != std::string::npos;

                if (command_line) {
                    std::vector<std::string> args;
                    for (const std::string& arg : c.args) args.push_back(expand_names(arg, *p));
                    const run_result result = run_with(p->path, work.path(), {.args = args});
                    EXPECT_EQ(result.exit_status, converted_all ? 0 : 1);
                    EXPECT_EQ(result.errors, expand_names(c.errors, *p));
                } else {
                    const run_result result = run_program(p->path, work / "a", "1\n9\n");
                    std::string said = p->echo;
                    for (int n = 0; n < c.menu_files_converted; ++n) {
                        said += p->start + std::to_string(n);
                    }
                    const std::string refused =
                        converted_all
                            ? std::string(c.menu_end)
                            : expand_names(c.errors.substr(c.errors.find('/') + 1,
                                                           c.errors.find(':', c.errors.find('/')) -
                                                               c.errors.find('/') - 1),
                                           *p);
                    EXPECT_EQ(result.output,
                              menu(*p) + said + "\nCould not open " + refused + menu(*p));
                }
                EXPECT_EQ(inputs_under(work.path()), inputs);
            }
        }
    }
}

struct failure_case {
    const char* name;
    int failing;  // N of the scan file whose conversion fails
    std::function<void(const fs::path& dir)> setup;
    long file_size_limit = -1;
};

// The conversions that fail, each leaving an earlier output as it was.
const std::vector<failure_case>& failures() {
    static const std::vector<failure_case> all = {
        {"short scan file", 1,
         [](const fs::path& dir) { write_file(dir / "1.bin", encode_rows(rows_of(29, 1))); }},
        {"z_elev out of bounds", 1,
         [](const fs::path& dir) {
             auto rows = rows_of(30, 1);
             rows[7].z_elev = 131;
             write_file(dir / "1.bin", encode_rows(rows));
         }},
        {"row count 400", 0,
         [](const fs::path& dir) { write_file(dir / "scaninfo.dat", scan_info_bytes(40)); }},
        {"full disk", 0, [](const fs::path&) {}, 100},
    };
    return all;
}

// An earlier output survives a failed conversion of its scan file, byte for
// byte, in the menu and on the command line; nothing of the failed attempt is
// left. Without an earlier output, the command line leaves nothing at all.
TEST(FailedRerun, KeepsTheEarlierOutput) {
    for (const program* p : both_programs()) {
        for (const failure_case& c : failures()) {
            for (const bool command_line : {false, true}) {
                for (const bool earlier : {true, false}) {
                    if (!earlier && !command_line) {
                        continue;  // the menu's partial outputs: the program tests
                    }
                    SCOPED_TRACE(p->name + " " + c.name +
                                 (command_line ? ", command line" : ", menu") +
                                 (earlier ? "" : ", no earlier output"));
                    temp_dir work;
                    const fs::path dir = work / "a";
                    auto expected = write_inputs(dir, 30, 3);
                    c.setup(dir);
                    for (const auto& [name, content] : expected) {
                        expected[name] = read_file(dir / name);
                    }
                    const std::string failing = std::to_string(c.failing) + p->extension;
                    if (earlier) {
                        write_file(dir / failing, "an earlier result");
                        expected[failing] = "an earlier result";
                    }
                    for (int n = 0; n < c.failing; ++n) {
                        expected[std::to_string(n) + p->extension] =
                            complete_output(*p, 30, static_cast<std::uint16_t>(n));
                    }

                    const run_result result =
                        command_line
                            ? run_with(p->path, work.path(),
                                       {.args = {"a"}, .file_size_limit = c.file_size_limit})
                            : run_with(p->path, dir,
                                       {.input = "1\n9\n", .file_size_limit = c.file_size_limit});

                    EXPECT_EQ(result.exit_status, command_line ? 1 : 0);
                    if (command_line) {
                        EXPECT_NE(result.errors.find(failing), std::string::npos) << result.errors;
                    }
                    expect_folder(dir, expected);
                }
            }
        }
    }
}

// The user to run as for what root may always do (nobody), or -1 to run as
// ourselves when we are not root.
int unprivileged_user() {
    if (geteuid() != 0) {
        return -1;
    }
    const passwd* nobody = getpwnam("nobody");
    return nobody == nullptr ? -2 : static_cast<int>(nobody->pw_uid);
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Where no file can be made beside the outputs, none is written: each keeps
// what it held, the menu says it could not open the first, the command line
// says why, naming the folder.
void expect_not_written(const program& p, const fs::path& dir, const std::string& errors,
                        const std::function<run_result(bool command_line)>& run) {
    for (const bool command_line : {false, true}) {
        SCOPED_TRACE(command_line ? "command line" : "menu");
        auto expected = folder_contents(dir);
        const run_result result = run(command_line);
        if (command_line) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.errors, expand_names(errors, p));
        } else {
            EXPECT_EQ(result.output,
                      menu(p) + p.echo + "\nCould not open 0" + p.extension + menu(p));
        }
        expect_folder(dir, expected);
    }
}

// The folder `dir` (work/a) made theirs and read-only: run as `user`, the
// menu and the command line write nothing there.
void expect_nothing_written_in_read_only(const program& p, const fs::path& work,
                                         const fs::path& dir, int user) {
    fs::permissions(work, fs::perms::all);
    if (user >= 0) {  // the folder and its files theirs
        for (const auto& entry : fs::directory_iterator(dir)) {
            ASSERT_EQ(
                chown(entry.path().c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)), 0);
        }
        ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)), 0);
    }
    chmod(dir.c_str(), 0555);
    expect_not_written(
        p, dir,
        "{p}: a/0{ext}: cannot create a file in a: Permission denied; write the outputs "
        "elsewhere with -o DIR\n"
        "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
        [&](bool command_line) {
            return command_line ? run_with(p.path, work, {.args = {"a"}, .user = user})
                                : run_with(p.path, dir, {.input = "1\n9\n", .user = user});
        });
    chmod(dir.c_str(), 0755);
}

TEST(NoTemporaryFile, ReadOnlyFolderWithWritableOutputs) {
    const int user = unprivileged_user();
    if (user == -2) {
        GTEST_SKIP() << "root writes in any folder, and there is no user nobody to run as";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 3);
        write_file(dir / ("0" + p->extension), "an earlier result");
        write_file(dir / ("1" + p->extension), "an earlier result");
        expect_nothing_written_in_read_only(*p, work.path(), dir, user);
    }
}

// A scan file that cannot be converted, in a folder where no output can be
// made: the run ends as if the output were made first, on the output (the
// menu's "Could not open 0.tif"), whether an earlier output stands or not,
// and nothing is written.
TEST(NoTemporaryFile, ReadOnlyFolderComesBeforeAFailedConversion) {
    const int user = unprivileged_user();
    if (user == -2) {
        GTEST_SKIP() << "root writes in any folder, and there is no user nobody to run as";
    }
    struct failing_scan {
        const char* name;
        std::function<void(const fs::path& dir)> setup;
    };
    const failing_scan cases[] = {
        {"0.bin a row short",
         [](const fs::path& dir) { write_file(dir / "0.bin", encode_rows(rows_of(29))); }},
        {"too many rows",
         [](const fs::path& dir) { write_file(dir / "scaninfo.dat", scan_info_bytes(40)); }}};
    for (const program* p : both_programs()) {
        for (const failing_scan& c : cases) {
            for (const bool earlier : {false, true}) {
                SCOPED_TRACE(p->name + ", " + c.name + (earlier ? ", replacing" : ", new"));
                temp_dir work;
                const fs::path dir = work / "a";
                write_inputs(dir, 30, 2);
                c.setup(dir);
                if (earlier) {
                    write_file(dir / ("0" + p->extension), "an earlier result");
                }
                expect_nothing_written_in_read_only(*p, work.path(), dir, user);
            }
        }
    }
}

// A folder path so long that the output's name fits the system's limit and
// a temporary name joined to it would not: the temporary file is made in the
// folder held open, and the output is still replaced whole.
TEST(NoTemporaryFile, PathTooLongForATemporaryName) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path here = fs::current_path();
        fs::current_path(work.path());
        fs::path relative;
        while (relative.string().size() < 4080 - 200) {
            relative /= std::string(199, 'd');
        }
        relative /= std::string(4080 - relative.string().size() - 1, 'e');
        ASSERT_EQ(relative.string().size(), 4080u);
        fs::create_directories(relative);
        write_inputs(relative, 30, 3);
        write_file(relative / "1.bin", encode_rows(rows_of(29, 1)));
        write_file(relative / ("0" + p->extension), "");
        fs::current_path(here);
        // The folder's own path is longer than the system's limit: read it as
        // the program does, relative to the work folder.
        const auto contents = [&] {
            fs::current_path(work.path());
            auto found = folder_contents(relative);
            fs::current_path(here);
            return found;
        };
        // Only the command line: the menu works in the current folder, and
        // no folder this deep can be made current by its absolute path.
        fs::current_path(work.path());
        write_file(relative / ("1" + p->extension), "an earlier result");
        fs::current_path(here);
        auto expected = contents();
        expected["0" + p->extension] = complete_output(*p, 30, 0);

        const run_result result = run_with(p->path, work.path(), {.args = {relative.string()}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.errors.find("ends inside row 29"), std::string::npos) << result.errors;
        EXPECT_EQ(contents(), expected);
    }
}

// Temporary names that killed runs left, or that others planted, never
// force an output to be written in place: it is still replaced whole.
TEST(NoTemporaryFile, PlantedNamesAreNoObstacle) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir;
        write_inputs(dir.path(), 30, 1);
        const std::string out_name = "0" + p->extension;
        write_file(dir / out_name, "an earlier result");
        for (int pid = 1; pid < 400; ++pid) {
            write_file(dir / ("." + out_name + "." + std::to_string(pid) + ".tmp"), "planted");
        }
        auto expected = folder_contents(dir.path());
        expected[out_name] = complete_output(*p, 30, 0);
        const ino_t before = inode_of(dir / out_name);

        const run_result result = run_program(p->path, dir.path(), "1\n9\n");

        expect_folder(dir.path(), expected);
        EXPECT_NE(inode_of(dir / out_name), before) << "written in place";
    }
}

// A file system with no free inodes: no temporary file can be made, and no
// output is written. Needs a mount namespace of its own.
TEST(NoTemporaryFile, NoFreeInodes) {
    const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
    if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no mount namespace can be made here (" << unshare << ")";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path seed = work / "seed";
        fs::create_directory(seed);
        write_inputs(seed, 30, 3);
        write_file(seed / "1.bin", encode_rows(rows_of(29, 1)));
        for (const char* n : {"0", "1"}) {
            write_file(seed / (n + p->extension), "an earlier result");
        }
        fs::create_directory(work / "mounted");
        for (const bool command_line : {false, true}) {
            SCOPED_TRACE(command_line ? "command line" : "menu");
            fs::remove_all(work / "after");
            fs::create_directory(work / "after");
            // The root folder and the six files take all seven inodes.
            const std::string run =
                command_line ? "'" + p->path + "' mounted 2>/dev/null"
                             : "(cd mounted && printf '1\\n9\\n' | '" + p->path + "' >/dev/null)";
            write_file(work / "script",
                       "set -e\ncd '" + work.path().string() +
                           "'\nmount -t tmpfs -o size=4m,nr_inodes=7 none mounted\n"
                           "cp seed/* mounted/\n"
                           "[ \"$(df --output=iavail mounted | tail -1)\" -eq 0 ]\n" +
                           run + " || true\ncp -a mounted/. after/\n");
            ASSERT_EQ(std::system((unshare + " sh '" + (work / "script").string() + "'").c_str()),
                      0);
            expect_folder(work / "after", folder_contents(seed));
        }
    }
}

// Root may give a replaced output its owner back: owner, group, bits and
// ACL stay exactly as they were; the group gains nothing from the ACL's mask.
TEST(ReplacedOutput, KeepsOwnerGroupAndAcl) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make a file of another owner to replace";
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || std::system("command -v setfacl >/dev/null") != 0) {
        GTEST_SKIP() << "needs the user nobody and setfacl (Debian's acl)";
    }
    // Also where /proc/self/fd cannot be read (a chroot, a bare container).
    const bool can_hide_proc =
        std::system("unshare -m --propagation private true 2>/dev/null") == 0;
    for (const program* p : both_programs()) {
        for (const bool without_proc : {false, true}) {
            if (without_proc && !can_hide_proc) {
                continue;
            }
            SCOPED_TRACE(p->name + (without_proc ? ", without /proc/self/fd" : ""));
            // The ACLs as getfacl shows them, kept out of the folder converted
            // (and out of every other test's way).
            temp_dir dir, acls;
            write_inputs(dir.path(), 30, 1);
            const fs::path out = dir / ("0" + p->extension);
            write_file(out, "an earlier result");
            ASSERT_EQ(chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            ASSERT_EQ(chmod(out.c_str(), 0640), 0);
            const std::string acl = "getfacl -cp '" + out.string() + "' 2>/dev/null > '" +
                                    acls.path().string() + "/acl-";
            if (std::system(
                    ("setfacl -m u:daemon:rw,g:daemon:r,m:r '" + out.string() + "'").c_str()) !=
                0) {
                GTEST_SKIP() << "this file system keeps no ACLs";
            }
            std::system((acl + "before'").c_str());
            struct stat before {};
            ASSERT_EQ(stat(out.c_str(), &before), 0);

            const run_result result =
                without_proc
                    ? run_with(
                          "/usr/bin/unshare", dir.path(),
                          {.args = {"-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs none /proc/$$/fd && exec \"$0\" .", p->path}})
                    : run_with(p->path, dir.path(), {.args = {"."}});

            EXPECT_EQ(result.exit_status, 0) << result.errors;
            EXPECT_EQ(read_file(out), complete_output(*p, 30, 0));
            struct stat after {};
            ASSERT_EQ(stat(out.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            std::system((acl + "after'").c_str());
            EXPECT_EQ(read_file(acls / "acl-after"), read_file(acls / "acl-before"));
            EXPECT_NE(read_file(acls / "acl-after").find("user:daemon:rw-"), std::string::npos);
        }
    }
}

// Another user's output that the runner may write, in a sticky folder like
// /tmp: renaming over it is not allowed, so it is not written, and stays
// theirs as it was.
TEST(ReplacedOutput, AnotherUsersOutputInAStickyFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make a file of another owner to replace";
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to run as";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 1);
        const fs::path out = dir / ("0" + p->extension);
        write_file(out, "an earlier result");
        ASSERT_EQ(chown(out.c_str(), 0, nobody->pw_gid), 0);
        ASSERT_EQ(chmod(out.c_str(), 0664), 0);
        fs::permissions(work.path(), fs::perms::all);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        const ino_t inode = inode_of(out);

        const run_result result = run_with(
            p->path, work.path(), {.args = {"a"}, .user = static_cast<int>(nobody->pw_uid)});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.errors, p->name + ": a/0" + p->extension +
                                     ": cannot replace: Operation not permitted\n" +
                                     summary_line(0, 1, 0, 1));
        EXPECT_EQ(read_file(out), "an earlier result");
        struct stat after {};
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, 0664u);
        EXPECT_EQ(inode_of(out), inode);
        EXPECT_EQ(folder_contents(dir).size(), 3u) << "something left behind";

        // The menu, as for any output it cannot open.
        const run_result menu_run =
            run_with(p->path, dir, {.input = "1\n9\n", .user = static_cast<int>(nobody->pw_uid)});
        EXPECT_EQ(menu_run.output,
                  menu(*p) + p->echo + "\nCould not open 0" + p->extension + menu(*p));
        EXPECT_EQ(read_file(out), "an earlier result");
        EXPECT_EQ(folder_contents(dir).size(), 3u) << "something left behind";
    }
}

// The temporary file is created with the output's final permissions or
// narrower, never wider, not even for a moment: seen in the system calls.
TEST(ReplacedOutput, TemporaryFileNeverWider) {
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir dir, traces;  // the trace out of the folder converted and of other tests' way
        write_inputs(dir.path(), 30, 2);
        write_file(dir / ("0" + p->extension), "private");
        chmod((dir / ("0" + p->extension)).c_str(), 0600);
        const std::string trace = (traces / "trace").string();
        const std::string command = "cd '" + dir.path().string() +
                                    "' && umask 000 && ASAN_OPTIONS=detect_leaks=0 strace -o '" +
                                    trace + "' -e trace=open,openat,creat,fchmod,chmod '" +
                                    p->path + "' . 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream log(trace);
        std::string line;
        int created = 0;
        while (std::getline(log, line)) {
            EXPECT_EQ(line.find("chmod("), std::string::npos) << "narrowed afterwards: " << line;
            if (line.find("O_CREAT") == std::string::npos) continue;
            ++created;
            if (line.find("\".0" + p->extension) != std::string::npos) {
                EXPECT_NE(line.find("O_EXCL|O_CLOEXEC, 0600)"), std::string::npos) << line;
            } else {
                EXPECT_NE(line.find("\".1" + p->extension), std::string::npos) << line;
            }
        }
        EXPECT_EQ(created, 2);
        fs::remove(trace);
        EXPECT_EQ(fs::status(dir / ("0" + p->extension)).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// As the first process of a PID namespace (a container's only process), the
// default action of SIGTERM is to ignore it: the program still ends, with
// the status a shell gives such an end, says how far it got, and leaves
// nothing half made.
TEST(Signals, EndTheProgramAsPid1) {
    const std::string unshare =
        geteuid() == 0 ? "unshare --pid --fork" : "unshare --user --map-root-user --pid --fork";
    if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no PID namespace can be made here (" << unshare << ")";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        const fs::path dir = work / "a";
        write_inputs(dir, 30, 2);
        // The program is stopped at its open of 1.bin, 0's output written
        // and waiting to be renamed into place, and the signal comes then;
        // held up longer than the half second a batch may wait, 0's output
        // is committed with 1's, which the run converts before it looks for
        // the signal.
        temp_dir scratch;
        const fs::path trace = scratch / "trace";
        std::string strace, why;
        run_options stalled{.args = {"a"}};
        if (!held_at_open(p->path, work.path(), "1.bin", trace, strace, stalled, why)) {
            GTEST_SKIP() << why;
        }
        std::vector<std::string> words;
        std::istringstream split(unshare);
        for (std::string word; split >> word;) words.push_back(word);
        words.push_back(strace);
        words.insert(words.end(), stalled.args.begin(), stalled.args.end());
        const std::string runner = "/usr/bin/" + words.front();
        words.erase(words.begin());
        const auto inputs = folder_contents(dir);
        child running = spawn(runner, work.path(), {.args = words});
        ASSERT_TRUE(wait_until_held(trace)) << "not stopped at the open of 1.bin";
        // The program is the child of unshare.
        std::ifstream children("/proc/" + std::to_string(running.pid) + "/task/" +
                               std::to_string(running.pid) + "/children");
        pid_t program_pid = 0;
        children >> program_pid;
        ASSERT_GT(program_pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        kill(program_pid, SIGTERM);
        kill(program_pid, SIGCONT);
        const run_result result = finish(running);

        EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.errors;
        EXPECT_EQ(result.errors,
                  "converted 2 files in 0 folders, 0 up to date, 0 folders failed, interrupted\n");
        auto expected = inputs;
        for (int n = 0; n < 2; ++n) {
            expected[std::to_string(n) + p->extension] =
                complete_output(*p, 30, static_cast<std::uint16_t>(n));
        }
        expect_folder(dir, expected);
    }
}

// Operands that name no folder are refused before anything is converted:
// "" (an unset variable in a script), an output folder that is missing or
// not a folder; and a path with control bytes stays on one line.
TEST(Operands, RefusedBeforeAnythingIsConverted) {
    const struct {
        std::vector<std::string> args;
        std::string errors;
    } cases[] = {
        {{""}, "{p}: cannot access '': No such file or directory\n"},
        {{"a", ""}, "{p}: cannot access '': No such file or directory\n"},
        {{"-o", "", "a"}, "{p}: cannot access '': No such file or directory\n"},
        {{"--output-dir=", "a"}, "{p}: cannot access '': No such file or directory\n"},
        {{"-o", "missing", "a"},
         "{p}: missing: No such file or directory; it is the output folder: make it first, with "
         "mkdir -p 'missing'\n"},
        {{"-o", "out's here", "a"},
         "{p}: out's here: No such file or directory; it is the output folder: make it first, "
         "with mkdir -p 'out'\\''s here'\n"},
        {{"-o", "a/scaninfo.dat", "a"}, "{p}: a/scaninfo.dat: Not a directory\n"},
        {{"-o", "missing", ""},
         "{p}: cannot access '': No such file or directory\n"
         "{p}: missing: No such file or directory; it is the output folder: make it first, with "
         "mkdir -p 'missing'\n"},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.errors);
            temp_dir work;
            fs::create_directory(work / "a");
            const auto inputs = write_inputs(work / "a", 30, 2);

            const run_result result = run_with(p->path, work.path(), {.args = c.args});

            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_EQ(result.output, "");
            expect_folder(work / "a", inputs);
        }
    }
}

TEST(Operands, ControlBytesInPathsAreQuoted) {
    const struct {
        std::string folder;
        std::string shown;
    } cases[] = {
        {"x\ny", "'x'$'\\n''y/scaninfo.dat'"},
        {"\t", "$'\\t''/scaninfo.dat'"},
        {"it's\x7f", "'it'\\''s'$'\\177''/scaninfo.dat'"},
        {"Zürich", "Zürich/scaninfo.dat"},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.shown);
            temp_dir work;
            fs::create_directory(work / c.folder);
            const run_result result = run_with(p->path, work.path(), {.args = {c.folder}});
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.errors, p->name + ": " + c.shown + ": No such file or directory\n" +
                                         summary_line(0, 1, 0, 1));
        }
    }
}

}  // namespace
