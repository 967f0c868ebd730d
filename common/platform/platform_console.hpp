// The host's console: whether a stream is a terminal, how wide it is, and
// text shown as the characters it means.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

bool is_terminal(std::FILE* stream);
// How many characters a line on the terminal `stream` shows; 0 when unknown.
int terminal_width(std::FILE* stream);
// Takes the terminal's cursor to the start of its line and erases the line
// to its end, `shown` characters of which this program wrote; whatever the
// terminal's width is now (one narrowed since may have wrapped them).
void erase_terminal_line(std::FILE* stream, std::size_t shown);
// Writes UTF-8 text to standard output or error: as it is into a file or a
// pipe, and on a Windows console as the characters it means.
void write_text(std::FILE* stream, std::string_view text);
// `bytes` read as text in the console's code page, as cmd and the tools of
// Windows write it (dir /b > list.txt), after any chcp; the system's OEM
// code page where the program has no console. As UTF-8 in `text`; false
// where they are no text in it, and on hosts with no such code page.
bool console_code_page_as_utf8(std::string_view bytes, std::string& text);
// True where the program was started without the standard stream (on
// Windows, DETACHED_PROCESS or a service): nothing to write to, and no
// error. A stream that is there and fails is one.
bool stream_is_absent(std::FILE* stream);

// True when the console window was opened for this program alone (started
// from Explorer, or by a drop onto it) and is shown, so that it closes as
// the program ends; never when standard input or output is redirected, and
// never in a console that has no window (a scheduled task) or none at all.
bool console_is_ours_alone();
// The same decision from what the system tells.
struct console_facts {
    unsigned processes;      // how many processes share the console
    bool input_is_console;   // standard input is that console
    bool output_is_console;  // standard output is that console
    bool shown;              // it has a window, not started hidden
};
constexpr bool console_window_is_ours(const console_facts& facts) {
    return facts.processes == 1 && facts.input_is_console && facts.output_is_console && facts.shown;
}
