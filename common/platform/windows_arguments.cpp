/*
 * Walks the command line once, left to right, with one index: first the program's name, then one
 * argument for each turn of the outer loop. Blanks separate only while the quoted flag is off. No
 * input is refused: an unclosed quote runs to the end of the line, and an empty line gives one
 * empty name.
 */
#include "windows_arguments.hpp"

#include <cstddef>
#include <utility>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view command_line) {
    std::vector<std::string> arguments;
    std::size_t at = 0;
    const std::size_t end = command_line.size();

    // The program's name: up to a space or tab outside quotes, quotes dropped.
    std::string name;
    bool quoted = false;
    for (; at < end && (quoted || !is_blank(command_line[at])); ++at) {
        if (command_line[at] == '"') {
            quoted = !quoted;
        } else {
            name += command_line[at];
        }
    }
    arguments.push_back(std::move(name));

    for (;;) {
        while (at < end && is_blank(command_line[at])) {
            ++at;
        }
        if (at == end) {
            return arguments;
        }
        std::string argument;
        quoted = false;
        while (at < end && (quoted || !is_blank(command_line[at]))) {
            const char c = command_line[at];
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (at < end && command_line[at] == '\\') {
                    ++backslashes;
                    ++at;
                }
                if (at == end || command_line[at] != '"') {
                    argument.append(backslashes, '\\');  // no quote follows: themselves
                    continue;
                }
                // Looks one past the quote, so the end of the line is tested first.
                const bool quote_ends_argument = at + 1 == end || is_blank(command_line[at + 1]);
                if (quoted && backslashes % 2 == 1 && quote_ends_argument) {
                    argument.append(backslashes, '\\');  // "C:\scans\"
                    quoted = false;
                    ++at;
                    continue;
                }
                // Three backslashes and a quote give one backslash here and the quote below.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                    ++at;
                }
                continue;  // an even number: the quote is read as any quote
            }
            if (c == '"') {
                // The quoted part stays open after the pair: "a""b" is the one argument a"b.
                if (quoted && at + 1 < end && command_line[at + 1] == '"') {
                    argument += '"';  // "" inside quotes
                    at += 2;
                    continue;
                }
                quoted = !quoted;
                ++at;
                continue;
            }
            argument += c;
            ++at;
        }
        // Added even when empty, so that "" standing alone still counts as an argument.
        arguments.push_back(std::move(argument));
    }
}
