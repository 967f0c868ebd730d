// The file layer's logic common to every platform.
#include "file_io.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "file_io_platform.hpp"

path_text temporary_path;
volatile std::sig_atomic_t temporary_pending = 0;

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool is_drive(const char* folder) {
#ifdef _WIN32
    return std::isalpha(static_cast<unsigned char>(folder[0])) != 0 && folder[1] == ':' &&
           folder[2] == '\0';
#else
    (void)folder;
    return false;
#endif
}

bool console_window_is_ours(unsigned console_processes, bool input_is_console,
                            bool output_is_console) {
    return console_processes == 1 && input_is_console && output_is_console;
}

namespace {

// The next of a stream of unpredictable numbers (splitmix64), seeded by the
// system once: a temporary name costs no system call of its own.
std::uint64_t next_random() {
    static std::uint64_t state = 0;  // a plain variable: single-threaded, no C++ runtime needed
    static bool seeded = false;
    if (!seeded) {
        state = random_seed();
        seeded = true;
    }
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The name of a new temporary file beside `path`: ".NAME.XXXXXXXXXX.tmp",
// ten letters and digits no one can guess, so that names left behind by
// killed runs or planted by others never stand in the way; false when it
// does not fit.
bool temporary_name(path_text& temporary, const char* path) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<char, 11> random{};
    std::uint64_t bits = next_random();
    for (std::size_t i = 0; i + 1 < random.size(); ++i) {
        random[i] = letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
    int folder_size = static_cast<int>(std::strlen(path));
    while (folder_size > 0 && !is_separator(path[folder_size - 1])) {
        --folder_size;
    }
    const char* name = path + folder_size;
    const int size = std::snprintf(temporary.data(), temporary.size(), "%.*s.%s.%s.tmp",
                                   folder_size, path, name, random.data());
    return size >= 0 && static_cast<std::size_t>(size) < temporary.size();
}

}  // namespace

bool numbered_name(std::span<char> name, const char* name_format, int n) {
    const auto [end, error] = std::to_chars(name.data(), name.data() + name.size(), n);
    const std::size_t ending = std::strlen(name_format + 2);  // after "%d"
    if (error != std::errc{} ||
        static_cast<std::size_t>(name.data() + name.size() - end) <= ending) {
        return false;
    }
    std::memcpy(end, name_format + 2, ending + 1);
    return true;
}

bool listed_number(const char* name, const char* name_format, int& n) {
    int value = 0;
    const char* digit = name;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        value = value * 10 + (*digit - '0');
        if (value >= listed_numbers) {
            return false;
        }
    }
    if (digit == name) {
        return false;
    }
    // Exactly as the format prints it: "01.tif" or "1.tiff" are other files.
    std::array<char, 32> printed{};
    if (!numbered_name(printed, name_format, value) || std::strcmp(printed.data(), name) != 0) {
        return false;
    }
    n = value;
    return true;
}

bool is_input_name(const char* name) {
    int n = 0;
    return std::strcmp(name, scan_info_name) == 0 || listed_number(name, scan_name_format, n);
}

int create_temporary(const char* path, bool text, unsigned permissions, io_handle& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(temporary_path, path)) {
            return ENAMETOOLONG;
        }
        // Pending before it exists: a signal in between removes nothing of ours.
        temporary_pending = 1;
        file = create_new(temporary_path.data(), text, permissions);
        if (file != no_file) {
            return 0;
        }
        temporary_pending = 0;
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

io_result read_fully(io_handle file, std::span<unsigned char> into) {
    io_result result;
    while (result.bytes < into.size()) {
        const long got = read_some(file, into.data() + result.bytes, into.size() - result.bytes);
        if (got > 0) {
            result.bytes += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;  // the end of the file
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

io_result write_fully(io_handle file, std::span<const unsigned char> bytes) {
    io_result result;
    while (result.bytes < bytes.size()) {
        const long put = write_some(file, bytes.data() + result.bytes, bytes.size() - result.bytes);
        if (put > 0) {
            result.bytes += static_cast<std::size_t>(put);
        } else if (put == 0) {
            result.error = ENOSPC;  // nothing taken, and no reason given
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

int make_folders(const char* path) {
    path_text partial{};
    const std::size_t size = std::strlen(path);
    if (size >= partial.size()) {
        return ENAMETOOLONG;
    }
    // Each folder of the path in turn, after where it starts.
    for (std::size_t end = root_length(path) + 1; end <= size; ++end) {
        if (end < size && !is_separator(path[end])) {
            continue;
        }
        std::memcpy(partial.data(), path, end);
        partial[end] = '\0';
        if (const int error = make_folder(partial.data()); error != 0) {
            return error;
        }
    }
    return folder_error(path);
}

int commit_output(output_file& out, const char* path, std::span<const unsigned char> content,
                  bool keep_partial) {
    int error = 0;
    if (out.replacing) {
        error = write_fully(out.handle, content).error;
        if (const int close_error = close_file(out.handle); error == 0) {
            error = close_error;
        }
        const int replace_error =
            error == 0 || keep_partial ? replace_file(temporary_path.data(), path) : -1;
        if (replace_error != 0) {
            remove_file(temporary_path.data());
            if (error == 0) {
                error = replace_error;
            }
        }
        temporary_pending = 0;
        out.replacing = false;
    } else {
        error = write_in_place(out.handle, out.regular, content);
        if (const int close_error = close_file(out.handle); error == 0) {
            error = close_error;
        }
        if (error != 0 && out.created && !keep_partial) {
            remove_file(temporary_path.data());
        }
        temporary_pending = 0;
    }
    out.created = false;
    return error;
}

void abandon_output(output_file& out) {
    close_file(out.handle);
    if (out.replacing || out.created) {
        remove_file(temporary_path.data());
    }
    temporary_pending = 0;
    out = {};
}
