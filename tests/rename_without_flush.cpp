// The control of the block-level crash test: writes outputs as a careless
// program does, so that a harness that passes it proves nothing. Each output
// of each folder of REFERENCE is written into a temporary file of the same
// folder of TREE and renamed over its name, never flushed itself; then the
// folder is flushed (fsync) and its outputs are reported as norvane -v does,
// and a line is appended to LOG, as --log does. With --no-folder-flush the
// folder is not flushed either: for a file system whose folder flush does
// carry its new files' data (ext4 with data=journal).
//   rename_without_flush [--no-folder-flush] REFERENCE TREE LOG
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool write_whole(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const bool flush_folder = argc < 2 || std::string(argv[1]) != "--no-folder-flush";
    if (!flush_folder) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: rename_without_flush [--no-folder-flush] REFERENCE TREE LOG\n");
        return 2;
    }
    const fs::path reference = argv[1];
    const fs::path tree = argv[2];
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(reference)) {
        folders.push_back(entry.path().filename());
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
        std::vector<std::string> reported;
        for (const auto& entry : fs::directory_iterator(reference / folder)) {
            const fs::path name = entry.path().filename();
            if (name.extension() != ".tif") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string data{std::istreambuf_iterator<char>(in), {}};
            const fs::path temporary = tree / folder / ("." + name.string() + ".tmp");
            if (!write_whole(temporary, data)) {
                std::perror(temporary.c_str());
                return 1;
            }
            fs::rename(temporary, tree / folder / name);
            reported.push_back((tree / folder / name.stem()).string());
        }
        const int handle = open((tree / folder).c_str(), O_RDONLY | O_DIRECTORY);
        if (handle < 0 || (flush_folder && fsync(handle) != 0)) {
            std::perror((tree / folder).c_str());
            return 1;
        }
        close(handle);
        for (const std::string& output : reported) {
            std::printf("%s.bin -> %s.tif: 0 rows\n", output.c_str(), output.c_str());
        }
        std::fflush(stdout);
        std::ofstream log(argv[3], std::ios::app);
        log << "ok\t" << reported.size() << "\t0\t" << (tree / folder).string() << "\n";
    }
    return 0;
}
