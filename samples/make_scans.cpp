// make_scans: writes "scaninfo.dat" and the scan files 0.bin, 1.bin, ... into
// a folder, as a scanner would.
//
//   make_scans DIR               the bundled sample scans (three pictures)
//   make_scans DIR FILES ROWS    FILES random scans of ROWS rows each
//
// ROWS is rounded down to a multiple of 10 (the record stores tens of rows).
// Random scans have z_elev 0 to 130 and random 16-bit samples, from a fixed
// seed, so every call with the same arguments writes the same bytes.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "scan_input.hpp"

namespace {

constexpr unsigned sample_files = 3;
constexpr int sample_rows = 120;

using record = std::array<unsigned char, scan_row_words * 2>;

void put_be16(unsigned char* at, unsigned value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

bool write_file(const std::string& path, const void* data, std::size_t size, std::FILE*& file) {
    file = std::fopen(path.c_str(), "wb");
    return file != nullptr && std::fwrite(data, 1, size, file) == size;
}

bool write_scan_info(const std::string& dir, int rows) {
    scan_info info{};
    // Bytes the converters ignore: something that looks like a scanner's header.
    for (std::size_t i = 0; i < info.size(); ++i) {
        info[i] = static_cast<unsigned char>(0xA0 + i);
    }
    put_be16(&info[scan_length_offset], static_cast<unsigned>(rows / rows_per_scan_length));
    std::FILE* file = nullptr;
    const bool ok = write_file(dir + "/scaninfo.dat", info.data(), info.size(), file);
    return file != nullptr && std::fclose(file) == 0 && ok;
}

// The pictures: darkness 0 (white) to 255 (black) at column x of row y.
unsigned picture(unsigned n, int x, int y) {
    const double dx = x - 125.0;
    const double dy = y - sample_rows / 2.0;
    const double r = std::sqrt(dx * dx + dy * dy);
    switch (n) {
        case 0:  // a target: dark rings around a dark centre
            return r < 10.0 ? 255u : (static_cast<int>(r) / 8) % 2 == 0 ? 200u : 30u;
        case 1:  // a sphere lit from the upper left
        {
            if (r > 50.0) {
                return 0;
            }
            const double lx = (dx + 18.0) / 50.0;
            const double ly = (dy + 18.0) / 50.0;
            return static_cast<unsigned>(
                std::lround(std::fmin(255.0, 60.0 + 190.0 * (lx * lx + ly * ly))));
        }
        default:  // a checkerboard of 16-pixel squares
            return ((x / 16) + (y / 16)) % 2 == 0 ? 220u : 40u;
    }
}

// z_elev of a sample row: picture 1 snakes across the image, the others are centred.
unsigned sample_z_elev(unsigned n, int y) {
    if (n == 1) {
        return static_cast<unsigned>(std::lround(65.0 + 60.0 * std::sin(y / 19.0)));
    }
    return 65;
}

std::uint32_t next_random(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bool write_scans(const std::string& dir, unsigned files, int rows, bool random) {
    std::uint32_t state = 2463534242u;
    for (unsigned n = 0; n < files; ++n) {
        std::FILE* file = std::fopen((dir + "/" + std::to_string(n) + ".bin").c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        bool ok = true;
        for (int y = 0; y < rows && ok; ++y) {
            record row{};
            const unsigned z_elev =
                random ? next_random(state) % (max_z_elev + 1) : sample_z_elev(n, y);
            put_be16(&row[0], z_elev);
            for (unsigned k = 1; k < scan_row_words; ++k) {
                // The high byte never reaches a pixel; fill it as a scanner would.
                const unsigned value = random ? next_random(state) & 0xFFFFu
                                              : ((static_cast<unsigned>(y) & 0x0Fu) << 8) |
                                                    picture(n, static_cast<int>(z_elev + k), y);
                put_be16(&row[2 * k], value);
            }
            ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
        }
        if (std::fclose(file) != 0 || !ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

constexpr const char* usage =
    "usage: make_scans DIR [FILES ROWS]\n"
    "Writes scaninfo.dat and the sample scans 0.bin to 2.bin into DIR, or FILES\n"
    "scan files of ROWS rows of random samples.\n";

int main(int argc, char** argv) {
    // An option is never taken for a folder to write into.
    if (argc >= 2 && argv[1][0] == '-') {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help && argc == 2 ? 0 : 2;
    }
    if (argc != 2 && argc != 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const bool random = argc == 4;
    const unsigned files =
        random ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : sample_files;
    const int rows = random ? std::atoi(argv[3]) / 10 * 10 : sample_rows;
    if (rows < 0 || rows > static_cast<int>(max_row_count)) {
        std::fputs("make_scans: ROWS must be 0 to 399\n", stderr);
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (!write_scan_info(dir, rows) || !write_scans(dir, files, rows, random)) {
        std::perror("make_scans");
        return 1;
    }
    return 0;
}
