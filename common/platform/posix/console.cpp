// The terminal, on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform_console.hpp"

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int terminal_width(std::FILE* stream) {
    winsize size{};
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void erase_terminal_line(std::FILE* stream, std::size_t) {
    write_text(stream, "\r\033[K");  // ECMA-48 "erase in line", to its end
}

bool console_code_page_as_utf8(std::string_view, std::string&) { return false; }

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool console_is_ours_alone() { return false; }  // a terminal outlives its programs here

// A closed descriptor is a stream given and failing, as every tool here reports it.
bool stream_is_absent(std::FILE*) { return false; }
