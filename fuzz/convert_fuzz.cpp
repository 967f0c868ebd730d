// Fuzz target: whole conversion runs of both programs' output formats. The
// input is cut into "scaninfo.dat" and up to three scan files, written into a
// fresh folder; after each run the console text and every file must be
// exactly what the file formats say, and the inputs unchanged.
//
// Input layout: one byte of flags (bit 0-1: number of scan files, bit 2:
// whether "scaninfo.dat" exists), then for "scaninfo.dat" and each scan file a
// 16-bit little-endian length and that many bytes (cut short at the end).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "menu.hpp"
#include "oracle.hpp"
#include "programs.hpp"
#include "text_writer.hpp"
#include "tiff_writer.hpp"

namespace {

namespace fs = std::filesystem;
using test::bytes;

fs::path folder;

void require(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "broken invariant: %s\n", what.c_str());
        std::abort();
    }
}

bytes read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Each output format with the texts a user sees of its program.
const std::pair<const output_format*, const test::program*> programs[] = {
    {&norvane_format, &test::norvane()},
    {&telmora_format, &test::telmora()},
};

// The console text and output files a run must leave, from the inputs alone.
void model(const test::program& p, const bytes* info, const std::vector<bytes>& scans,
           std::string& console, std::map<std::string, bytes>& outputs) {
    if (info == nullptr) {
        console = "\nCould not open scaninfo.dat";
        return;
    }
    console = p.echo;
    if (info->size() < 36) {
        console += "\nError reading scaninfo.bin";
        return;
    }
    const auto scan_length = static_cast<std::int16_t>(
        (static_cast<unsigned char>((*info)[4]) << 8) | static_cast<unsigned char>((*info)[5]));
    const auto rows = static_cast<std::uint32_t>(scan_length * 10);
    for (std::size_t n = 0;; ++n) {
        const std::string name = std::to_string(n);
        if (n >= scans.size()) {
            console += "\nCould not open " + name + ".bin";
            return;
        }
        console += p.start + name;
        if (rows > 399) {
            console += p.too_large + std::to_string(rows);
            outputs[name + p.extension] = "";
            return;
        }
        test::pixel_rows written;
        for (std::uint32_t j = 0; j < rows; ++j) {
            const bytes& scan = scans[n];
            if (scan.size() < (j + 1) * 242) {
                console += "\nError reading " + name + ".bin\nrow = " + std::to_string(j);
                outputs[name + p.extension] = p.output(rows, written, false);
                return;
            }
            const auto* record = reinterpret_cast<const unsigned char*>(scan.data() + j * 242);
            const unsigned z_elev = record[0] * 256u + record[1];
            if (z_elev > 130) {
                console += "\nError: z_elev out of bounds " + std::to_string(z_elev) + "row " +
                           std::to_string(j);
                outputs[name + p.extension] = p.output(rows, written, false);
                return;
            }
            written.push_back(test::pixels_of_record(record));
        }
        outputs[name + p.extension] = p.output(rows, written, true);
    }
}

std::string run(const output_format& format) {
    std::fflush(stdout);
    require(ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0,
            "stdout capture");
    convert(format);
    std::fflush(stdout);
    std::string console(static_cast<std::size_t>(lseek(STDOUT_FILENO, 0, SEEK_END)), '\0');
    require(pread(STDOUT_FILENO, console.data(), console.size(), 0) ==
                static_cast<ssize_t>(console.size()),
            "stdout read back");
    return console;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console goes to a file the target reads back; libFuzzer reports on stderr.
    std::FILE* capture = std::tmpfile();
    dup2(fileno(capture), STDOUT_FILENO);
    folder = fs::temp_directory_path() / ("convert-fuzz-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::atexit([] { fs::remove_all(folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    std::size_t at = 1;
    auto next_chunk = [&] {
        std::size_t length = 0;
        if (at + 2 <= size) {
            length = data[at] | static_cast<std::size_t>(data[at + 1]) << 8;
            at += 2;
        } else {
            at = size;
        }
        length = std::min(length, size - at);
        bytes chunk(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return chunk;
    };
    const bool has_info = (flags & 4) != 0;
    const bytes info = next_chunk();
    std::vector<bytes> scans;
    for (int n = 0; n < (flags & 3); ++n) {
        scans.push_back(next_chunk());
    }

    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
    std::map<std::string, bytes> inputs;
    if (has_info) {
        inputs["scaninfo.dat"] = info;
    }
    for (std::size_t n = 0; n < scans.size(); ++n) {
        inputs[std::to_string(n) + ".bin"] = scans[n];
    }
    for (const auto& [name, content] : inputs) {
        std::ofstream(folder / name, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    std::map<std::string, bytes> expected = inputs;
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    for (const auto& [format, p] : programs) {
        std::string console;
        model(*p, has_info ? &info : nullptr, scans, console, expected);
        require(run(*format) == console, p->extension + ": console text");
    }
    fs::current_path(before);

    std::map<std::string, bytes> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left[entry.path().filename().string()] = read_file(entry.path());
    }
    require(left.size() == expected.size(), "the files in the folder");
    for (const auto& [name, content] : expected) {
        require(left.count(name) == 1 && left[name] == content, name + ": contents");
    }
    return 0;
}
