// Folders named past what the system takes in one call (PATH_MAX), as a
// search of a deep tree reaches them: as operands, through --files-from and
// as the output folder, they convert as -r converts them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support.hpp"

namespace {

using namespace test;

// A chain of `levels` folders of 200-letter names below `top`, made one name
// at a time in the one above (no call sees the whole path); its path from
// `top`.
std::string make_deep(const fs::path& top, int levels, const std::string& letter) {
    const std::string name(200, letter[0]);
    std::string path;
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels; ++i) {
        EXPECT_EQ(mkdirat(folder, name.c_str(), 0777), 0);
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        folder = next;
        path += (path.empty() ? "" : "/") + name;
    }
    close(folder);
    return path;
}

// Opens the folder `path` of `top` one name at a time.
int open_deep(const fs::path& top, const std::string& path) {
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (std::size_t at = 0; folder >= 0 && at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const int next = openat(folder, path.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        folder = next;
        at = end + 1;
    }
    return folder;
}

void write_at(int folder, const std::string& name, const bytes& content) {
    const int file = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0) << name;
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
}

bytes read_at(int folder, const std::string& name) {
    const int file = openat(folder, name.c_str(), O_RDONLY);
    if (file < 0) {
        return "<none>";
    }
    bytes content;
    char block[65536];
    for (ssize_t got; (got = read(file, block, sizeof block)) > 0;) {
        content.append(block, static_cast<std::size_t>(got));
    }
    close(file);
    return content;
}

// Removes everything below the folder `folder`, one name at a time.
void remove_below(int folder) {
    DIR* listing = fdopendir(dup(folder));
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listing);
    for (const std::string& name : names) {
        if (unlinkat(folder, name.c_str(), 0) != 0) {
            const int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            remove_below(below);
            close(below);
            unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        }
    }
}

class LongNames : public testing::TestWithParam<const program*> {};

TEST_P(LongNames, ConvertAsOperandsListsAndOutputFolders) {
    const program& p = *GetParam();
    temp_dir dir;
    const std::string scans = make_deep(dir.path(), 30, "d");  // 6,029 bytes
    ASSERT_GT(scans.size(), std::size_t{PATH_MAX});
    const int scan_folder = open_deep(dir.path(), scans);
    ASSERT_GE(scan_folder, 0);
    write_at(scan_folder, "scaninfo.dat", scan_info_bytes(2));
    write_at(scan_folder, "0.bin", encode_rows(rows_of(20, 0)));
    write_at(scan_folder, "1.bin", encode_rows(rows_of(20, 1)));
    const std::string out = make_deep(dir.path(), 25, "o");
    write_file(dir / "list", scans + "\n");

    struct way {
        const char* name;
        std::vector<std::string> args;
        bool beside;  // the outputs beside the scans, else in `out`
    };
    const way ways[] = {
        {"an operand", {scans}, true},
        {"--files-from", {"--files-from=list"}, true},
        {"the output folder", {"-o", out, scans}, false},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        const run_result result = run_with(p.path, dir.path(), {.args = w.args});
        EXPECT_EQ(result.exit_status, 0) << result.errors.substr(0, 300);
        EXPECT_EQ(result.errors, "");
        const int outputs = w.beside ? dup(scan_folder) : open_deep(dir.path(), out);
        ASSERT_GE(outputs, 0);
        EXPECT_EQ(read_at(outputs, "0" + p.extension), complete_output(p, 20, 0));
        EXPECT_EQ(read_at(outputs, "1" + p.extension), complete_output(p, 20, 1));
        unlinkat(outputs, ("0" + p.extension).c_str(), 0);
        unlinkat(outputs, ("1" + p.extension).c_str(), 0);
        close(outputs);
    }
    close(scan_folder);
    // The tree goes one name at a time: no path call takes it whole.
    const int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(top);
    close(top);
}

INSTANTIATE_TEST_SUITE_P(Both, LongNames, testing::ValuesIn(both_programs()),
                         [](const auto& test_param) { return test_param.param->name; });

}  // namespace
