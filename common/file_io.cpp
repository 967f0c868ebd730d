// The file layer's logic common to every platform.
#include "file_io.hpp"

#include <cerrno>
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

namespace {

// The name of a new temporary file beside `path`: ".NAME.PID.tmp", or with
// "-ATTEMPT" after PID for later attempts; false when it does not fit.
bool temporary_name(path_text& temporary, const char* path, long pid, int attempt) {
    int folder_size = static_cast<int>(std::strlen(path));
    while (folder_size > 0 && !is_separator(path[folder_size - 1])) {
        --folder_size;
    }
    const char* name = path + folder_size;
    const int size = attempt == 0
                         ? std::snprintf(temporary.data(), temporary.size(), "%.*s.%s.%ld.tmp",
                                         folder_size, path, name, pid)
                         : std::snprintf(temporary.data(), temporary.size(), "%.*s.%s.%ld-%d.tmp",
                                         folder_size, path, name, pid, attempt);
    return size >= 0 && static_cast<std::size_t>(size) < temporary.size();
}

}  // namespace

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
    std::snprintf(printed.data(), printed.size(), name_format, value);
    if (std::strcmp(printed.data(), name) != 0) {
        return false;
    }
    n = value;
    return true;
}

int create_temporary(const char* path, bool text, io_handle& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(temporary_path, path, process_id(), attempt)) {
            return ENAMETOOLONG;
        }
        // Pending before it exists: a signal in between removes nothing of ours.
        temporary_pending = 1;
        file = create_new(temporary_path.data(), text);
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

int finish_output(output_file& out, const char* path) {
    int error = close_file(out.handle);
    if (out.replacing) {
        if (const int replace_error = replace_file(temporary_path.data(), path);
            replace_error != 0) {
            if (error == 0) {
                error = replace_error;
            }
            remove_file(temporary_path.data());
        }
        temporary_pending = 0;
        out.replacing = false;
    }
    return error;
}
