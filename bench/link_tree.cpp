// link_tree: a large tree of scan folders made in seconds, for the archive
// benchmarks. Every folder at the last level holds hard links to the files of
// one folder made by make_scans, so a tree of 100,000 scan folders costs no
// more memory than the folders themselves.
//
//   link_tree SOURCE TREE COUNT...
//
// TREE (made here, it must not exist) gets COUNT folders at each level, named
// by level letter and index: `link_tree one tree 100 1000` makes tree/a00 to
// tree/a99, each holding b000 to b999, each holding links to the files of
// one. Prints the path of the first scan folder in byte order (tree/a00/b000),
// the first one a search of TREE reaches.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct tree_plan {
    int source = -1;
    std::vector<std::string> files;  // of the source folder
    std::vector<unsigned long> counts;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "link_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string name_of(std::size_t level, unsigned long index, unsigned long count) {
    const std::string digits = std::to_string(index);
    std::string name(std::to_string(count - 1).size() + 1, '0');
    name[0] = static_cast<char>('a' + level);
    name.replace(name.size() - digits.size(), digits.size(), digits);
    return name;
}

// Fills the open folder `folder` (at `path`) with the levels from `level` on.
void fill(const tree_plan& plan, int folder, const std::string& path, std::size_t level) {
    if (level == plan.counts.size()) {
        for (const std::string& file : plan.files) {
            if (linkat(plan.source, file.c_str(), folder, file.c_str(), 0) != 0) {
                fail(path + "/" + file);
            }
        }
        return;
    }
    const unsigned long count = plan.counts[level];
    for (unsigned long i = 0; i < count; ++i) {
        const std::string name = name_of(level, i, count);
        const std::string below = path + "/" + name;
        if (mkdirat(folder, name.c_str(), 0777) != 0) {
            fail(below);
        }
        const int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child < 0) {
            fail(below);
        }
        fill(plan, child, below, level + 1);
        close(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: link_tree SOURCE TREE COUNT...\n");
        return 2;
    }
    tree_plan plan;
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(argv[i], &end, 10);
        if (*end != '\0' || count == 0 || count > 1000000) {
            std::fprintf(stderr, "link_tree: not a count of folders: %s\n", argv[i]);
            return 2;
        }
        plan.counts.push_back(count);
    }
    plan.source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = plan.source >= 0 ? fdopendir(dup(plan.source)) : nullptr;
    if (listing == nullptr) {
        fail(argv[1]);
    }
    while (const dirent* entry = readdir(listing)) {
        struct stat status {};
        if (fstatat(plan.source, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            plan.files.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    if (mkdir(argv[2], 0777) != 0) {
        fail(argv[2]);
    }
    const int tree = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tree < 0) {
        fail(argv[2]);
    }
    fill(plan, tree, argv[2], 0);
    std::string first = argv[2];
    for (std::size_t level = 0; level < plan.counts.size(); ++level) {
        first += '/';
        first += name_of(level, 0, plan.counts[level]);
    }
    std::printf("%s\n", first.c_str());
    return 0;
}
