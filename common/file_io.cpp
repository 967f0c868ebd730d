#include "file_io.hpp"

#include <cstdio>
#include <cstring>

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool temporary_name(path_text& temporary, const char* path, long pid, int attempt) {
    int folder_size = static_cast<int>(std::strlen(path));
    while (folder_size > 0 && !is_separator(path[folder_size - 1])) {
        --folder_size;
    }
    const char* name = path + folder_size;
    const int size = attempt == 0 ? std::snprintf(temporary.data(), temporary.size(),
                                                  "%.*s.%s.%ld.tmp", folder_size, path, name, pid)
                                  : std::snprintf(temporary.data(), temporary.size(),
                                                  "%.*s.%s.%ld-%d.tmp", folder_size, path, name,
                                                  pid, attempt);
    return size >= 0 && static_cast<std::size_t>(size) < temporary.size();
}
