#include "names.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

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

namespace {

// ASCII only: the letters of the names the run makes.
// ASCII only: the letters of the names the run makes.
char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b, bool any_case) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [any_case](char x, char y) {
               return any_case ? lower_case(x) == lower_case(y) : x == y;
           });
}

}  // namespace

bool file_number(std::string_view name, const char* name_format, bool any_case, int& n) {
    const std::string_view ending = name_format + 2;  // after "%d"
    if (name.size() <= ending.size() || name.size() > ending.size() + 10) {
        return false;
    }
    const std::string_view digits = name.substr(0, name.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i) {
        const char c = name[digits.size() + i];
        if ((any_case ? lower_case(c) : c) != ending[i]) {
            return false;
        }
    }
    if (digits.size() > 1 && digits[0] == '0') {
        return false;  // "01.bin" is no name of the run's: it opens "1.bin"
    }
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 2147483647) {
        return false;
    }
    n = static_cast<int>(value);
    return true;
}

bool is_scan_info_name(std::string_view name, bool any_case) {
    return same_name(name, scan_info_name, any_case);
}

bool is_input_name(const char* name) {
    // In any letter case, on every host: a FAT card or a share finds
    // SCANINFO.DAT or 1.BIN under the input's own name.
    const char* digit = name;
    while (*digit >= '0' && *digit <= '9') {
        ++digit;
    }
    return is_scan_info_name(name, true) || (digit != name && same_name(digit, ".bin", true));
}
