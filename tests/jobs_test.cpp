// A run with workers (-j) says the same lines in the same order as a run
// with one, and leaves the same files: on a tree with failures, warnings,
// gaps and unreadable folders, for plain runs, updates, dry runs and runs
// into an output tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// Every file and folder below `dir` by its path there, with its content.
std::map<std::string, bytes> tree_contents(const fs::path& dir) {
    std::map<std::string, bytes> contents;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (it->is_directory()) {
            contents[name] = "<dir>";
            if (access(it->path().c_str(), R_OK | X_OK) != 0) {
                it.disable_recursion_pending();
            }
        } else {
            contents[name] = read_file(it->path());
        }
    }
    return contents;
}

// A tree of 64 folders in two levels, most of them plain, and among them
// every way a folder ends: a gap in its scan files, a scan file cut inside
// a row, rows past the height, a height of 0, a short scaninfo.dat, one
// that is a folder, a folder without scan files, and (for an ordinary user)
// a folder that cannot be read.
void make_tree(const fs::path& tree, bool unreadable) {
    for (int i = 0; i < 64; ++i) {
        const fs::path folder = tree / ("g" + std::to_string(i % 4)) / ("f" + std::to_string(i));
        const std::uint32_t rows = 1 + static_cast<std::uint32_t>(i % 7) * 3;
        write_inputs(folder, rows, 1 + i % 6);
        switch (i % 16) {
            case 3:  // a gap: 1.bin missing, later ones there
                write_inputs(folder, rows, 5);
                fs::remove(folder / "1.bin");
                break;
            case 5: {  // cut inside a row
                bytes cut = encode_rows(rows_of(rows));
                cut.resize(cut.size() - 7);
                write_file(folder / "0.bin", cut);
                break;
            }
            case 7:  // more rows than scaninfo.dat gives
                write_file(folder / "0.bin", encode_rows(rows_of(rows + 2)));
                break;
            case 9:  // a height of 0
                write_file(folder / "scaninfo.dat", scan_info_bytes(0));
                break;
            case 11:  // too short
                write_file(folder / "scaninfo.dat", scan_info_bytes(20, 10));
                break;
            case 13:
                fs::remove(folder / "scaninfo.dat");
                fs::create_directory(folder / "scaninfo.dat");
                break;
            case 14:  // an empty folder: no scan files at all
                fs::remove_all(folder);
                fs::create_directories(folder);
                write_file(folder / "scaninfo.dat", scan_info_bytes(20));
                break;
            default:
                break;
        }
    }
    if (unreadable) {
        write_inputs(tree / "g2" / "locked", 5, 2);
        fs::permissions(tree / "g2" / "locked", fs::perms::none);
    }
}

void unlock(const fs::path& tree) {
    std::error_code error;
    fs::permissions(tree / "g2" / "locked", fs::perms::owner_all, error);
}

struct jobs_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> before;  // a run before it, with one worker
};

TEST(Jobs, SameLinesInTheSameOrderAsOneWorker) {
    const bool unreadable = geteuid() != 0;
    if (!unreadable) {
        std::cout << "[ note     ] as root every folder can be read: no unreadable folder\n";
    }
    const jobs_case cases[] = {
        {"a run", {"-r", "-v", "--log=runs.log", "tree"}, {}},
        {"an update", {"-r", "-u", "-v", "--log=runs.log", "tree"}, {"-r", "tree/g1"}},
        {"a dry run", {"-r", "-n", "tree"}, {"-r", "tree/g3"}},
        {"into an output tree", {"-r", "-v", "--log=runs.log", "-o", "out", "tree"}, {}},
        {"named folders", {"-v", "tree/g0/f0", "tree/g1/f13", "tree/g0/f4", "tree/g2"}, {}},
        {"a shard", {"-r", "-v", "--shard=2/3", "tree"}, {}},
        {"past the gaps", {"-r", "-v", "--past-gaps", "--log=runs.log", "tree"}, {}},
    };
    for (const program* p : both_programs()) {
        for (const jobs_case& c : cases) {
            SCOPED_TRACE(p->name + " " + c.name);
            std::map<std::string, run_result> results;
            std::map<std::string, std::map<std::string, bytes>> trees;
            // Each run in the same place: a shard is chosen by the real path.
            temp_dir work;
            for (const char* jobs : {"-j1", "-j15", "-j4"}) {
                for (const char* made : {"tree", "out", "runs.log"}) {
                    fs::remove_all(work / made);
                }
                make_tree(work / "tree", unreadable);
                fs::create_directory(work / "out");
                if (!c.before.empty()) {
                    std::vector<std::string> before = c.before;
                    before.insert(before.begin(), "-j1");
                    run_with(p->path, work.path(), {.args = before});
                }
                std::vector<std::string> args = c.args;
                args.insert(args.begin(), jobs);
                results[jobs] = run_with(p->path, work.path(), {.args = args});
                unlock(work / "tree");
                trees[jobs] = tree_contents(work.path());
            }
            const run_result& one = results["-j1"];
            EXPECT_NE(one.errors.find("warning"), std::string::npos) << one.errors;
            for (const char* jobs : {"-j15", "-j4"}) {
                SCOPED_TRACE(jobs);
                const run_result& many = results[jobs];
                EXPECT_EQ(many.exit_status, one.exit_status);
                EXPECT_EQ(many.output, one.output);
                EXPECT_EQ(many.errors, one.errors);
                // Outputs and the log (runs.log), byte for byte.
                EXPECT_TRUE(trees[jobs] == trees["-j1"]) << "the files differ";
            }
        }
    }
}

}  // namespace
