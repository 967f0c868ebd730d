/*
 * Turns the words of argv into the fields of `options`, and prints the help text. read_options
 * walks argv once: Windows words and short clusters are split there, long options go through
 * take_long_option and the table, and both forms meet in take_option, which sets the field for a
 * letter. Folders are moved to the front of argv during the same walk, and their number is left in
 * `folder_count`. Rules between options are checked after the walk, when every word has been seen.
 * An error is printed by usage_error, and its status is handed up unchanged, which ends the
 * reading.
 */
#include "options.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "reporting.hpp"

namespace {

// A row links the name typed after "--" to the letter take_option switches on, so a long option
// and its short form end in the same case.
struct long_option {
    std::string_view name;
    // When true, take_long_option hands take_option a value that is not null; the cases that parse
    // or store `value` depend on this.
    bool takes_value;
    char short_name;  // the short option it stands for, or a letter of its own
};
// Letters such as 'F', 'S' or 'V' serve only inside the program: short_options does not list them,
// so "-F" is refused while "--files-from" works. Each row needs its case in take_option.
constexpr long_option long_options[] = {
    {"output-dir", true, 'o'},   {"recursive", false, 'r'}, {"update", false, 'u'},
    {"dry-run", false, 'n'},     {"files-from", true, 'F'}, {"null", false, '0'},
    {"shard", true, 'S'},        {"log", true, 'L'},        {"verbose", false, 'v'},
    {"no-progress", false, 'P'}, {"help", false, 'h'},      {"version", false, 'V'},
    {"past-gaps", false, 'G'},   {"watch", false, 'w'},     {"settle", true, 'T'},
    {"poll", true, 'Q'},         {"idle", true, 'I'},       {"jobs", true, 'j'},
    {"report", true, 'R'}};
// The short options, and those of them that take a value.
constexpr std::string_view short_options = "ornuvhwj";
// Each letter here must also be in short_options, and its row above must say that it takes a
// value; otherwise "-o" and "--output-dir" would disagree about the next word.
constexpr std::string_view short_options_with_value = "oj";

// The long option that `name` names in full or as an unambiguous beginning;
// null when none does, or several (then `ambiguous`).
const long_option* find_long_option(std::string_view name, bool& ambiguous) {
    // Holds the latest name that begins with `name`. "rec" matches only "recursive" and is taken;
    // "re" matches "recursive" and then "report", so the second match sets `ambiguous` and the
    // result is null.
    const long_option* found = nullptr;
    ambiguous = false;
    // Every name starts with the empty string, so without this test "--=x" would be reported as
    // ambiguous, with the whole table as its possibilities.
    if (name.empty()) {
        return nullptr;  // "--=x" names no option
    }
    for (const long_option& option : long_options) {
        // A full name wins at once, even if an earlier row has matched as a longer name with the
        // same beginning.
        if (option.name == name) {
            ambiguous = false;
            return &option;
        }
        if (option.name.starts_with(name)) {
            // Once a match is held, `found` stays non-null, so a third match keeps this true.
            ambiguous = found != nullptr;
            found = &option;
        }
    }
    return ambiguous ? nullptr : found;
}

// "option '--v' is ambiguous; possibilities: '--verbose' '--version'"
int ambiguous_option(const reporter& reports, std::string_view argument) {
    // For "--v=1", '=' is at 3 and the body is the 1 character "v". Without '=', npos - 2 is still
    // far longer than any argument, and substr stops at the end.
    const std::string_view body = argument.substr(2, argument.find('=') - 2);
    // Only names that share their first letter can meet here. "recursive" and "report" need 25
    // characters with their quotes and dashes, well within the array.
    std::array<char, 192> possibilities{};
    std::size_t used = 0;
    for (const long_option& option : long_options) {
        if (option.name.starts_with(body)) {
            const int size =
                std::snprintf(possibilities.data() + used, possibilities.size() - used, " '--%.*s'",
                              static_cast<int>(option.name.size()), option.name.data());
            // snprintf returns the length the text needs, even when it had to cut it, so `used` is
            // right only while all the possibilities fit the array.
            used += static_cast<std::size_t>(size);
        }
    }
    return usage_error(reports, "option '%.*s' is ambiguous; possibilities:%.*s", argument,
                       std::string_view(possibilities.data(), used));
}

// The option a word of Windows' own form names: exactly /r, /u, /v, /n, /o
// or /? in any letter case, as Windows users type them; 0 for any other word,
// which is a path (Git Bash passes "/scans" as it is).
char windows_option(const char* argument) {
#ifdef _WIN32
    constexpr std::string_view letters = "runvo?";
    // Letter for letter in the order of `letters`, so that a position found here gives the
    // lower-case letter there: 'U' is at 1, which gives 'u'.
    constexpr std::string_view capitals = "RUNVO?";
    // The tests run from left to right, so a lone "/" stops at its NUL and argument[2] is not read
    // past the end. "/out" has a third character and stays a path.
    if (argument[0] == '/' && argument[1] != '\0' && argument[2] == '\0') {
        if (const auto at = letters.find(argument[1]); at != std::string_view::npos) {
            return letters[at];
        }
        if (const auto at = capitals.find(argument[1]); at != std::string_view::npos) {
            return letters[at];
        }
    }
#else
    (void)argument;
#endif
    return '\0';
}

// "K/N" with 1 <= K <= N, as split -n K/N counts its parts.
bool read_shard(std::string_view text, options& given) {
    // from_chars skips no spaces and accepts no sign for an unsigned type, and it reports an
    // overflow as an error. Comparing `end` refuses trailing text, as in "2x".
    const auto number = [](std::string_view digits, unsigned long& value) {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
    };
    // Splits at the first slash: "2/4" gives shard 2 of 4, while "1/2/3" fails because "2/3" is
    // not all digits. The numbers go straight into `given`, so after a refusal its shard fields
    // may be changed.
    const std::size_t slash = text.find('/');
    return slash != std::string_view::npos && number(text.substr(0, slash), given.shard) &&
           number(text.substr(slash + 1), given.shards) && given.shard >= 1 &&
           given.shard <= given.shards;
}

// "2", "0.5": seconds, up to a day, as milliseconds (at least 1 where not 0).
bool read_seconds(std::string_view text, long& milliseconds) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The range is tested as a negated "inside", because from_chars also reads "nan", for which
    // every comparison is false; written as "below 0 or above 86400" it would pass.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !(seconds >= 0 && seconds <= 86400)) {
        return false;
    }
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 becomes 2.1 and then 2.
    // The largest value, 86400000, fits a 32-bit long.
    milliseconds = static_cast<long>(seconds * 1000 + 0.5);
    // A tiny time such as 0.0001 rounds to 0, which for `poll_ms` and `idle_ms` means "not set";
    // it is raised to 1 so that it still counts as a time.
    milliseconds = seconds > 0 && milliseconds == 0 ? 1 : milliseconds;
    return true;
}

// A count of workers: 0 to max_jobs, digits only.
bool read_jobs(std::string_view text, options& given) {
    // Read as unsigned long and compared with max_jobs before it is narrowed, so a huge number is
    // refused instead of wrapping to a small one. `given.jobs` changes only on success.
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        value > max_jobs) {
        return false;
    }
    given.jobs = static_cast<unsigned>(value);
    return true;
}

// Takes the option `letter`, with its value where it has one; 0, or the
// usage error's status.
int take_option(const reporter& reports, char letter, const char* value, options& given) {
    // Only the times, the shard and the jobs can fail; other letters return 0. Text values are
    // kept as pointers into argv's strings, which must outlive `given`. An option given twice
    // keeps its last value.
    switch (letter) {
        case 'o':
            given.output_folder = value;
            break;
        case 'r':
            given.recursive = true;
            break;
        case 'u':
            given.update = true;
            break;
        case 'n':
            given.dry_run = true;
            break;
        case 'F':
            given.files_from = value;
            break;
        case 'G':
            given.past_gaps = true;
            break;
        case 'w':
            given.watch = true;
            break;
        case 'T':
        case 'Q':
        case 'I': {
            // The three times share one parser and one message; the letter only picks the field
            // that is written.
            long& into = letter == 'T'   ? given.settle_ms
                         : letter == 'Q' ? given.poll_ms
                                         : given.idle_ms;
            if (!read_seconds(value, into)) {
                return usage_error(
                    reports, "invalid time '%.*s': expected SECONDS, such as 2 or 0.5", value);
            }
            break;
        }
        case '0':
            given.null_separated = true;
            break;
        case 'S':
            if (!read_shard(value, given)) {
                return usage_error(reports, "invalid shard '%.*s': expected K/N, 1 <= K <= N",
                                   value);
            }
            break;
        case 'j':
            if (!read_jobs(value, given)) {
                return usage_error(reports, "invalid number of jobs '%.*s': expected 0 to %.*s",
                                   value, max_jobs_text);
            }
            break;
        case 'L':
            given.log_file = value;
            break;
        case 'R':
            given.report_file = value;
            break;
        case 'v':
            given.verbose = true;
            break;
        case 'P':
            given.progress = false;
            break;
        case 'h':
            given.help = true;
            break;
        // Reached by 'V'. A letter added to the table without a case of its own would land here
        // too and ask for the version.
        default:
            given.version = true;
            break;
    }
    return 0;
}

// "--name", "--name=value" or "--name value", at argv[i].
int take_long_option(const reporter& reports, int argc, char** argv, int& i, options& given) {
    const char* argument = argv[i];
    const std::string_view text = argument;
    // The first '=' ends the name, so "--log=a=b" gives the value "a=b".
    const std::size_t equals = text.find('=');
    const std::string_view body =
        text.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    bool ambiguous = false;
    const long_option* found = find_long_option(body, ambiguous);
    if (found == nullptr) {
        return ambiguous ? ambiguous_option(reports, text)
                         : usage_error(reports, "unrecognized option '%.*s'", text);
    }
    const char* value = nullptr;
    if (equals != std::string_view::npos) {
        if (!found->takes_value) {
            return usage_error(reports, "option '--%.*s' doesn't allow an argument", found->name);
        }
        // May be empty: "--log=" passes "" and does not take the next word.
        value = argument + equals + 1;
    } else if (found->takes_value) {
        if (i + 1 >= argc) {
            return usage_error(reports, "option '--%.*s' requires an argument", found->name);
        }
        // `i` is the caller's own index, so moving it keeps read_options from reading the value
        // again as a folder or an option. The word is taken whatever it looks like, even "--" or
        // "-r".
        value = argv[++i];
    }
    return take_option(reports, found->short_name, value, given);
}

}  // namespace

// Expects `given` with its defaults, above all a `folder_count` of 0. Reading goes on after --help
// or --version, so a later mistake is still refused.
int read_options(const reporter& reports, int argc, char** argv, options& given) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (const char letter = options_ended ? '\0' : windows_option(argument); letter != '\0') {
            // The only Windows word with a value, which is always the next word. The others cannot
            // fail in take_option, so their status is not looked at.
            if (letter == 'o') {
                if (i + 1 >= argc) {
                    return usage_error(reports, "option requires an argument -- '%.*s'", "o");
                }
                given.output_folder = argv[++i];
            } else {
                take_option(reports, letter == '?' ? 'h' : letter, nullptr, given);
            }
            continue;
        }
        // Also takes "-" and an empty word as folders and, once options have ended, everything, a
        // second "--" included.
        if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            // Folders are written no further than the word being read, so no unread word is lost.
            // With "prog a -r b", argv ends as prog, a, b, b and the count is 2; words after the
            // counted folders are leftovers.
            argv[1 + given.folder_count++] = argv[i];
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (argument[1] == '-') {
            if (const int status = take_long_option(reports, argc, argv, i, given); status != 0) {
                return status;
            }
            continue;
        }
        // A cluster of short options, as -vo DIR or -oDIR.
        for (const char* at = argument + 1; *at != '\0'; ++at) {
            // Checked before take_option, which would otherwise accept the letters that belong to
            // long options alone.
            if (short_options.find(*at) == std::string_view::npos) {
                return usage_error(reports, "invalid option -- '%.*s'", std::string_view(at, 1));
            }
            if (short_options_with_value.find(*at) == std::string_view::npos) {
                take_option(reports, *at, nullptr, given);
                continue;
            }
            const char* value = nullptr;
            // The rest of the word is the value, whatever it holds: "-voDIR" sets verbose and then
            // DIR, and "-j4v" is refused, since "4v" is no number. Only when the letter ends the
            // word is the next one taken.
            if (at[1] != '\0') {
                value = at + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return usage_error(reports, "option requires an argument -- '%.*s'",
                                   std::string_view(at, 1));
            }
            if (const int status = take_option(reports, *at, value, given); status != 0) {
                return status;
            }
            // What followed the letter was its value, so it must not be read as more options.
            break;
        }
    }
    // Checked after the loop because options may come in any order, and either of the two may be
    // the last word.
    if (given.watch && given.dry_run) {
        return usage_error(reports,
                           "a dry run cannot watch: '--dry-run' and '--watch' exclude each other");
    }
    if (given.dry_run && given.log_file != nullptr) {
        // A dry run changes nothing, and its lines would read as done.
        return usage_error(reports,
                           "a dry run keeps no log: '--dry-run' and '--log' exclude each other");
    }
    if (given.report_file != nullptr && std::strcmp(given.report_file, "-") == 0 &&
        (given.verbose || given.dry_run)) {
        // Both would be lines of standard output, mixed.
        return usage_error(reports, "%.*s prints its lines on standard output: use '--report=FILE'",
                           std::string_view(given.dry_run ? "'--dry-run'" : "'--verbose'"));
    }
    return 0;
}

// print() formats into a fixed array and cuts what does not fit, so the whole help must stay below
// 3 * path_capacity bytes. The arguments after the text must follow the order of its conversions.
void print_help(const output_format& format) {
    // Where the manual is, paths as the user types them,
// and the words of the host's own tools.
#ifdef _WIN32
    constexpr const char* manual = ".txt";
    // Both branches must define the same names, since the one text below uses them all.
    constexpr const char* archive = "D:\\scans";
    constexpr const char* output = "C:\\out";
    constexpr const char* card = "E:\\";
    constexpr const char* null_writer = "";
    constexpr const char* status_place = "in a console window";
    constexpr const char* nightly = "a scheduled task";
    constexpr const char* host_note =
        "\n"
        "/r, /u, /v, /n, /o DIR and /? are -r, -u, -v, -n, -o DIR and --help. A list\n"
        "may be UTF-8 or UTF-16 (as Notepad or PowerShell saves it), its lines in\n"
        "quotes. Ctrl+C stops a run; every output is then whole or as it was.\n";
#else
    constexpr const char* manual = "(1)";
    constexpr const char* archive = "/data/scans";
    constexpr const char* output = "/srv/out";
    constexpr const char* card = "/media/card";
    constexpr const char* null_writer = " (find -print0)";
    constexpr const char* status_place = "on a terminal";
    constexpr const char* nightly = "a nightly job";
    constexpr const char* host_note = "";
#endif
    const auto name = format.name;
    const auto kind = format.output_kind;
    // A string_view need not end in NUL, so the name is printed with "%.*s", whose length must be
    // an int.
    const int n = static_cast<int>(name.size());
    print(stdout,
          "Usage: %.*s [OPTION]... FOLDER...\n"
          "Convert the scan files 0.bin, 1.bin, ... of each FOLDER into %.*s, ...\n"
          "up to the first missing scan file, using the image height in scaninfo.dat.\n"
          "Without arguments, %.*s shows its menu and works in the current folder.\n"
          "\n"
          "  -o, --output-dir=DIR  write the outputs into DIR instead; with several\n"
          "                          FOLDERs, below DIR under each FOLDER's name\n"
          "  -r, --recursive       convert every folder at or below each FOLDER that\n"
          "                          holds scaninfo.dat; with -o, into DIR's same subfolders\n"
          "  -u, --update          convert only scan files whose output is missing,\n"
          "                          incomplete, or older than the scan file or\n"
          "                          scaninfo.dat (their modification or change)\n"
          "  -n, --dry-run         convert nothing; print what would be converted, and\n"
          "                          warn of outputs whose scan file is gone\n"
          "      --past-gaps       convert every scan file present, past missing numbers\n"
          "                          (each gap warned), not only up to the first gap\n"
          "  -w, --watch           after converting as -u does, keep watching and convert\n"
          "                          each scan file once complete and no longer written\n"
          "      --settle=SECONDS  where no close can be seen, a scan file unchanged this\n"
          "                          long is complete (2)\n"
          "      --poll=SECONDS    look every SECONDS instead of waiting for notices\n"
          "      --idle=SECONDS    end the watch after SECONDS with no scan file arriving\n"
          "      --files-from=FILE  also convert the FOLDERs listed in FILE, one a line\n"
          "                          ('-': standard input)\n"
          "      --null            names in FILE end with a NUL byte%s\n"
          "      --shard=K/N       convert only part K of N: N runs with the same FOLDERs\n"
          "                          share the folders between them\n"
          "  -j, --jobs=N          convert N folders at once (0, the default: one for\n"
          "                          each processor the program may run on)\n"
          "      --report=FILE     append a JSON line per run, folder and scan file to\n"
          "                          FILE (- for standard output)\n"
          "      --log=FILE        append a line per folder to FILE: ok or failed, files\n"
          "                          converted, files up to date, the folder\n"
          "  -v, --verbose         print a line for every converted file, and a summary\n"
          "      --no-progress     no status line %s\n"
          "  -h, --help            show this help and exit\n"
          "      --version         show the version and exit\n"
          "\n"
          "Exit status: 0 if every FOLDER was converted, 1 if any FOLDER failed\n"
          "(the others are still converted), 2 for a usage error.\n"
          "%s"
          "\n"
          "Archives: '%.*s -r -u %s' converts what is new or changed in a whole\n"
          "tree, as %s; '%.*s -r -o %s %s' mirrors a tree\n"
          "on read-only media.\n"
          "\n"
          "See %.*s%s.\n",
          n, name.data(), static_cast<int>(kind.size()), kind.data(), n, name.data(), null_writer,
          status_place, host_note, n, name.data(), archive, nightly, n, name.data(), output, card,
          n, name.data(), manual);
}
