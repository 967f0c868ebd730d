#include "convert.hpp"

#include <array>
#include <cctype>

namespace {

constexpr const char* scan_info_name = "scaninfo.dat";
constexpr const char* scan_name_format = "%d.bin";
// Long enough for "-2147483648.tif" and its NUL.
constexpr std::size_t file_name_size = 16;
using file_name = std::array<char, file_name_size>;

// The files of the current run; null when absent.
std::FILE* in = nullptr;
std::FILE* out = nullptr;

// Stream buffers for `in` and `out`, large enough that a whole scan file
// (94380 bytes at most) or image (97710 bytes) moves in one system call, and
// static, so no file costs an allocation.
constexpr std::size_t stream_buffer_size = std::size_t{128} * 1024;
std::array<char, stream_buffer_size> in_buffer;
std::array<char, stream_buffer_size> out_buffer;

std::FILE* open_buffered(const char* name, const char* mode,
                         std::array<char, stream_buffer_size>& buffer) {
    std::FILE* file = std::fopen(name, mode);
    if (file != nullptr) {
        std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    }
    return file;
}

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void say(std::string_view text, std::string_view name) {
    say(text);
    say(name);
}
// Every number reported (N, a row index, z_elev, a row count as unsigned)
// fits a long long.
void say(std::string_view text, long long number) {
    say(text);
    std::printf("%lld", number);
}

file_name name_of(const char* format, int n) {
    file_name name{};
    std::snprintf(name.data(), name.size(), format, n);
    return name;
}

// Closes a finished output file and tells whether everything written to it
// reached the system. After a failed write, fflush and fclose may both
// succeed; only the error indicator still knows, so all three are asked.
bool close_checked(std::FILE*& file) {
    const bool flushed = std::fflush(file) == 0;
    const bool clean = std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    return flushed && clean && closed;
}

// Converts the open `in` into the open `out`. Returns false after printing the
// message that ends the run.
bool convert_file(const output_format& format, std::uint32_t rows, const char* scan_name,
                  const char* out_name) {
    if (!format.head(out, rows)) {
        say("\nError writing to ", out_name);
        return false;
    }
    scan_row record{};
    pixel_row pixels{};
    for (std::uint32_t j = 0; j < rows; ++j) {
        if (!read_scan_row(in, record)) {
            say("\nError reading ", scan_name);
            say("\nrow = ", static_cast<long long>(j));
            return false;
        }
        if (const auto bad_z_elev = decode_scan_row(record, pixels)) {
            // No space before "row": kept as users know the message.
            say("\nError: z_elev out of bounds ", static_cast<long long>(*bad_z_elev));
            say("row ", static_cast<long long>(j));
            return false;
        }
        if (!format.row(out, pixels)) {
            say("\nError writing to ", out_name);
            say("\nrow = ", static_cast<long long>(j));
            return false;
        }
    }
    if (!format.tail(out, rows)) {
        say("\nError writing to ", out_name);
        return false;
    }
    return true;
}

}  // namespace

bool write_nothing(std::FILE*, std::uint32_t) { return true; }

void file_close() {
    if (in != nullptr) {
        std::fclose(in);
        in = nullptr;
    }
    if (out != nullptr) {
        std::fclose(out);
        out = nullptr;
    }
}

void convert(const output_format& format) {
    in = std::fopen(scan_info_name, "rb");
    if (in == nullptr) {
        say("\nCould not open scaninfo.dat");
        return;
    }
    say(format.scan_info_echo);
    scan_info info{};
    if (!read_scan_info(in, info)) {
        // The messages name the record "scaninfo.bin"; kept as users know them.
        say("\nError reading scaninfo.bin");
        file_close();
        return;
    }
    const bool closed = std::fclose(in) == 0;
    in = nullptr;
    if (!closed) {
        say("\nScaninfo.bin file close error");
        return;
    }
    const std::uint32_t rows = row_count(info);

    for (int n = 0;; ++n) {
        const file_name scan_name = name_of(scan_name_format, n);
        in = open_buffered(scan_name.data(), "rb", in_buffer);
        if (in == nullptr) {
            say("\nCould not open ", scan_name.data());  // the normal end of a run
            return;
        }
        const file_name out_name = name_of(format.name_format, n);
        out = open_buffered(out_name.data(), format.open_mode, out_buffer);
        if (out == nullptr) {
            say("\nCould not open ", out_name.data());
            file_close();
            return;
        }
        say(format.start_message, static_cast<long long>(n));
        if (!row_count_acceptable(rows)) {
            say(format.too_large_message, static_cast<long long>(rows));
            file_close();
            return;
        }
        if (!convert_file(format, rows, scan_name.data(), out_name.data())) {
            file_close();
            return;
        }
        std::fclose(in);
        in = nullptr;
        if (!close_checked(out)) {
            say("\nError writing to ", out_name.data());
            return;
        }
    }
}

int run_menu(const output_format& format) {
    for (;;) {
        say("\n\n\nValdrex 1.0");
        say(format.menu_line);
        say("\n9 - Exit.");
        say("\n\nEnter Selection: ");
        std::fflush(stdout);  // the whole menu is on screen before we wait
        int choice = std::getchar();
        while (choice != EOF && std::isspace(choice) != 0) {
            choice = std::getchar();
        }
        if (choice == EOF || choice == '9') {
            // The end of standard input ends the program as "9" does.
            std::fflush(stdout);
            return 0;
        }
        if (choice == '1') {
            convert(format);
        }
    }
}
