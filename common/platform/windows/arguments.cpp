// The command line's arguments on Windows, split here.
#include <windows.h>

#include <string>
#include <vector>

#include "platform_arguments.hpp"
#include "windows_arguments.hpp"

void platform_arguments(int& argc, char**& argv) {
    // Split here, not by the C runtime, so that "C:\scans\" names that folder.
    const wchar_t* const wide = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return;  // the arguments main was given
    }
    std::string command_line(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, command_line.data(), size, nullptr, nullptr);
    command_line.resize(static_cast<std::size_t>(size) - 1);  // without its NUL
    // For the whole run: argv points into them.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments = split_windows_command_line(command_line);
    pointers.clear();
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
}

bool program_file(std::string& path) {
    std::wstring wide(32768, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (size == 0 || size >= wide.size()) {
        return false;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(size), nullptr,
                                          0, nullptr, nullptr);
    if (bytes <= 0) {
        return false;
    }
    path.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(size), path.data(), bytes,
                        nullptr, nullptr);
    return true;
}
