// The command line as a script meets it: folders as arguments, nothing on
// standard output unless asked, one line per error on standard error, and an
// exit status that tells. Every folder must be left exactly as a menu run in
// it would leave it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Replaces {p} with the program's name and {ext} with its output extension.
// A folder of `files` scan files of 30 rows each.
void make_folder(const fs::path& folder, int files = 3, std::uint16_t scan_length = 3) {
    write_inputs(folder, 30, files);
    // scan_length counts tens of rows, so the default 3 matches the 30 rows in each scan file. Any
    // other value makes scaninfo.dat disagree with them on purpose: 40 gives 400 rows, more than
    // the 390 a scan may have, and 0xFFFF is reported as -1.
    write_file(folder / "scaninfo.dat", scan_info_bytes(scan_length));
}

// What the menu leaves in `folder`: the files the command line must leave too.
std::map<std::string, bytes> as_the_menu_leaves_in(const program& p, const fs::path& folder,
                                                   int user = -1) {
    // Another user has to create the outputs here, so the folder is opened to all first. With user
    // at -1 the run is our own and the folder keeps its bits.
    if (user >= 0) {
        fs::permissions(folder, fs::perms::all);
    }
    // The answers are 1 to convert and 9 once the menu is back. The result is dropped on purpose:
    // a conversion that fails is part of what some cases compare, and the files it leaves are what
    // counts.
    run_with(p.path, folder, {.input = "1\n9\n", .user = user});
    return folder_contents(folder);
}

// The same in a copy of `folder`.
std::map<std::string, bytes> as_the_menu_leaves(const program& p, const fs::path& folder) {
    temp_dir copy;
    // copy_symlinks keeps a link a link. Without it the copy would follow the case's link to
    // /dev/full, and fs::copy reports an error for a device.
    fs::copy(folder, copy.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& entry : fs::directory_iterator(folder)) {  // keep the permission bits
        // fs::permissions follows links, so a link let through here would change the bits of its
        // target, which may lie outside the copy, as /dev/full does.
        if (!entry.is_symlink()) {
            fs::permissions(copy / entry.path().filename().string(), entry.status().permissions());
        }
    }
    return as_the_menu_leaves_in(p, copy.path());
}

// One run of the command line: the folders it starts from and everything it must say. The files it
// must leave are not listed here, as the test takes them from a menu run on the same folders.
// Texts hold {p} and {ext} so that one table serves both programs.
struct cli_case {
    const char* name;
    // It is not told which program runs, so a file named after the extension is created with {ext}
    // literally in its name; the test renames it before any program starts.
    std::function<void(const fs::path& work)> setup;  // folders a, b, c as the case needs
    std::vector<std::string> args;                    // {p} and {ext} expanded
    // 0 also when there were warnings, 1 as soon as one folder failed. Status 2, for a wrong
    // command line, has a test of its own below.
    int exit_status;
    // Compared whole, the summary line included, so an extra or a missing line fails the case.
    std::string errors;  // all of standard error
    // Empty in every case that gives neither -v nor --verbose.
    std::string output;  // all of standard output
    // What a failed conversion leaves in the menu (what was converted of it)
    // and the command line does not: nothing of a failed output.
    std::vector<std::string> menu_only = {};
};

// Built on the first call and shared by the runs for both programs, so a test must expand the
// texts into copies of its own.
const std::vector<cli_case>& cases() {
    static const std::vector<cli_case> all = {
        {"one folder", [](const fs::path& w) { make_folder(w / "a"); }, {"a"}, 0, "", ""},
        {"one folder given with a slash and verbose",
         [](const fs::path& w) { make_folder(w / "a", 2); },
         {"-v", "a/"},
         0,
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed\n",
         "a/0.bin -> a/0{ext}: 30 rows\na/1.bin -> a/1{ext}: 30 rows\n"},
        {"a failure in the middle folder",
         [](const fs::path& w) {
             make_folder(w / "a");
             make_folder(w / "b");
             make_folder(w / "c");
             // Rows count from 0, so 29 rows end where row 29 should begin. The failure ends
             // folder b, whose 2.bin is not converted, but not the run: 3 files of a, 1 of b and 3
             // of c make the 7 in the summary.
             write_file(w / "b" / "1.bin", encode_rows(rows_of(29)));
         },
         {"--verbose", "a", "b", "c"},
         1,
         "{p}: b/1.bin: ends inside row 29; b/1{ext} not written\n"
         "converted 7 files in 3 folders, 0 up to date, 1 folder failed\n",
         "a/0.bin -> a/0{ext}: 30 rows\na/1.bin -> a/1{ext}: 30 rows\n"
         "a/2.bin -> a/2{ext}: 30 rows\nb/0.bin -> b/0{ext}: 30 rows\n"
         "c/0.bin -> c/0{ext}: 30 rows\nc/1.bin -> c/1{ext}: 30 rows\n"
         "c/2.bin -> c/2{ext}: 30 rows\n",
         {"b/1{ext}"}},
        {"no scaninfo.dat",
         [](const fs::path& w) {
             make_folder(w / "a");
             fs::remove(w / "a" / "scaninfo.dat");
         },
         {"a"},
         1,
         "{p}: a/scaninfo.dat: No such file or directory\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n"},
        {"short scaninfo.dat",
         [](const fs::path& w) {
             make_folder(w / "a");
             // Replaces the good file make_folder wrote. The folder is given up before its first
             // scan file, hence 0 files converted and no output for the menu to leave either.
             write_file(w / "a" / "scaninfo.dat", scan_info_bytes(3, 20));
         },
         {"a"},
         1,
         "{p}: a/scaninfo.dat: shorter than 36 bytes\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n"},
        {"no 0.bin",
         [](const fs::path& w) { make_folder(w / "a", 0); },
         {"a"},
         1,
         "{p}: a: no scan files (no 0.bin)\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n"},
        {"a folder that does not exist",
         [](const fs::path&) {},
         {"nowhere"},
         1,
         "{p}: nowhere: No such file or directory\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n"},
        {"row count too large",
         [](const fs::path& w) { make_folder(w / "a", 1, 40); },
         {"a"},
         1,
         "{p}: a: scaninfo.dat gives 400 rows; a scan has at most 390; a/0{ext} not written\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/0{ext}"}},
        {"negative row count",
         [](const fs::path& w) { make_folder(w / "a", 1, 0xFFFF); },
         {"a"},
         1,
         "{p}: a: scaninfo.dat gives a negative scan length, -1; a scan has 0 to 390 rows; "
         "a/0{ext} not written\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/0{ext}"}},
        {"z_elev out of bounds",
         [](const fs::path& w) {
             make_folder(w / "a");
             auto rows = rows_of(30);
             // One more than the 130 allowed, in the eighth row, which the error calls row 7.
             // 0.bin is converted before it, and 2.bin after it is not tried: 1 file converted.
             rows[7].z_elev = 131;
             write_file(w / "a" / "1.bin", encode_rows(rows));
         },
         {"a"},
         1,
         "{p}: a/1.bin: row 7: z_elev 131 out of bounds (at most 130); a/1{ext} not written\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/1{ext}"}},
        {"a scan file that is a directory",
         [](const fs::path& w) {
             make_folder(w / "a", 1);
             // A directory can be opened for reading, and it is the first read that fails. That is
             // why the error speaks of row 0 and not of opening. The folder was made with 0.bin
             // alone, so the name is free.
             fs::create_directory(w / "a" / "1.bin");
         },
         {"a"},
         1,
         "{p}: a/1.bin: cannot read row 0: Is a directory; a/1{ext} not written\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/1{ext}"}},
        {"an output that cannot be created",
         [](const fs::path& w) {
             make_folder(w / "a");
             // A directory standing where the second output should go. The menu cannot create that
             // output either, so both leave the same files and menu_only stays empty.
             fs::create_directory(w / "a" / "1{ext}");
         },
         {"a"},
         1,
         "{p}: a/1{ext}: cannot create: Is a directory\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n"},
        {"a full disk",
         [](const fs::path& w) {
             make_folder(w / "a");
             // /dev/full can be opened, but each write to it fails with "No space left on device",
             // so this reaches the write error and not the create error of the case above.
             fs::create_symlink("/dev/full", w / "a" / "1{ext}");
         },
         {"a"},
         1,
         "{p}: a/1{ext}: cannot write: No space left on device\n"
         "converted 1 file in 1 folder, 0 up to date, 1 folder failed\n"},
        {"a scan file given instead of its folder",
         [](const fs::path& w) { make_folder(w / "a", 1); },
         {"a/0.bin"},
         1,
         "{p}: a/0.bin: is a file, not a folder: give its folder, a\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/0{ext}"}},
        {"a scan file given to search",
         [](const fs::path& w) { make_folder(w / "a", 1); },
         {"-r", "a//0.bin/"},
         1,
         "{p}: a//0.bin/: is a file, not a folder: give its folder, a\n"
         "converted 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         "",
         {"a/0{ext}"}},
        {"inputs named in capitals beside the missing names",
         [](const fs::path& w) {
             make_folder(w / "b", 1);
             // Needs a file system that tells capitals from small letters; elsewhere 0.bin would
             // still be found and no error would come. Folder b tests the scan file, folder c
             // scaninfo.dat.
             fs::rename(w / "b" / "0.bin", w / "b" / "0.BIN");
             make_folder(w / "c", 1);
             fs::rename(w / "c" / "scaninfo.dat", w / "c" / "SCANINFO.DAT");
         },
         {"b", "c"},
         1,
         "{p}: b: no scan files (no 0.bin); there is b/0.BIN: rename it 0.bin\n"
         "{p}: c/scaninfo.dat: No such file or directory; there is c/SCANINFO.DAT: rename it "
         "scaninfo.dat\n"
         "converted 0 files in 2 folders, 0 up to date, 2 folders failed\n"},
        {"scaninfo.dat gives 0 rows: a warning",
         [](const fs::path& w) { make_folder(w / "a", 2, 0); },
         {"a"},
         0,
         "{p}: a: warning: scaninfo.dat gives 0 rows: every image is empty\n"
         "converted 2 files in 1 folder, 0 up to date, 0 folders failed, 1 warning\n"},
        {"a gap in the numbering: a warning",
         [](const fs::path& w) {
             make_folder(w / "a", 5);
             // Conversion stops at the first missing number. Folder a converts 0 and 1 and leaves
             // 3 and 4, which the warning words as "3.bin and 1 more"; folder b converts 0 and
             // leaves 2 alone, the wording for a single file. Together that is 3 files converted.
             fs::remove(w / "a" / "2.bin");
             make_folder(w / "b", 3);
             fs::remove(w / "b" / "1.bin");
         },
         {"a", "b"},
         0,
         "{p}: a: warning: 2.bin is missing; 3.bin and 1 more scan file after it were not "
         "converted\n"
         "{p}: b: warning: 1.bin is missing; 2.bin after it was not converted\n"
         "converted 3 files in 2 folders, 0 up to date, 0 folders failed, 2 warnings\n"},
        {"scan files with whole rows beyond the height: a warning",
         [](const fs::path& w) {
             make_folder(w / "a", 3, 1);  // 30 rows each, 10 given
             write_inputs(w / "b", 11, 1);
             write_file(w / "b" / "scaninfo.dat", scan_info_bytes(1));
             // Opened to append, so the 11 rows stay. With 10 rows given, row 10 is the one whole
             // row too many, and the warning must use its singular wording.
             std::ofstream(w / "b" / "0.bin", std::ios::binary | std::ios::app)
                 << std::string(100, '\0');  // part of a row: not counted
             write_inputs(w / "c", 10, 1);
             write_file(w / "c" / "scaninfo.dat", scan_info_bytes(1));
             // Exactly the 10 rows given, then 241 bytes, which are still less than a row: folder
             // c must bring no warning, though its file is longer than needed.
             std::ofstream(w / "c" / "0.bin", std::ios::binary | std::ios::app)
                 << std::string(241, '\0');
         },
         {"a", "b", "c"},
         0,
         "{p}: a: warning: 0.bin and 2 more scan files hold 30 rows; scaninfo.dat gives 10: rows "
         "10 to 29 not converted\n"
         "{p}: b: warning: 0.bin holds 11 rows; scaninfo.dat gives 10: row 10 not converted\n"
         "converted 5 files in 3 folders, 0 up to date, 0 folders failed, 2 warnings\n"},
        {"a folder named -x after --",
         [](const fs::path& w) { make_folder(w / "-x"); },
         {"--", "-x"},
         0,
         ""},
        {"options after the folder",
         [](const fs::path& w) { make_folder(w / "a", 1); },
         {"a", "-v"},
         0,
         "converted 1 file in 1 folder, 0 up to date, 0 folders failed\n",
         "a/0.bin -> a/0{ext}: 30 rows\n"},
    };
    return all;
}

// The parameter is the program under test; each TEST_P below runs once for each program.
class CommandLine : public ::testing::TestWithParam<const program*> {};

// The order matters: the menu runs on copies of the folders before the command line converts the
// originals, since a copy taken later would already hold the outputs to be checked.
TEST_P(CommandLine, ConvertsAndReportsEachFolder) {
    const program& p = *GetParam();
    for (const cli_case& c : cases()) {
        SCOPED_TRACE(c.name);
        temp_dir work;
        // Outputs named with the program's extension.
        c.setup(work.path());
        std::vector<fs::path> named;
        // The paths are collected first and renamed afterwards, because a directory iterator need
        // not cope with entries that change their names while it walks.
        for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
            if (entry.path().filename().string().find("{ext}") != std::string::npos) {
                named.push_back(entry.path());
            }
        }
        for (const fs::path& path : named) {
            fs::rename(path, path.parent_path() / expand_names(path.filename().string(), p));
        }
        std::vector<std::string> folders;
        // Taken from the disk and not from the arguments, so a folder that does not exist, such as
        // "nowhere", is not looked for, and one named after "--" needs no special care.
        for (const auto& entry : fs::directory_iterator(work.path())) {
            folders.push_back(entry.path().filename().string());
        }
        std::map<std::string, std::map<std::string, bytes>> menu_left;
        for (const std::string& folder : folders) {
            menu_left[folder] = as_the_menu_leaves(p, work / folder);
        }
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand_names(arg, p));

        const run_result result = run_with(p.path, work.path(), {.args = args});

        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.errors, expand_names(c.errors, p));
        EXPECT_EQ(result.output, expand_names(c.output, p));
        for (const std::string& output : c.menu_only) {
            const fs::path path = expand_names(output, p);
            // The menu must really have left this file, or erase returns 0 and the test stops
            // here: an entry in menu_only that no longer applies is noticed and not passed over.
            ASSERT_EQ(menu_left[path.parent_path().string()].erase(path.filename().string()), 1u)
                << path;
        }
        for (const std::string& folder : folders) {
            SCOPED_TRACE(folder);
            // The menu's files include the inputs, so this also checks that the command line
            // changed no input and left nothing extra beside the outputs.
            expect_folder(work / folder, menu_left[folder]);
        }
    }
}

// A wrong command line ends with status 2 before any folder is touched, even when the folder named
// beside the error is a good one.
TEST_P(CommandLine, UsageErrorsConvertNothing) {
    const program& p = *GetParam();
    const struct {
        std::vector<std::string> args;
        // The middle of the message; the program's name before it and the "Try" line after it are
        // added in the comparison.
        std::string error;
    } usage_cases[] = {
        // As GNU getopt words them, on every host.
        {{"-x", "a"}, "invalid option -- 'x'"},
        {{"-vx", "a"}, "invalid option -- 'x'"},
        {{"--frobnicate", "a"}, "unrecognized option '--frobnicate'"},
        {{"--frob=1", "a"}, "unrecognized option '--frob=1'"},
        {{"--=x", "a"}, "unrecognized option '--=x'"},
        {{"--verbose=yes", "a"}, "option '--verbose' doesn't allow an argument"},
        {{"--he=yes", "a"}, "option '--help' doesn't allow an argument"},
        {{"a", "-o"}, "option requires an argument -- 'o'"},
        {{"a", "-vo"}, "option requires an argument -- 'o'"},
        {{"a", "--output-dir"}, "option '--output-dir' requires an argument"},
        {{"a", "--out"}, "option '--output-dir' requires an argument"},
        // Parts of a run are counted as split -n K/N counts them.
        {{"--shard=0/3", "a"}, "invalid shard '0/3': expected K/N, 1 <= K <= N"},
        {{"--shard=4/3", "a"}, "invalid shard '4/3': expected K/N, 1 <= K <= N"},
        {{"--shard", "2", "a"}, "invalid shard '2': expected K/N, 1 <= K <= N"},
        {{"--shard=1/2/3", "a"}, "invalid shard '1/2/3': expected K/N, 1 <= K <= N"},
        {{"--shard=-1/3", "a"}, "invalid shard '-1/3': expected K/N, 1 <= K <= N"},
        {{"--shard=/", "a"}, "invalid shard '/': expected K/N, 1 <= K <= N"},
        // Workers: 0 (one per processor) to 1024, digits only.
        {{"-j", "-1", "a"}, "invalid number of jobs '-1': expected 0 to 1024"},
        {{"--jobs=1025", "a"}, "invalid number of jobs '1025': expected 0 to 1024"},
        {{"-jx", "a"}, "invalid number of jobs 'x': expected 0 to 1024"},
        {{"-j", "4x", "a"}, "invalid number of jobs '4x': expected 0 to 1024"},
        {{"--jobs=", "a"}, "invalid number of jobs '': expected 0 to 1024"},
        {{"-j", "99999999999999999999", "a"},
         "invalid number of jobs '99999999999999999999': expected 0 to 1024"},
        {{"a", "-j"}, "option requires an argument -- 'j'"},
        {{"a", "-vj"}, "option requires an argument -- 'j'"},
        {{"a", "--jobs"}, "option '--jobs' requires an argument"},
        // A dry run changes nothing, not even a log.
        {{"-n", "--log=l", "a"},
         "a dry run keeps no log: '--dry-run' and '--log' exclude each other"},
        // Placed below the output folder by their names, which must stay inside it.
        {{"-o", "out", "a", "../b"},
         "'../b' cannot be placed below the output folder: it names '..'"},
        {{"-o", "out", "a", "b/.."},
         "'b/..' cannot be placed below the output folder: it names '..'"},
        {{"-v"}, "missing FOLDER operand"},
        {{"--ver", "a"}, "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
        {{"--v=1", "a"}, "option '--v=1' is ambiguous; possibilities: '--verbose' '--version'"},
    };
    for (const auto& c : usage_cases) {
        SCOPED_TRACE(c.error);
        temp_dir work;
        make_folder(work / "a");
        make_folder(work / "b");
        // With a, b and out all present, "-o out a b/.." names folders that exist and is refused
        // for the ".." alone.
        fs::create_directory(work / "out");
        const auto before = folder_contents(work / "a");

        const run_result result = run_with(p.path, work.path(), {.args = c.args});

        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.errors, p.name + ": " + c.error + "\nTry '" + p.name +
                                     " --help' for more information.\n");
        EXPECT_EQ(result.output, "");
        expect_folder(work / "a", before);
        EXPECT_TRUE(fs::is_empty(work / "out"));
    }
}

TEST_P(CommandLine, HelpAndVersion) {
    const program& p = *GetParam();
    temp_dir work;
    for (const char* help : {"-h", "--help", "--he"}) {
        // "ignored" names no folder here. Status 0 shows that asking for help wins before the
        // operands are looked at. "--he" is accepted because no other long option begins so,
        // unlike "--ver" above.
        const run_result result = run_with(p.path, work.path(), {.args = {help, "ignored"}});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.errors, "");
        EXPECT_TRUE(result.output.starts_with("Usage: " + p.name + " [OPTION]... FOLDER...\n"))
            << result.output;
        for (const char* part :
             {"-o, --output-dir=DIR", "-v, --verbose", "--version", "Exit status:"}) {
            EXPECT_NE(result.output.find(part), std::string::npos) << part;
        }
        EXPECT_TRUE(result.output.ends_with("See " + p.name + "(1).\n"));
    }
    const run_result version = run_with(p.path, work.path(), {.args = {"--version"}});
    EXPECT_EQ(version.exit_status, 0);
    // PROJECT_VERSION has to be a string literal, as it is joined to its neighbours by the
    // compiler.
    EXPECT_EQ(version.output, p.name + " (scan-converters) " PROJECT_VERSION "\n");
    EXPECT_TRUE(fs::is_empty(work.path()));
}

// -o: the outputs go elsewhere, the inputs are only read.
TEST_P(CommandLine, OutputFolderLeavesTheInputsAlone) {
    const program& p = *GetParam();
    temp_dir work;
    make_folder(work / "in");
    fs::create_directory(work / "out");
    const auto menu_left = as_the_menu_leaves(p, work / "in");
    const auto inputs = folder_contents(work / "in");
    // Without the write bit an ordinary user's run fails if it tries to create a file in the input
    // folder. Root is not held back by it, so the contents are compared after each run as well.
    fs::permissions(work / "in", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec);

    // Three spellings of one option. The output folder is not emptied in between, so the second
    // and third runs meet the outputs of the run before and must end with the same files.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "out", "in"},
                                                 {"--output-dir=out", "in"},
                                                 {"in", "-oout"}}) {
        const run_result result = run_with(p.path, work.path(), {.args = args});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.errors, "");
        expect_folder(work / "in", inputs);
        auto outputs = menu_left;
        // What the menu left holds inputs and outputs together; taking the input names away leaves
        // just what belongs in the output folder.
        for (const auto& [name, content] : inputs) outputs.erase(name);
        expect_folder(work / "out", outputs);
    }
    // An ordinary user cannot delete files from a folder without its write bit, so it is given
    // back before the work folder goes.
    fs::permissions(work / "in", fs::perms::owner_all);
}

// A full disk under standard output is a failure, not a silent success.
TEST_P(CommandLine, StandardOutputOnAFullDisk) {
    const program& p = *GetParam();
    temp_dir work;
    make_folder(work / "a");
    // -v is needed here: without it a successful run prints nothing, and the full disk would not
    // be met.
    const run_result result =
        run_with(p.path, work.path(), {.args = {"-v", "a"}, .output_path = "/dev/full"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors, p.name +
                                 ": standard output: No space left on device\n"
                                 "converted 3 files in 1 folder, 0 up to date, 0 folders failed\n");
    // The last of the three outputs: the lines that could not be printed did not stop the
    // conversion. The summary counts no failed folder, so status 1 comes from standard output
    // alone.
    EXPECT_TRUE(fs::exists(work / "a" / ("2" + p.extension)));

    const run_result help =
        run_with(p.path, work.path(), {.args = {"--help"}, .output_path = "/dev/full"});
    EXPECT_EQ(help.exit_status, 1);
}

// Standard input is never read: closed or a directory, it changes nothing.
TEST_P(CommandLine, StandardInputIsNotRead) {
    const program& p = *GetParam();
    for (const input_kind kind : {input_kind::closed, input_kind::directory, input_kind::text}) {
        temp_dir work;
        make_folder(work / "a");
        // If the input were read, "9" would be a menu answer, and the closed input and the
        // directory would give errors. All three kinds must give the same silent success.
        const run_result result =
            run_with(p.path, work.path(), {.args = {"a"}, .input = "9\n", .kind = kind});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "");
        EXPECT_TRUE(fs::exists(work / "a" / ("2" + p.extension)));
    }
}

// An unprivileged user, for what root may always do; -1 when there is none.
int unprivileged_user() {
    // Root may read a file whatever its bits say, so tests of unreadable files need someone else.
    // An ordinary user's own id is returned to show that the test can run; as_user turns it back
    // into -1, since only root can change user.
    if (geteuid() != 0) {
        return static_cast<int>(geteuid());  // already unprivileged: run as ourselves
    }
    const passwd* nobody = getpwnam("nobody");
    return nobody == nullptr ? -1 : static_cast<int>(nobody->pw_uid);
}

// Run as an unprivileged user, when root runs the tests.
int as_user(int user) { return geteuid() == 0 ? user : -1; }

// A scan file that exists but cannot be read is an error, not the end.
TEST_P(CommandLine, UnreadableScanFile) {
    const program& p = *GetParam();
    const int user = unprivileged_user();
    if (user < 0) {
        GTEST_SKIP() << "no unprivileged user to run as";
    }
    // Two equal folders: one for the menu, one for the command line (an
    // unreadable file cannot be copied by an ordinary user).
    temp_dir work, menu_work;
    for (const fs::path& folder : {work / "a", menu_work / "a"}) {
        // Five files, so that a good 4.bin follows the unreadable 3.bin: the run must stop at 3
        // and neither skip it nor take it for the end of the numbering.
        make_folder(folder, 5);
        // The other user must be able to pass through the parent as well as create outputs in the
        // folder itself.
        fs::permissions(folder.parent_path(), fs::perms::all);
        fs::permissions(folder, fs::perms::all);
        fs::permissions(folder / "3.bin", fs::perms::none);
    }
    // Works in menu_work directly and makes no copy. Both folders were made alike, so what the
    // menu leaves here can be compared with work/a.
    const auto menu_left = as_the_menu_leaves_in(p, menu_work / "a", as_user(user));

    const run_result result = run_with(p.path, work.path(), {.args = {"a"}, .user = as_user(user)});

    EXPECT_EQ(result.exit_status, 1);
    // 0, 1 and 2 were converted before the error: 3 files, 1 folder, 0 up to date, 1 failed.
    EXPECT_EQ(result.errors, p.name + ": a/3.bin: Permission denied\n" + summary_line(3, 1, 0, 1));
    expect_folder(work / "a", menu_left);
    EXPECT_FALSE(fs::exists(work / "a" / ("3" + p.extension)));
}

// Each instance is named after its program. GoogleTest accepts only letters, digits and
// underscores there, so a program with another character in its name would need it replaced here.
INSTANTIATE_TEST_SUITE_P(Both, CommandLine, ::testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

}  // namespace
