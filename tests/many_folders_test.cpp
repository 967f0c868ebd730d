// Many folders in one run: folders that overlap or would mix their outputs,
// folders placed below one output folder, lists of folders, shares of a
// run between tasks, a dry run, the log of folders, and the search itself
// when folders are swapped for links while it goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Every file below `dir` by its path there; folders as "<dir>", links as
// "-> target", never followed.
std::map<std::string, bytes> tree_contents(const fs::path& dir) {
    std::map<std::string, bytes> contents;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) {
            contents[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            contents[name] = "<dir>";
        } else {
            contents[name] = read_file(it->path());
        }
    }
    return contents;
}

// The outputs below `dir`, by path.
std::set<std::string> outputs_under(const fs::path& dir, const program& p) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() == p.extension) {
            found.insert(fs::relative(entry.path(), dir).string());
        }
    }
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The -v line of scan file N of `input` converted into `output`.
std::string converted_line(const program& p, const std::string& input, const std::string& output,
                           int n, int rows = 30) {
    return input + "/" + std::to_string(n) + ".bin -> " + output + "/" + std::to_string(n) +
           p.extension + ": " + std::to_string(rows) + " rows\n";
}

// Folders named more than once, or inside a folder searched, are converted
// once, where the first operand that covers them reaches them.
TEST(Operands, OverlappingFoldersAreConvertedOnce) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> converted;  // scan folder, output folder
    } cases[] = {
        {{"-r", "tree", "tree/sub"}, {{"tree", "tree"}, {"tree/sub", "tree/sub"}}},
        {{"-r", "tree/sub", "tree"}, {{"tree", "tree"}, {"tree/sub", "tree/sub"}}},
        {{"-r", "tree", "tree"}, {{"tree", "tree"}, {"tree/sub", "tree/sub"}}},
        {{"-r", "tree", "./tree/"}, {{"tree", "tree"}, {"tree/sub", "tree/sub"}}},
        {{"-r", "tree/sub", "tree/../tree/sub"}, {{"tree/sub", "tree/sub"}}},
        {{"tree", "tree/sub", "tree"}, {{"tree", "tree"}, {"tree/sub", "tree/sub"}}},
        {{"-r", "-o", "out", "tree", "tree/sub"},
         {{"tree", "out/tree"}, {"tree/sub", "out/tree/sub"}}},
        // A link is not searched through: the folder it names is named on its own.
        {{"-r", "tree", "link/sub"},
         {{"tree", "tree"}, {"tree/sub", "tree/sub"}, {"link/sub", "link/sub"}}},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            std::string shown;
            for (const std::string& arg : c.args) shown += arg + " ";
            SCOPED_TRACE(p->name + " " + shown);
            temp_dir work;
            write_inputs(work / "tree", 30, 1);
            write_inputs(work / "tree" / "sub", 30, 1);
            write_inputs(work / "other" / "sub", 30, 1);
            fs::create_directory_symlink("other", work / "link");
            fs::create_directory(work / "out");
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "-v");

            const run_result result = run_with(p->path, work.path(), {.args = args});

            EXPECT_EQ(result.exit_status, 0) << result.errors;
            std::string expected;
            for (const auto& [input, output] : c.converted) {
                expected += converted_line(*p, input, output, 0);
            }
            EXPECT_EQ(result.output, expected);
            EXPECT_EQ(result.errors, summary_line(static_cast<long>(c.converted.size()),
                                                  static_cast<long>(c.converted.size()), 0, 0));
        }
    }
}

// A run whose outputs would land in another scan folder of the run, or
// where another folder's outputs go too, is refused before anything is
// converted; an output folder that is the one folder converted is not.
TEST(Operands, OutputsThatWouldMixAreRefused) {
    const temp_dir names;  // only for the absolute path below
    const struct {
        std::vector<std::string> args;
        std::string errors;  // "" where the run converts
    } cases[] = {
        {{"-r", "-o", "tree/sub", "tree"},
         "{p}: tree/sub: output folder at or below the scan folder tree: their outputs would "
         "mix\n"},
        {{"-o", "tree/sub", "tree"},
         "{p}: tree/sub: output folder at or below the scan folder tree: their outputs would "
         "mix\n"},
        {{"-o", "tree", "tree", "other"},
         "{p}: tree/tree: output folder at or below the scan folder tree: their outputs would "
         "mix\n"},
        {{"-o", "out", "tree", "out/tree"},
         "{p}: out/tree: output folder at or below the scan folder out/tree: their outputs would "
         "mix\n"},
        {{"-o", "out", "{work}/tree", "{work-relative}/tree"},
         "{p}: out/{work-relative}/tree: the outputs of both {work}/tree and "
         "{work-relative}/tree would go here\n"},
        {{"-r", "-o", "tree", "tree"}, ""},
        {{"-o", ".", "tree"}, ""},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.errors);
            temp_dir work;
            const std::string work_relative = work.path().relative_path().string();
            write_inputs(work / "tree", 30, 1);
            write_inputs(work / "tree" / "sub", 30, 1);
            write_inputs(work / "other", 30, 1);
            write_inputs(work / "out" / "tree", 30, 1);
            write_inputs(work / work_relative / "tree", 30, 1);
            const auto before = tree_contents(work.path());
            const auto expand_all = [&](std::string text) {
                text = replace_all(text, "{work-relative}", work_relative);
                text = replace_all(text, "{work}", work.path().string());
                return expand_names(text, *p);
            };
            std::vector<std::string> args;
            for (const std::string& arg : c.args) args.push_back(expand_all(arg));

            const run_result result = run_with(p->path, work.path(), {.args = args});

            if (c.errors.empty()) {
                EXPECT_EQ(result.exit_status, 0) << result.errors;
                continue;
            }
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.errors, expand_all(c.errors));
            EXPECT_EQ(tree_contents(work.path()), before) << "something was written";
        }
    }
}

// An output folder that is, or holds through a mount, a bind mount of a
// folder of the scan tree is refused as a link to it is, before anything is
// written. Needs root and a mount namespace of its own (unshare).
TEST(Operands, BindMountOfAScanFolderIsRefused) {
    if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and unshare -m, to bind-mount in a namespace of its own";
    }
    const struct {
        const char* mount;  // shell commands run in the namespace first
        std::vector<std::string> args;
        const char* errors;
    } cases[] = {
        {"mount --bind tree/a bm",
         {"-r", "-o", "bm", "tree"},
         "{p}: bm: output folder at or below the scan folder tree: their outputs would mix\n"},
        {"mount --bind tree/a out/x",
         {"-r", "-o", "out", "tree"},
         "{p}: out: output folder at or below the scan folder tree: their outputs would mix\n"},
        {"mount --bind tree/a bm",
         {"-o", "bm", "tree"},
         "{p}: bm: output folder at or below the scan folder tree: their outputs would mix\n"},
        {"mount --bind tree bm",
         {"-o", "bm/a", "tree/a"},
         "{p}: bm/a: output folder at or below the scan folder tree/a: their outputs would "
         "mix\n"},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.mount + "; " + c.args[c.args.size() - 2]);
            temp_dir work;
            write_inputs(work / "tree", 30, 1);
            write_inputs(work / "tree" / "a", 30, 1);
            fs::create_directories(work / "bm");
            fs::create_directories(work / "out" / "x");
            const auto before = tree_contents(work.path());
            std::vector<std::string> args = {
                "-m",      "--propagation",
                "private", "sh",
                "-c",      std::string(c.mount) + " && exec \"$0\" \"$@\"",
                p->path};
            args.insert(args.end(), c.args.begin(), c.args.end());

            const run_result result = run_with("/usr/bin/unshare", work.path(), {.args = args});

            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(tree_contents(work.path()), before) << "something was written";
        }
    }
}

// Where the mount table cannot tell (a container whose /proc hides it, a
// share whose server binds folders), each output folder is still compared with
// the scan folders of the walk's chain as the walk reaches them: the
// folder that would mix is refused before anything is written in it, and
// no mirror folder is made inside the tree.
TEST(Operands, BindMountUnseenByTheMountTableIsRefusedAsTheWalkReachesIt) {
    if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and unshare -m, to bind-mount in a namespace of its own";
    }
    const struct {
        std::vector<std::string> args;
        int exit_status;
        const char* errors;
        std::vector<std::string> written;  // in tree/a
    } cases[] = {
        // Its outputs beside its own inputs: nothing mixes.
        {{"-o", "bm", "tree/a"}, 0, "", {"0{ext}"}},
        // tree's outputs went into tree/a, which is refused when reached.
        {{"-r", "-o", "bm", "tree"},
         1,
         "{p}: bm: output folder is the scan folder tree/a: their outputs would mix\n"
         "converted 2 files in 2 folders, 0 up to date, 1 folder failed\n",
         {"0{ext}", "1{ext}"}},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.args[c.args.size() - 1]);
            temp_dir work;
            write_inputs(work / "tree", 30, 2);
            write_inputs(work / "tree" / "a", 30, 1);
            fs::create_directories(work / "bm");
            std::vector<std::string> args = {
                "-m",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind tree/a bm && mount --bind /dev/null /proc/$$/mountinfo && "
                "exec \"$0\" \"$@\"",
                p->path};
            args.insert(args.end(), c.args.begin(), c.args.end());

            const run_result result = run_with("/usr/bin/unshare", work.path(), {.args = args});

            EXPECT_EQ(result.exit_status, c.exit_status);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_EQ(result.output, "");
            std::vector<std::string> expected = {"0.bin", "scaninfo.dat"};
            for (const std::string& name : c.written) {
                expected.push_back(expand_names(name.c_str(), *p));
            }
            std::sort(expected.begin(), expected.end());
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(work / "tree" / "a")) {
                names.push_back(entry.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, expected) << "a mirror folder or an output was made in tree/a";
        }
    }
}

// With several folders, -o places each below the output folder by its name
// as given, as cp --parents does (a leading '/' dropped), and with -r the
// tree below it.
TEST(OutputFolder, SeveralFoldersArePlacedByTheirNames) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", 30, 1);
        write_inputs(work / "a" / "sub", 30, 1);
        write_inputs(work / "b" / "c", 30, 2);
        write_inputs(work / "d", 30, 1);
        fs::create_directory(work / "out");
        const std::string absolute = (work / "d").string();

        const run_result result =
            run_with(p->path, work.path(), {.args = {"-r", "-o", "out", "a", "./b//c/", absolute}});

        EXPECT_EQ(result.exit_status, 0) << result.errors;
        const std::string e = p->extension;
        EXPECT_EQ(outputs_under(work / "out", *p),
                  (std::set<std::string>{"a/0" + e, "a/sub/0" + e, "b/c/0" + e, "b/c/1" + e,
                                         fs::path(absolute).relative_path().string() + "/0" + e}));
        EXPECT_EQ(read_file(work / "out" / "b" / "c" / ("1" + e)), complete_output(*p, 30, 1));
    }
}

// --files-from reads folders from a file or standard input, one a line, or
// ended by NUL with --null, so that any name, newlines included, can be
// listed; with -r each is searched.
TEST(FolderLists, NameTheFoldersOfARun) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string list;
        bool standard_input;
        std::string output;  // {ext} expanded
        std::string errors;
    } cases[] = {
        {"lines",
         {"--files-from=list"},
         "a\nb c\n\n",
         false,
         "a/0.bin -> a/0{ext}: 30 rows\nb c/0.bin -> b c/0{ext}: 30 rows\n",
         ""},
        {"lines on standard input and an operand",
         {"--files-from", "-", "a"},
         "b c\n",
         true,
         "a/0.bin -> a/0{ext}: 30 rows\nb c/0.bin -> b c/0{ext}: 30 rows\n",
         ""},
        {"NUL-ended names with a newline in one",
         {"--null", "--files-from=list"},
         std::string("x\ny\0a\0", 6),
         false,
         "'x'$'\\n''y/0.bin' -> 'x'$'\\n''y/0{ext}': 30 rows\na/0.bin -> a/0{ext}: 30 rows\n",
         ""},
        {"searched",
         {"-r", "--files-from=list"},
         "tree\n",
         false,
         "tree/a/0.bin -> tree/a/0{ext}: 30 rows\ntree/b/0.bin -> tree/b/0{ext}: 30 rows\n",
         ""},
        {"a list that is not there",
         {"--files-from=nothing", "a"},
         "",
         false,
         "",
         "{p}: nothing: No such file or directory\n"},
        // As Windows editors and shells save lists: a byte-order mark, UTF-16,
        // "\r\n" line ends (a CR before a line feed is no part of a name).
        {"UTF-8 with a byte-order mark and CR LF",
         {"--files-from=list"},
         "\xEF\xBB\xBF"
         "a\r\nb c\r\n",
         false,
         "a/0.bin -> a/0{ext}: 30 rows\nb c/0.bin -> b c/0{ext}: 30 rows\n",
         ""},
        {"UTF-16 LE with CR LF",
         {"--files-from=list"},
         std::string("\xFF\xFE"
                     "a\0\r\0\n\0b\0 \0c\0\r\0\n\0",
                     18),
         false,
         "a/0.bin -> a/0{ext}: 30 rows\nb c/0.bin -> b c/0{ext}: 30 rows\n",
         ""},
        {"UTF-16 BE on standard input, NUL-ended",
         {"--null", "--files-from=-"},
         std::string("\xFE\xFF\0a\0\0\0b\0 \0c\0\0", 14),
         true,
         "a/0.bin -> a/0{ext}: 30 rows\nb c/0.bin -> b c/0{ext}: 30 rows\n",
         ""},
        {"UTF-16 with a surrogate alone on line 2",
         {"--files-from=list", "a"},
         std::string("\xFF\xFE"
                     "a\0\n\0\x00\xD8\n\0",
                     10),
         false,
         "",
         "{p}: list: line 2: not text in UTF-8, or in UTF-16 with a byte-order mark\n"},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir work;
            for (const char* folder : {"a", "b c", "x\ny", "tree/a", "tree/b"}) {
                write_inputs(work / folder, 30, 1);
            }
            if (!c.standard_input && !c.list.empty()) write_file(work / "list", c.list);
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "-v");

            const run_result result = run_with(
                p->path, work.path(), {.args = args, .input = c.standard_input ? c.list : ""});

            EXPECT_EQ(result.exit_status, c.errors.empty() ? 0 : 1);
            EXPECT_EQ(result.output, expand_names(c.output, *p));
            if (!c.errors.empty()) {
                EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            }
        }
    }
}

// --shard=K/N gives each of N runs with the same folders a part of them:
// the parts are disjoint and cover every folder, and a folder added later
// changes the part of no other.
TEST(Shards, AreDisjointCoverAllAndStayPut) {
    const program& p = *both_programs().front();
    temp_dir work;
    for (int f = 0; f < 30; ++f) write_inputs(work / "tree" / ("f" + std::to_string(f)), 0, 1);
    // The part each folder's line is in.
    const auto parts = [&](int shards) {
        std::map<std::string, int> part_of;
        for (int k = 1; k <= shards; ++k) {
            const std::string shard = "--shard=" + std::to_string(k) + "/" + std::to_string(shards);
            const run_result result =
                run_with(p.path, work.path(), {.args = {"-n", "-r", shard, "tree"}});
            EXPECT_EQ(result.exit_status, 0) << result.errors;
            for (const std::string& line : lines_of(result.output)) {
                EXPECT_FALSE(part_of.contains(line)) << line << " in two parts";
                part_of[line] = k;
            }
        }
        return part_of;
    };
    const auto before = parts(3);
    std::set<std::string> covered;
    std::set<int> used;
    for (const auto& [line, k] : before) {
        covered.insert(line);
        used.insert(k);
    }
    const auto all = lines_of(run_with(p.path, work.path(), {.args = {"-n", "-r", "tree"}}).output);
    EXPECT_EQ(all.size(), 30u);
    EXPECT_EQ(covered, std::set<std::string>(all.begin(), all.end()));
    EXPECT_EQ(used.size(), 3u) << "a part with no folder";

    write_inputs(work / "tree" / "added", 0, 1);
    auto after = parts(3);
    const std::string added = converted_line(p, "tree/added", "tree/added", 0, 0);
    EXPECT_EQ(after.erase(added.substr(0, added.size() - 1)), 1u);
    EXPECT_EQ(after, before) << "a folder changed its part";
}

// A folder's part depends on the folder, not on how its operand is spelt:
// runs given `runs`, `./runs`, `runs/`, `runs//`, its absolute path, `.`
// from inside it or a symbolic link to it share the folders out alike.
TEST(Shards, FollowTheFolderNotItsSpelling) {
    const program& p = *both_programs().front();
    temp_dir work;
    // Leaf names unique, at several depths.
    for (int f = 0; f < 24; ++f) {
        fs::path folder = work / "runs";
        for (int depth = 0; depth <= f % 3; ++depth)
            folder /= "f" + std::to_string(f) + "-" + std::to_string(depth);
        write_inputs(folder, 0, 1);
    }
    fs::create_directory_symlink("runs", work / "link");
    struct spelling {
        std::string operand;
        fs::path from;
    };
    const std::vector<spelling> spellings{{"runs", work.path()},
                                          {"./runs", work.path()},
                                          {"runs/", work.path()},
                                          {"runs//", work.path()},
                                          {(work / "runs").string(), work.path()},
                                          {".", work / "runs"},
                                          {"link", work.path()}};
    constexpr int shards = 3;
    std::map<std::string, int> first;  // a scan file's folder's name -> its part
    for (const spelling& s : spellings) {
        std::map<std::string, int> part_of;
        for (int k = 1; k <= shards; ++k) {
            const std::string shard = "--shard=" + std::to_string(k) + "/" + std::to_string(shards);
            const run_result result =
                run_with(p.path, s.from, {.args = {"-n", "-r", shard, s.operand}});
            EXPECT_EQ(result.exit_status, 0) << s.operand << ": " << result.errors;
            for (const std::string& line : lines_of(result.output)) {
                const fs::path input = line.substr(0, line.find(" -> "));
                part_of[input.parent_path().filename().string()] = k;
            }
        }
        EXPECT_EQ(part_of.size(), 24u) << s.operand;
        if (first.empty()) {
            first = part_of;
            std::set<int> used;
            for (const auto& [folder, k] : part_of) used.insert(k);
            EXPECT_EQ(used.size(), 3u) << "a part with no folder";
        } else {
            EXPECT_EQ(part_of, first) << "spelt " << s.operand;
        }
    }
}

// A dry run converts and changes nothing and tells exactly what the real
// run with the same options then converts.
TEST(DryRun, TellsWhatTheRunThatFollowsConverts) {
    for (const program* p : both_programs()) {
        for (const bool update : {true, false}) {
            SCOPED_TRACE(p->name + (update ? " -u" : ""));
            temp_dir work;
            write_inputs(work / "tree" / "done", 30, 2);
            write_inputs(work / "tree" / "new", 30, 2);
            write_inputs(work / "tree" / "stale", 30, 2);
            ASSERT_EQ(run_with(p->path, work.path(), {.args = {"-r", "tree/done", "tree/stale"}})
                          .exit_status,
                      0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            write_file(work / "tree" / "stale" / "1.bin", encode_rows(rows_of(30, 5)));
            std::vector<std::string> options = {"-r", "tree"};
            if (update) options.insert(options.begin(), "-u");
            const auto before = tree_contents(work.path());

            std::vector<std::string> dry = options;
            dry.insert(dry.begin(), "-n");
            const run_result planned = run_with(p->path, work.path(), {.args = dry});

            EXPECT_EQ(planned.exit_status, 0) << planned.errors;
            EXPECT_EQ(tree_contents(work.path()), before) << "the dry run changed something";
            const long files = update ? 3 : 6;
            EXPECT_EQ(planned.errors, "would convert " + std::to_string(files) +
                                          " files in 3 folders, " + (update ? "3" : "0") +
                                          " up to date, 0 folders failed\n");
            std::vector<std::string> real = options;
            real.insert(real.begin(), "-v");
            const run_result done = run_with(p->path, work.path(), {.args = real});
            EXPECT_EQ(done.exit_status, 0) << done.errors;
            EXPECT_EQ(done.output, planned.output);
        }
    }
}

// A dry run reads and decodes every scan file the run would convert: a cut
// scan file, or one with a z_elev past 130, fails the dry run as it fails
// the run that follows, with the same words and status, and neither lists
// anything after it. With -u too, where the earlier outputs of the other
// scan files are up to date.
TEST(DryRun, TellsTheBadScanFilesARunFailsOn) {
    const struct {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;  // 1.bin of three
        int row;                                         // where the run fails
    } cases[] = {
        {"1.bin cut to 29 rows",
         [](const fs::path& dir) { fs::resize_file(dir / "1.bin", 29 * 242); }, 29},
        {"1.bin with a z_elev of 131 at row 7",
         [](const fs::path& dir) {
             auto rows = rows_of(30, 1);
             rows[7].z_elev = 131;
             write_file(dir / "1.bin", encode_rows(rows));
         },
         7},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            for (const bool update : {false, true}) {
                SCOPED_TRACE(p->name + ": " + c.name + (update ? ", -u" : ""));
                temp_dir work;
                write_inputs(work / "a", 30, 3);
                if (update) {
                    ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                c.spoil(work / "a");
                const auto before = tree_contents(work.path());
                std::vector<std::string> args = {"-v", "a"};
                if (update) args.insert(args.begin(), "-u");
                std::vector<std::string> dry = args;
                dry.insert(dry.begin(), "-n");
                const std::string failure =
                    p->name + ": a/1.bin: " +
                    (c.row == 29 ? "ends inside row 29"
                                 : "row 7: z_elev 131 out of bounds (at most 130)") +
                    "; a/1" + p->extension + " not written\n";
                const std::string converted = update ? "" : converted_line(*p, "a", "a", 0);

                const run_result planned = run_with(p->path, work.path(), {.args = dry});

                EXPECT_EQ(planned.exit_status, 1) << planned.errors;
                EXPECT_EQ(planned.output, converted);
                EXPECT_EQ(planned.errors,
                          failure + "would convert " +
                              (update ? summary_line(0, 1, 1, 1) : summary_line(1, 1, 0, 1))
                                  .substr(std::string("converted ").size()));
                EXPECT_EQ(tree_contents(work.path()), before) << "the dry run changed something";

                const run_result done = run_with(p->path, work.path(), {.args = args});

                EXPECT_EQ(done.exit_status, 1);
                EXPECT_EQ(done.output, converted);
                EXPECT_EQ(done.errors,
                          failure + (update ? summary_line(0, 1, 1, 1) : summary_line(1, 1, 0, 1)));
            }
        }
    }
}

// An update's check of many cut outputs, dry or real, under a low open-files
// limit: each scan file read for the check is closed again, whatever the
// check finds.
TEST(DryRun, UpdateChecksCloseWhatTheyRead) {
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) {
        GTEST_SKIP() << "needs util-linux's prlimit";
    }
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", 30, 40);
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"a"}}).exit_status, 0);
        for (int n = 0; n < 40; ++n) {
            const fs::path output = work / "a" / (std::to_string(n) + p->extension);
            fs::resize_file(output, fs::file_size(output) - 1);
        }
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(dry ? "-n -u" : "-u");
            std::vector<std::string> args = {"--nofile=16:16", p->path, "-v", "-u", "a"};
            if (dry) args.insert(args.begin() + 2, "-n");
            const run_result result = run_with(prlimit, work.path(), {.args = args});
            EXPECT_EQ(result.exit_status, 0) << result.errors;
            EXPECT_EQ(result.errors, std::string(dry ? "would convert" : "converted") +
                                         " 40 files in 1 folder, 0 up to date, 0 folders "
                                         "failed\n");
        }
    }
}

// A dry run into an output folder that does not exist yet makes none.
TEST(DryRun, MakesNoOutputFolder) {
    const program& p = *both_programs().front();
    temp_dir work;
    write_inputs(work / "tree" / "a", 30, 1);
    fs::create_directory(work / "out");

    const run_result result =
        run_with(p.path, work.path(), {.args = {"-n", "-r", "-o", "out", "tree"}});

    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, converted_line(p, "tree/a", "out/a", 0));
    EXPECT_TRUE(fs::is_empty(work / "out"));
}

// Outputs numbered `numbers` in `folder`, as earlier runs left them.
void earlier_outputs(const fs::path& folder, const program& p, std::initializer_list<int> numbers) {
    fs::create_directories(folder);
    for (const int n : numbers) {
        write_file(folder / (std::to_string(n) + p.extension), "from an earlier run");
    }
}

// A dry run checks an archive: besides what it would convert, it warns of
// each output whose scan file is gone on a line of its own (by its path in
// the output tree under -o), as of its other warnings, and changes nothing.
TEST(DryRun, ChecksAnArchive) {
    const struct {
        const char* name;
        std::function<void(const fs::path& work, const program& p)> setup;
        std::vector<std::string> args;
        int exit_status;
        std::string errors;  // {p} and {ext} expanded
        std::string output;
    } cases[] = {
        {"a gap, and outputs after it without scan files",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 5);
             fs::remove(w / "a" / "2.bin");
             earlier_outputs(w / "a", p, {0, 1, 2, 3, 4, 5, 6});
         },
         {"-n", "a"},
         0,
         "{p}: a: warning: 2.bin is missing; 3.bin and 1 more scan file after it were not "
         "converted\n"
         "{p}: a: warning: 2{ext} has no scan file 2.bin; it is kept from an earlier scan\n"
         "{p}: a: warning: 5{ext} has no scan file 5.bin; it is kept from an earlier scan\n"
         "{p}: a: warning: 6{ext} has no scan file 6.bin; it is kept from an earlier scan\n"
         "would convert 2 files in 1 folder, 0 up to date, 0 folders failed, 4 warnings\n",
         "a/0.bin -> a/0{ext}: 30 rows\na/1.bin -> a/1{ext}: 30 rows\n"},
        {"outputs beyond the last scan file; names that are no output's",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             earlier_outputs(w / "a", p, {0, 1, 2});
             write_inputs(w / "b", 30, 1);
             earlier_outputs(w / "b", p, {0, 10, 3});
             write_inputs(w / "c", 30, 1);
             earlier_outputs(w / "c", p, {0});
             write_file(w / "c" / ("03" + p.extension), "");
             write_file(w / "c" / ("4" + p.extension + ".old"), "");
             fs::create_directory(w / "c" / ("5" + p.extension));
         },
         {"-n", "a", "b", "c"},
         0,
         "{p}: a: warning: 2{ext} has no scan file 2.bin; it is kept from an earlier scan\n"
         "{p}: b: warning: 3{ext} has no scan file 3.bin; it is kept from an earlier scan\n"
         "{p}: b: warning: 10{ext} has no scan file 10.bin; it is kept from an earlier scan\n"
         "would convert 4 files in 3 folders, 0 up to date, 0 folders failed, 3 warnings\n",
         "a/0.bin -> a/0{ext}: 30 rows\na/1.bin -> a/1{ext}: 30 rows\n"
         "b/0.bin -> b/0{ext}: 30 rows\nc/0.bin -> c/0{ext}: 30 rows\n"},
        {"rows beyond the height",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 2);
             write_file(w / "a" / "scaninfo.dat", scan_info_bytes(1));
             earlier_outputs(w / "a", p, {0, 1, 2});
         },
         {"-n", "a"},
         0,
         "{p}: a: warning: 0.bin and 1 more scan file hold 30 rows; scaninfo.dat gives 10: rows "
         "10 to 29 not converted\n"
         "{p}: a: warning: 2{ext} has no scan file 2.bin; it is kept from an earlier scan\n"
         "would convert 2 files in 1 folder, 0 up to date, 0 folders failed, 2 warnings\n",
         "a/0.bin -> a/0{ext}: 10 rows\na/1.bin -> a/1{ext}: 10 rows\n"},
        {"scaninfo.dat gives 0 rows",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 0, 1);
             earlier_outputs(w / "a", p, {1});
         },
         {"-n", "a"},
         0,
         "{p}: a: warning: scaninfo.dat gives 0 rows: every image is empty\n"
         "{p}: a: warning: 1{ext} has no scan file 1.bin; it is kept from an earlier scan\n"
         "would convert 1 file in 1 folder, 0 up to date, 0 folders failed, 2 warnings\n",
         "a/0.bin -> a/0{ext}: 0 rows\n"},
        {"a tree",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "tree" / "a", 30, 1);
             earlier_outputs(w / "tree" / "a", p, {0});
             write_inputs(w / "tree" / "a" / "sub", 30, 1);
             earlier_outputs(w / "tree" / "a" / "sub", p, {0, 7});
             earlier_outputs(w / "tree" / "no scans", p, {0, 1});  // no scaninfo.dat: not searched
             write_inputs(w / "tree" / "z", 30, 3);
             fs::remove(w / "tree" / "z" / "1.bin");
             earlier_outputs(w / "tree" / "z", p, {1, 4, 5, 6});
         },
         {"-n", "-r", "tree"},
         0,
         "{p}: tree/a/sub: warning: 7{ext} has no scan file 7.bin; it is kept from an earlier "
         "scan\n"
         "{p}: tree/z: warning: 1.bin is missing; 2.bin after it was not converted\n"
         "{p}: tree/z: warning: 1{ext} has no scan file 1.bin; it is kept from an earlier scan\n"
         "{p}: tree/z: warning: 4{ext} has no scan file 4.bin; it is kept from an earlier scan\n"
         "{p}: tree/z: warning: 5{ext} has no scan file 5.bin; it is kept from an earlier scan\n"
         "{p}: tree/z: warning: 6{ext} has no scan file 6.bin; it is kept from an earlier scan\n"
         "would convert 3 files in 3 folders, 0 up to date, 0 folders failed, 6 warnings\n",
         "tree/a/0.bin -> tree/a/0{ext}: 30 rows\ntree/a/sub/0.bin -> tree/a/sub/0{ext}: 30 rows\n"
         "tree/z/0.bin -> tree/z/0{ext}: 30 rows\n"},
        {"outputs elsewhere: those of the output tree count",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "in" / "a", 30, 2);
             earlier_outputs(w / "in" / "a", p, {5});  // not the run's: not told
             earlier_outputs(w / "out" / "a", p, {0, 2, 3});
             write_inputs(w / "in" / "b", 30, 1);  // no output folder yet
         },
         {"-n", "-r", "-o", "out", "in"},
         0,
         "{p}: in/a: warning: out/a/2{ext} has no scan file 2.bin; it is kept from an earlier "
         "scan\n"
         "{p}: in/a: warning: out/a/3{ext} has no scan file 3.bin; it is kept from an earlier "
         "scan\n"
         "would convert 3 files in 2 folders, 0 up to date, 0 folders failed, 2 warnings\n",
         "in/a/0.bin -> out/a/0{ext}: 30 rows\nin/a/1.bin -> out/a/1{ext}: 30 rows\n"
         "in/b/0.bin -> out/b/0{ext}: 30 rows\n"},
        {"a folder named alone, outputs elsewhere",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "single", 30, 1);
             earlier_outputs(w / "out", p, {0, 1});
         },
         {"-n", "-o", "out", "single"},
         0,
         "{p}: single: warning: out/1{ext} has no scan file 1.bin; it is kept from an earlier "
         "scan\n"
         "would convert 1 file in 1 folder, 0 up to date, 0 folders failed, 1 warning\n",
         "single/0.bin -> out/0{ext}: 30 rows\n"},
        {"an update that would convert nothing still says it",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 3);
             ASSERT_EQ(run_with(p.path, w, {.args = {"a"}}).exit_status, 0);
             fs::remove(w / "a" / "2.bin");
         },
         {"-n", "-u", "a"},
         0,
         "{p}: a: warning: 2{ext} has no scan file 2.bin; it is kept from an earlier scan\n"
         "would convert 0 files in 1 folder, 2 up to date, 0 folders failed, 1 warning\n",
         ""},
        {"a folder that fails is told as failed",
         [](const fs::path& w, const program& p) {
             write_inputs(w / "a", 30, 1);
             write_file(w / "a" / "scaninfo.dat", scan_info_bytes(3, 20));
             earlier_outputs(w / "a", p, {0, 1});
         },
         {"-n", "a"},
         1,
         "{p}: a/scaninfo.dat: shorter than 36 bytes\n"
         "would convert 0 files in 1 folder, 0 up to date, 1 folder failed\n",
         ""},
    };
    for (const program* p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p->name + ": " + c.name);
            temp_dir work;
            c.setup(work.path(), *p);
            const auto before = tree_contents(work.path());

            const run_result result = run_with(p->path, work.path(), {.args = c.args});

            EXPECT_EQ(result.exit_status, c.exit_status);
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            EXPECT_EQ(result.output, expand_names(c.output, *p));
            EXPECT_EQ(tree_contents(work.path()), before) << "the dry run changed something";
        }
    }
}

// A real run leaves outputs without scan files as they are, and does not
// look for them.
TEST(DryRun, RealRunsDoNotTellOutputsWithoutScanFiles) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "a", 30, 1);
        earlier_outputs(work / "a", *p, {3});

        const run_result result = run_with(p->path, work.path(), {.args = {"-v", "a"}});

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.errors, "converted 1 file in 1 folder, 0 up to date, 0 folders failed\n");
        EXPECT_EQ(read_file(work / "a" / ("3" + p->extension)), "from an earlier run");
    }
}

// --log appends a line per folder as it ends: ok or failed, files converted,
// files up to date, the folder; the failed ones can be run again from it.
TEST(Log, RecordsEachFolderAndReruns) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "tree" / "a", 30, 2);
        write_inputs(work / "tree" / "b", 30, 3);
        write_inputs(work / "tree" / "c\td", 30, 1);
        write_file(work / "tree" / "b" / "1.bin", encode_rows(rows_of(29)));
        ASSERT_EQ(run_with(p->path, work.path(), {.args = {"tree/a"}}).exit_status, 0);

        const run_result result =
            run_with(p->path, work.path(), {.args = {"-r", "-u", "--log=folders.log", "tree"}});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(read_file(work / "folders.log"),
                  "ok\t0\t2\ttree/a\n"
                  "failed\t1\t0\ttree/b\n"
                  "ok\t1\t0\t'tree/c'$'\\t''d'\n");
        EXPECT_EQ(result.errors, p->name + ": tree/b/1.bin: ends inside row 29; tree/b/1" +
                                     p->extension + " not written\n" + summary_line(2, 3, 2, 1));

        // The failed folders, mended, run again from the log.
        std::string failed;
        for (const std::string& line : lines_of(read_file(work / "folders.log"))) {
            if (line.starts_with("failed\t")) failed += line.substr(line.rfind('\t') + 1) + "\n";
        }
        write_file(work / "failed.list", failed);
        write_file(work / "tree" / "b" / "1.bin", encode_rows(rows_of(30, 1)));
        const run_result again =
            run_with(p->path, work.path(),
                     {.args = {"-u", "--log=folders.log", "--files-from=failed.list"}});
        EXPECT_EQ(again.exit_status, 0) << again.errors;
        EXPECT_TRUE(read_file(work / "folders.log").ends_with("ok\t2\t1\ttree/b\n"));
    }
}

// A log is never written into an input, by its own name or through any link
// it leads through (the next -u would convert the folder again): refused
// before anything is converted, and every file left as it was.
TEST(Log, NeverWrittenIntoAnInput) {
    struct log_case {
        const char* log;
        std::vector<std::pair<const char*, const char*>> links;  // name -> where it leads
        const char* refusal;
    };
    const log_case cases[] = {
        {"s/0.bin", {}, "s/0.bin: a log cannot be written into an input"},
        {"s/scaninfo.dat", {}, "s/scaninfo.dat: a log cannot be written into an input"},
        {"l", {{"l", "s/1.bin"}}, "l: a log cannot be written into an input: s/1.bin"},
        {"l",
         {{"l", "m"}, {"m", "s/scaninfo.dat"}},
         "l: a log cannot be written into an input: s/scaninfo.dat"},
        {"l", {{"l", "s/7.bin"}}, "l: a log cannot be written into an input: s/7.bin"},
        {"s/0.Bin", {}, "s/0.Bin: a log cannot be written into an input"},
        {"l",
         {{"l", "s/SCANINFO.DAT"}},
         "l: a log cannot be written into an input: s/SCANINFO.DAT"},
        {"l",
         {{"l", "x/2.bin"}, {"x/2.bin", "../plain"}},
         "l: a log cannot be written into an input: x/2.bin"},
    };
    for (const program* p : both_programs()) {
        for (const log_case& c : cases) {
            SCOPED_TRACE(p->name + ": --log=" + c.log);
            temp_dir work;
            const auto inputs = write_inputs(work / "s", 30, 2);
            fs::create_directory(work / "x");
            write_file(work / "plain", "kept\n");
            for (const auto& [name, to] : c.links) fs::create_symlink(to, work / name);

            const run_result result =
                run_with(p->path, work.path(), {.args = {std::string("--log=") + c.log, "s"}});

            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.errors, p->name + ": " + c.refusal + "\n");
            std::map<std::string, bytes> left;
            for (const auto& entry : fs::directory_iterator(work / "s")) {
                left[entry.path().filename()] = read_file(entry.path());
            }
            EXPECT_EQ(left, inputs);
            EXPECT_EQ(read_file(work / "plain"), "kept\n");
        }
    }
}

// A job's low soft limit of open files (8 or 9 under some batch systems,
// with a higher hard limit) is raised at whichever open first meets it: a
// search folder, an output folder, an output's temporary file or an input.
TEST(OpenFiles, LowSoftLimitIsRaisedWhereverItIsMet) {
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) {
        GTEST_SKIP() << "needs util-linux's prlimit";
    }
    const std::vector<std::vector<std::string>> commands = {
        {"-r", "-o", "out", "tree"}, {"-o", "out", "tree/a"}, {"-r", "tree"}};
    for (const program* p : both_programs()) {
        for (const auto& command : commands) {
            for (int limit = 5; limit <= 10; ++limit) {
                SCOPED_TRACE(p->name + " " + command[0] + " " + command[1] + ", soft limit " +
                             std::to_string(limit));
                temp_dir work;
                write_inputs(work / "tree" / "a", 10, 5);
                write_inputs(work / "tree" / "b" / "c", 10, 5);
                fs::create_directory(work / "out");
                std::vector<std::string> args = {"--nofile=" + std::to_string(limit) + ":4096",
                                                 p->path};
                args.insert(args.end(), command.begin(), command.end());

                const run_result result = run_with(prlimit, work.path(), {.args = args});

                EXPECT_EQ(result.exit_status, 0);
                EXPECT_EQ(result.errors, "");
                const bool recursive = command[0] == "-r";
                const bool into_out = std::ranges::count(command, "-o") == 1;
                for (const std::string folder : {"a", "b/c"}) {
                    if (!recursive && folder != "a") continue;
                    const fs::path outputs =
                        work / (into_out ? "out" : "tree") / (recursive || !into_out ? folder : "");
                    for (int n = 0; n < 5; ++n) {
                        const fs::path output = outputs / (std::to_string(n) + p->extension);
                        EXPECT_TRUE(fs::exists(output) &&
                                    read_file(output) ==
                                        complete_output(*p, 10, static_cast<std::uint16_t>(n)))
                            << output;
                    }
                }
            }
        }
    }
}

// A folder that cannot be read is a failed folder: reported, counted and
// logged, and the others are converted.
TEST(Log, UnreadableFolderIsAFailedFolder) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root, to run as nobody";
    }
    const program& p = *both_programs().front();
    temp_dir work;
    write_inputs(work / "tree" / "a", 30, 1);
    write_inputs(work / "tree" / "locked", 30, 1);
    fs::create_directory(work / "log");
    for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
        if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
    }
    fs::permissions(work.path(), fs::perms::all);
    chmod((work / "tree" / "locked").c_str(), 0);

    const run_result result =
        run_with(p.path, work.path(),
                 {.args = {"-r", "--log=log/l", "tree"}, .user = static_cast<int>(nobody->pw_uid)});

    chmod((work / "tree" / "locked").c_str(), 0755);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors,
              p.name + ": tree/locked: Permission denied\n" + summary_line(1, 2, 0, 1));
    EXPECT_EQ(read_file(work / "log" / "l"), "ok\t1\t0\ttree/a\nfailed\t0\t0\ttree/locked\n");
}

struct swap_case {
    const char* name;
    std::vector<std::string> args;
    const char* swapped;  // renamed away, and a link to ../victim put in its place
    int exit_status;
    std::string errors;
};

// A folder swapped for a link while the run goes on is never gone through:
// not when the search has yet to reach it, not while it is converted (its
// outputs go where its scan files are), not as a folder outputs go to.
TEST(Search, FolderSwappedForALinkIsNotGoneThrough) {
    const swap_case cases[] = {
        {"a folder the search reaches later", {"-r", "tree"}, "tree/b", 0, ""},
        {"the folder being converted", {"-r", "tree"}, "tree/a", 0, ""},
        {"a folder named", {"tree/a", "tree/b"}, "tree/a", 0, ""},
        {"an output folder",
         {"-r", "-o", "out", "tree"},
         "out/b",
         1,
         "{p}: out/b: cannot create: Too many levels of symbolic links\n"
         "converted 2 files in 2 folders, 0 up to date, 1 folder failed\n"},
    };
    for (const program* p : both_programs()) {
        for (const swap_case& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            temp_dir work;
            write_inputs(work / "tree" / "a", 30, 2);
            write_inputs(work / "tree" / "b", 30, 1);
            const auto victim = write_inputs(work / "victim", 30, 2);
            fs::create_directory(work / "out");
            temp_dir scratch;
            const fs::path trace = scratch / "trace";
            std::string runner, why;
            // -j1: the change races the run, held at the n-th open in one thread's order.
            run_options options{.args = c.args};
            options.args.insert(options.args.begin(), "-j1");
            // Held at the open of a's first scan file, after the search listed tree.
            if (!held_at_open(p->path, work.path(), "0.bin", trace, runner, options, why)) {
                GTEST_SKIP() << why;
            }
            child running = spawn(runner, work.path(), options);
            ASSERT_TRUE(wait_until_held(trace)) << "not stopped at the open of 0.bin";
            const fs::path swapped = work / c.swapped;
            if (fs::exists(swapped)) fs::rename(swapped, work / (std::string(c.swapped) + ".old"));
            fs::create_directory_symlink(fs::relative(work / "victim", swapped.parent_path()),
                                         swapped);
            kill(running.pid, SIGCONT);
            const run_result result = finish(running);

            EXPECT_EQ(result.exit_status, c.exit_status) << result.errors;
            EXPECT_EQ(result.errors, expand_names(c.errors, *p));
            expect_folder(work / "victim", victim);
            if (std::string(c.swapped) == "tree/a") {
                // Converted through the folder it had opened.
                EXPECT_EQ(read_file(work / "tree" / "a.old" / ("1" + p->extension)),
                          complete_output(*p, 30, 1));
            }
        }
    }
}

// On a terminal the status line is never as wide as the terminal, so it
// never wraps, and it is counted from the start of the run.
TEST(Progress, NeverWiderThanTheTerminal) {
    const program& p = *both_programs().front();
    temp_dir work;
    write_inputs(work / "tree" / "a", 30, 2);
    write_inputs(work / "tree" / "b", 30, 1);
    std::string runner, why;
    // -j1: the stall is at the n-th open, counted in one thread's order.
    run_options options{.args = {"-j1", "-r", "tree"}, .terminal_errors = true, .columns = 40};
    // Longer than the half second before the status line shows.
    if (!stalled_at_open(p.path, work.path(), "0.bin", 600, runner, options, why)) {
        GTEST_SKIP() << why;
    }

    const run_result result = run_with(runner, work.path(), options);

    EXPECT_EQ(result.exit_status, 0) << result.errors;
    ASSERT_NE(result.errors.find(" folders, "), std::string::npos) << result.errors;
    // Each drawing of the status line, between carriage returns; the
    // summary after it is a line of its own. The erasure of the line,
    // "\033[K", shows no character.
    std::string shown = result.errors;
    for (std::size_t at; (at = shown.find("\033[K")) != std::string::npos;) shown.erase(at, 3);
    std::string piece;
    for (const char c : shown) {
        if (c == '\r' || c == '\n') {
            if (!piece.starts_with("converted ")) {
                EXPECT_LT(piece.size(), 40u) << piece;
            }
            piece.clear();
        } else {
            piece += c;
        }
    }
    const std::string summary = summary_line(3, 2, 0, 0);
    EXPECT_TRUE(result.errors.ends_with(summary.substr(0, summary.size() - 1) + "\r\n"))
        << result.errors;
}

// A tree deeper than the open files a process may hold at first is
// searched to its bottom: each level holds its folder open.
TEST(Search, ReachesTheBottomOfADeepTree) {
    const program& p = *both_programs().front();
    if (!fs::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "no prlimit to set the open files limit";
    }
    temp_dir work;
    fs::path bottom = work / "chain";
    std::string shown = "chain";
    for (int level = 0; level < 600; ++level) {
        bottom /= "d";
        shown += "/d";
    }
    fs::create_directories(bottom);
    write_inputs(bottom, 30, 1);

    const run_result result =
        run_with("/usr/bin/prlimit", work.path(),
                 {.args = {"--nofile=256:4096", p.path, "-r", "-v", "-o", ".", "chain"}});

    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, converted_line(p, shown, "." + shown.substr(5), 0));
}

// A folder that converted with a warning: its line on standard error after
// its -v lines, its log line "warning", the summary's count, status 0. An
// update that converts nothing there says it in the log and the count only.
TEST(Log, WarningsOfFoldersThatConverted) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "tree" / "a", 30, 1);
        write_inputs(work / "tree" / "empty", 0, 2);
        // Found by the search: 4.bin and 11.bin after the missing 2.bin
        // (not 03.bin, nor a folder 5.bin: no scan files).
        write_inputs(work / "tree" / "empty" / "gap", 30, 5);
        fs::remove(work / "tree" / "empty" / "gap" / "2.bin");
        fs::remove(work / "tree" / "empty" / "gap" / "3.bin");
        fs::copy_file(work / "tree" / "empty" / "gap" / "1.bin",
                      work / "tree" / "empty" / "gap" / "11.bin");
        fs::copy_file(work / "tree" / "empty" / "gap" / "1.bin",
                      work / "tree" / "empty" / "gap" / "03.bin");
        fs::create_directory(work / "tree" / "empty" / "gap" / "5.bin");
        const std::string warning =
            p->name + ": tree/empty: warning: scaninfo.dat gives 0 rows: every image is empty\n" +
            p->name +
            ": tree/empty/gap: warning: 2.bin is missing; 4.bin and 1 more scan file after it "
            "were not converted\n";

        run_result result =
            run_with(p->path, work.path(), {.args = {"-r", "-v", "--log=folders.log", "tree"}});

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.output, converted_line(*p, "tree/a", "tree/a", 0, 30) +
                                     converted_line(*p, "tree/empty", "tree/empty", 0, 0) +
                                     converted_line(*p, "tree/empty", "tree/empty", 1, 0) +
                                     converted_line(*p, "tree/empty/gap", "tree/empty/gap", 0) +
                                     converted_line(*p, "tree/empty/gap", "tree/empty/gap", 1));
        EXPECT_EQ(result.errors,
                  warning +
                      "converted 5 files in 3 folders, 0 up to date, 0 folders failed, 2 "
                      "warnings\n");

        result =
            run_with(p->path, work.path(), {.args = {"-r", "-u", "--log=folders.log", "tree"}});

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(read_file(work / "folders.log"),
                  "ok\t1\t0\ttree/a\nwarning\t2\t0\ttree/empty\nwarning\t2\t0\ttree/empty/gap\n"
                  "ok\t0\t1\ttree/a\nwarning\t0\t2\ttree/empty\nwarning\t0\t2\ttree/empty/gap\n");

        // The summary says where the warnings it did not say again are.
        result = run_with(p->path, work.path(), {.args = {"-r", "-u", "-v", "tree"}});
        EXPECT_EQ(result.errors,
                  "converted 0 files in 3 folders, 5 up to date, 0 folders failed, "
                  "2 warnings (2 not shown again by -u: -n shows them)\n");
        result = run_with(p->path, work.path(),
                          {.args = {"-r", "-u", "-v", "--log=folders.log", "tree"}});
        EXPECT_EQ(result.errors,
                  "converted 0 files in 3 folders, 5 up to date, 0 folders failed, "
                  "2 warnings (2 not shown again by -u: see the log)\n");
    }
}

// Names of any length in -v lines, errors and the log: whole and exact,
// shell-quoted where they hold a control character, for folders whose paths
// pass 4,096, 8,192 and 12,288 bytes (a chain of 200-byte names, the first
// holding a line break). The tree is made and read through descriptors, as
// such paths are too long for the system's calls by path.
TEST(Search, NamesOfAnyLength) {
    const program& p = *both_programs().front();
    temp_dir work;
    temp_dir inputs;
    const auto scans = write_inputs(inputs.path(), 10, 2);
    const std::string first = "a\nb" + std::string(197, 'x');
    const std::string name(200, 'y');
    const std::set<int> scan_depths{21, 42, 64};  // 21 x 201 > 4,096; 42 x 201 > 8,192; ...
    int folder = open(work.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    std::vector<int> levels;  // open, from the top
    std::string shown = "deep";
    std::vector<std::string> shown_folders;  // as messages show them, quoted
    for (int depth = 0; depth <= 64; ++depth) {
        const std::string level = depth == 0 ? "deep" : depth == 1 ? first : name;
        if (depth > 0) shown += "/" + level;
        ASSERT_EQ(mkdirat(folder, level.c_str(), 0755), 0) << depth;
        const int next = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0) << depth;
        levels.push_back(folder);
        folder = next;
        if (!scan_depths.contains(depth)) continue;
        for (const auto& [file, content] : scans) {
            // The deepest folder's 1.bin is cut inside its row 9.
            const std::size_t size =
                depth == 64 && file == "1.bin" ? content.size() - 100 : content.size();
            const int out = openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(out, 0);
            ASSERT_EQ(write(out, content.data(), size), static_cast<ssize_t>(size));
            close(out);
        }
        // 'deep/a'$'\n''bxxx/yyy...'
        shown_folders.push_back("'deep/a'$'\\n''" + shown.substr(7));
    }
    levels.push_back(folder);
    const auto quoted = [&](int f, const std::string& file) {
        return shown_folders[static_cast<std::size_t>(f)] + "/" + file + "'";
    };

    const run_result result =
        run_with(p.path, work.path(), {.args = {"-r", "-v", "--log=folders.log", "deep"}});

    EXPECT_EQ(result.exit_status, 1);
    std::string output;
    for (int f = 0; f < 3; ++f) {
        for (int n = 0; n < (f == 2 ? 1 : 2); ++n) {
            const std::string number = std::to_string(n);
            output += quoted(f, number + ".bin") + " -> " + quoted(f, number + p.extension) +
                      ": 10 rows\n";
        }
    }
    EXPECT_EQ(result.output, output);
    EXPECT_EQ(result.errors, p.name + ": " + quoted(2, "1.bin") + ": ends inside row 9; " +
                                 quoted(2, "1" + p.extension) + " not written\n" +
                                 summary_line(5, 3, 0, 1));
    EXPECT_EQ(read_file(work / "folders.log"), "ok\t2\t0\t" + shown_folders[0] + "'\nok\t2\t0\t" +
                                                   shown_folders[1] + "'\nfailed\t1\t0\t" +
                                                   shown_folders[2] + "'\n");
    // The outputs, read through the deepest folder's descriptor.
    const int out = openat(levels.back(), ("0" + p.extension).c_str(), O_RDONLY);
    ASSERT_GE(out, 0);
    bytes written(complete_output(p, 10, 0).size() + 1, '\0');
    const ssize_t size = read(out, written.data(), written.size());
    close(out);
    written.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    EXPECT_EQ(written, complete_output(p, 10, 0));
    for (const int level : levels) close(level);
    // Too deep for a removal by paths: rm works through descriptors.
    EXPECT_EQ(std::system(("rm -rf '" + (work / "deep").string() + "'").c_str()), 0);
}

// From cron: no terminal, standard input closed, both outputs into the mail.
// A failed folder's errors come with the counts; a run where all went well
// says nothing, so no mail is sent.
TEST(Cron, TheMailHasTheErrorsAndTheCounts) {
    for (const program* p : both_programs()) {
        SCOPED_TRACE(p->name);
        temp_dir work;
        write_inputs(work / "scans" / "a", 30, 2);
        write_inputs(work / "scans" / "b", 30, 2);
        write_file(work / "scans" / "b" / "1.bin", encode_rows(rows_of(29)));
        const fs::path mail =
            work.path().parent_path() / (work.path().filename().string() + ".mail");
        write_file(mail, "");
        const run_options cron{.args = {"-r", "-u", "scans"},
                               .kind = input_kind::closed,
                               .output_path = mail.string()};

        const run_result failed = run_with(p->path, work.path(), cron);

        EXPECT_EQ(failed.exit_status, 1);
        EXPECT_EQ(read_file(mail), "");
        EXPECT_EQ(failed.errors, p->name + ": scans/b/1.bin: ends inside row 29; scans/b/1" +
                                     p->extension + " not written\n" + summary_line(3, 2, 0, 1));

        write_file(work / "scans" / "b" / "1.bin", encode_rows(rows_of(30, 1)));
        const run_result mended = run_with(p->path, work.path(), cron);
        EXPECT_EQ(mended.exit_status, 0);
        EXPECT_EQ(mended.errors, "");
        EXPECT_EQ(read_file(mail), "");
        fs::remove(mail);
    }
}

}  // namespace
