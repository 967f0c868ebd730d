#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "scan-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bytes read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const bytes& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::map<std::string, bytes> folder_contents(const fs::path& dir) {
    std::map<std::string, bytes> contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            contents[name] = "<dir>";
        } else {
            contents[name] = read_file(entry.path());
        }
    }
    return contents;
}

void expect_folder(const fs::path& dir, const std::map<std::string, bytes>& expected) {
    const auto actual = folder_contents(dir);
    std::string names_actual, names_expected;
    for (const auto& [name, content] : actual) names_actual += name + " ";
    for (const auto& [name, content] : expected) names_expected += name + " ";
    EXPECT_EQ(names_actual, names_expected) << "files in the folder";
    for (const auto& [name, content] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) continue;
        const bytes& got = found->second;
        if (got == content) continue;
        std::size_t at = 0;
        while (at < got.size() && at < content.size() && got[at] == content[at]) ++at;
        ADD_FAILURE() << name << ": " << got.size() << " bytes, expected " << content.size()
                      << ", first difference at offset " << at;
    }
}

namespace {
void append_be16(bytes& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
}  // namespace

bytes scan_record::encode() const {
    bytes out;
    append_be16(out, z_elev);
    for (std::uint16_t sample : samples) {
        append_be16(out, sample);
    }
    append_be16(out, unused);
    return out;
}

scan_record patterned_record(std::uint16_t z_elev, unsigned base, unsigned step) {
    scan_record record;
    record.z_elev = z_elev;
    for (unsigned k = 1; k <= 119; ++k) {
        record.samples[k - 1] = static_cast<std::uint16_t>((0x5A00u + base + k * step) & 0xFFFFu);
    }
    record.unused = 0xBEEF;
    return record;
}

bytes scan_info_bytes(std::uint16_t scan_length_word, std::size_t size) {
    bytes info(size, '\x77');
    if (size >= 6) {
        info[4] = static_cast<char>(scan_length_word >> 8);
        info[5] = static_cast<char>(scan_length_word & 0xFF);
    }
    return info;
}

bytes encode_rows(const std::vector<scan_record>& rows) {
    bytes out;
    for (const scan_record& row : rows) {
        out += row.encode();
    }
    return out;
}

std::vector<unsigned char> expected_pixels(const scan_record& record) {
    std::vector<unsigned char> pixels(250, 0);
    for (unsigned k = 13; k <= 119; ++k) {
        pixels.at(record.z_elev + k) = static_cast<unsigned char>(record.samples[k - 1] & 0xFF);
    }
    return pixels;
}

run_result run_program(const std::string& program, const fs::path& dir, const std::string& input,
                       input_kind kind) {
    const fs::path input_path = dir.parent_path() / (dir.filename().string() + ".stdin");
    const fs::path output_path = dir.parent_path() / (dir.filename().string() + ".stdout");
    write_file(input_path, input);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        close(out);
        if (kind == input_kind::closed) {
            close(STDIN_FILENO);
        } else {
            const char* source = kind == input_kind::directory ? "." : input_path.c_str();
            const int in = open(source, O_RDONLY);
            if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
                _exit(126);
            }
            close(in);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run_result result;
    result.output = read_file(output_path);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    fs::remove(input_path);
    fs::remove(output_path);
    return result;
}

}  // namespace test
