// The console, on Windows: UTF-16 text, its width, and whether its window
// is the program's alone.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform_console.hpp"

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int terminal_width(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleScreenBufferInfo(console, &screen) != 0
               ? screen.srWindow.Right - screen.srWindow.Left + 1
               : 0;
}

void erase_terminal_line(std::FILE* stream, std::size_t shown) {
    // A console takes no control sequences unless asked to: blanks over it.
    constexpr std::string_view blanks = "                                ";
    write_text(stream, "\r");
    for (std::size_t left = shown; left > 0;) {
        const std::size_t part = left < blanks.size() ? left : blanks.size();
        write_text(stream, blanks.substr(0, part));
        left -= part;
    }
    write_text(stream, "\r");
}

namespace {

// The console a stream shows on, if it does: a file or a pipe has none.
HANDLE console_of(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

}  // namespace

void write_text(std::FILE* stream, std::string_view text) {
    const HANDLE console = console_of(stream);
    if (console == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stream);  // UTF-8, as it is
        return;
    }
    // A console shows UTF-16, whatever its code page.
    std::fflush(stream);
    std::array<wchar_t, 8192> wide;
    while (!text.empty()) {
        // Whole characters only: a piece never ends inside a UTF-8 sequence.
        std::size_t piece = std::min(text.size(), wide.size() / 2);
        while (piece < text.size() && (static_cast<unsigned char>(text[piece]) & 0xC0) == 0x80) {
            --piece;
        }
        const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(piece),
                                             wide.data(), static_cast<int>(wide.size()));
        DWORD written = 0;
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(size), &written, nullptr);
        text.remove_prefix(piece);
    }
}

bool console_is_ours_alone() {
    DWORD processes[2] = {};
    // A console of a scheduled task or of CREATE_NO_WINDOW has no window; a
    // program started hidden is asked so by its start-up information.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    const bool hidden =
        (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
    return console_window_is_ours({.processes = GetConsoleProcessList(processes, 2),
                                   .input_is_console = console_of(stdin) != nullptr,
                                   .output_is_console = console_of(stdout) != nullptr,
                                   .shown = GetConsoleWindow() != nullptr && !hidden});
}

bool console_code_page_as_utf8(std::string_view bytes, std::string& text) {
    text.clear();
    if (bytes.empty()) {
        return true;
    }
    if (bytes.size() > INT_MAX / 4) {
        return false;
    }
    const UINT code_page = GetConsoleCP() != 0 ? GetConsoleCP() : GetOEMCP();
    const int size = static_cast<int>(bytes.size());
    const int wide_size =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (wide_size <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                        wide_size);
    const int utf8_size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(utf8_size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, text.data(), utf8_size, nullptr,
                        nullptr);
    return true;
}

bool stream_is_absent(std::FILE* stream) {
    const int descriptor = _fileno(stream);
    return descriptor < 0 || _get_osfhandle(descriptor) < 0;
}
