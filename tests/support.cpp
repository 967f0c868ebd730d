#include "support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "oracle.hpp"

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

std::vector<scan_record> rows_of(std::size_t count, std::uint16_t first_z_elev) {
    std::vector<scan_record> rows;
    for (std::size_t y = 0; y < count; ++y) {
        const auto z_elev = static_cast<std::uint16_t>((first_z_elev + y * 37) % 131);
        rows.push_back(patterned_record(z_elev, static_cast<unsigned>(y * 11),
                                        static_cast<unsigned>(1 + y % 5)));
    }
    return rows;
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
    const bytes stored = record.encode();
    return pixels_of_record(reinterpret_cast<const unsigned char*>(stored.data()));
}

run_result run_program(const std::string& program, const fs::path& dir, const std::string& input,
                       input_kind kind, long file_size_limit) {
    const fs::path input_path = dir.parent_path() / (dir.filename().string() + ".stdin");
    write_file(input_path, input);
    int output_pipe[2];  // a pipe, not a file: no file size limit applies to it
    if (pipe(output_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        close(output_pipe[0]);
        if (chdir(dir.c_str()) != 0 || dup2(output_pipe[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        close(output_pipe[1]);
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
        if (file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            const rlimit limit{static_cast<rlim_t>(file_size_limit),
                               static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output_pipe[1]);
    run_result result;
    char chunk[4096];
    for (ssize_t got; (got = read(output_pipe[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    close(output_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    fs::remove(input_path);
    return result;
}

}  // namespace test
