#include "folder_list.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "exit_status.hpp"
#include "file_io.hpp"
#include "platform_console.hpp"
#include "reporting.hpp"

namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_mark = "\xFF\xFE";
constexpr std::string_view utf16be_mark = "\xFE\xFF";

void append_utf8(std::string& text, char32_t c) {
    const auto byte = [](char32_t bits) {
        return static_cast<char>(static_cast<unsigned char>(bits));
    };
    if (c < 0x80) {
        text += byte(c);
    } else if (c < 0x800) {
        text += byte(0xC0 | c >> 6);
        text += byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += byte(0xE0 | c >> 12);
        text += byte(0x80 | (c >> 6 & 0x3F));
        text += byte(0x80 | (c & 0x3F));
    } else {
        text += byte(0xF0 | c >> 18);
        text += byte(0x80 | (c >> 12 & 0x3F));
        text += byte(0x80 | (c >> 6 & 0x3F));
        text += byte(0x80 | (c & 0x3F));
    }
}

// UTF-16 after its byte-order mark as UTF-8; 0, or the line of the first
// unit that is no character (a surrogate alone, a byte left over).
std::size_t utf16_as_utf8(std::string_view units, bool big_endian, char32_t separator,
                          std::string& text) {
    text.clear();
    std::size_t line = 1;
    const auto unit = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(units[at]);
        const auto second = static_cast<unsigned char>(units[at + 1]);
        return static_cast<char32_t>(big_endian ? first << 8 | second : second << 8 | first);
    };
    std::size_t at = 0;
    for (; at + 1 < units.size(); at += 2) {
        char32_t c = unit(at);
        if (c >= 0xDC00 && c <= 0xDFFF) {
            return line;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (at + 3 >= units.size() || unit(at + 2) < 0xDC00 || unit(at + 2) > 0xDFFF) {
                return line;
            }
            at += 2;
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(at) - 0xDC00);
        }
        line += c == separator ? 1 : 0;
        append_utf8(text, c);
    }
    return at < units.size() ? line : 0;
}

// Whether `text` is UTF-8: the only names Windows can be given.
[[maybe_unused]] bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t size = lead < 0x80                    ? 1
                                 : lead >= 0xC2 && lead <= 0xDF ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
        if (size == 0 || at + size > text.size()) {
            return false;
        }
        char32_t c = size == 1 ? lead : lead & (0x7Fu >> size);
        for (std::size_t k = 1; k < size; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = c << 6 | (next & 0x3Fu);
        }
        constexpr std::array<char32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
        if (c < least[size] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        at += size;
    }
    return true;
}

}  // namespace

std::size_t decode_folder_list(std::string& list, bool null_separated,
                               std::vector<std::size_t>& starts) {
    const char separator = null_separated ? '\0' : '\n';
    const std::string_view bytes = list;
    if (bytes.starts_with(utf16le_mark) || bytes.starts_with(utf16be_mark)) {
        std::string text;
        const std::size_t bad = utf16_as_utf8(bytes.substr(2), bytes.starts_with(utf16be_mark),
                                              static_cast<unsigned char>(separator), text);
        if (bad != 0) {
            return bad;
        }
        list = std::move(text);
    } else if (bytes.starts_with(utf8_mark)) {
        list.erase(0, utf8_mark.size());
    }
#ifdef _WIN32
    else if (!is_utf8(bytes)) {
        // No UTF-8: text as cmd and Windows' tools write it (dir /b > list.txt),
        // in the console's code page. Where it is none either, the first line
        // that is no UTF-8 is named below.
        if (std::string text; console_code_page_as_utf8(bytes, text)) {
            list = std::move(text);
        }
    }
#endif
    // Each name ends at its separator, made a NUL in place; empty ones are none.
    list.push_back(separator);  // the last name's end
    std::size_t line = 1;
    for (std::size_t start = 0, end; (end = list.find(separator, start)) != std::string::npos;
         start = end + 1, ++line) {
        std::size_t name_end = end;
        if (!null_separated && name_end > start && list[name_end - 1] == '\r') {
            --name_end;  // a line a Windows editor wrote
        }
#ifdef _WIN32
        if (!is_utf8(std::string_view(list).substr(start, name_end - start))) {
            return line;
        }
        // A quote is in no Windows name: a line in quotes is the path in them.
        if (name_end - start >= 2 && list[start] == '"' && list[name_end - 1] == '"') {
            list[start] = '\0';
            ++start;
            --name_end;
        }
#endif
        list[name_end] = '\0';
        list[end] = '\0';
        if (name_end > start) {
            starts.push_back(start);
        }
    }
    return 0;
}

int read_folder_list(reporter& reports, const options& given, std::string& list,
                     std::vector<const char*>& paths, file_identity& identity) {
    const bool standard_input = std::strcmp(given.files_from, "-") == 0;
    std::FILE* file = standard_input ? stdin : open_stream(given.files_from, "rb");
    if (file == nullptr) {
        const int error = errno;
        error_line(reports, given.files_from, "", error);
        return exit_failed;
    }
    if (standard_input) {
        binary_input(stdin);
    }
    if (stream_identity(file, identity) != 0) {
        identity = {};
    }
    std::array<char, 65536> block{};
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
        list.append(block.data(), got);
    }
    const int error = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (!standard_input) {
        std::fclose(file);
    }
    if (error != 0) {
        error_line(reports, given.files_from, "cannot read", error);
        return exit_failed;
    }
    // A NUL in a list of lines is a list of NUL-ended names given without
    // --null, which would otherwise end its first name at the first NUL and
    // drop the rest unsaid. UTF-16 holds NUL bytes in its characters.
    const std::string_view bytes = list;
    if (!given.null_separated && !bytes.starts_with(utf16le_mark) &&
        !bytes.starts_with(utf16be_mark)) {
        if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
            const auto line = static_cast<std::size_t>(
                std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
            std::array<char, 160> what{};
            std::snprintf(what.data(), what.size(),
                          "line %zu holds a NUL byte: names ended by NUL need --null", line + 1);
            error_line(reports, given.files_from, what.data());
            return exit_usage;
        }
    }
    std::vector<std::size_t> starts;
    if (const std::size_t line = decode_folder_list(list, given.null_separated, starts);
        line != 0) {
        std::array<char, 160> what{};
        std::snprintf(what.data(), what.size(),
                      "line %zu: not text in UTF-8, or in UTF-16 with a byte-order mark", line);
        error_line(reports, given.files_from, what.data());
        return exit_failed;
    }
    for (const std::size_t start : starts) {
        paths.push_back(list.c_str() + start);
    }
    return 0;
}
