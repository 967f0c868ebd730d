// What the command line tells the user: messages on standard error, a
// status line on a terminal, a summary, a line per converted file with -v,
// and a line per folder in the log.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "convert.hpp"

#ifdef __MINGW32__
#define PRINTF_STYLE gnu_printf  // MinGW's printf family follows C99, as its headers say
#else
#define PRINTF_STYLE printf
#endif
// printf to standard output or error, through the platform's text output
// (the characters a Windows console shows, UTF-8 into a file or a pipe).
[[gnu::format(PRINTF_STYLE, 2, 3)]] void print(std::FILE* stream, const char* format, ...);

// The system's reason in words, the same on every host.
const char* error_text(int error);
// A path as it is, or, when it holds control bytes, quoted as a shell would
// read it back ('a'$'\n''b'; on Windows as PowerShell does, "a`nb"), so that
// one message stays one line.
void write_path(std::FILE* stream, const char* path);

// What a run has done so far, for the status line, the summary and the log.
struct tally {
    long converted = 0;
    long up_to_date = 0;
    std::size_t folders = 0;  // of the run: named, or found so far
    std::size_t folders_done = 0;
    std::size_t folders_failed = 0;
    std::size_t warnings = 0;       // warning lines: a folder that converted can give several
    bool warning_said = false;      // a warning line was printed
    std::size_t warnings_said = 0;  // how many
};

// The status line on a terminal: shown once a run has taken half a second,
// redrawn at most ten times a second, never wider than the terminal, always
// cleared before anything else is written and at the end.
struct status_line {
    bool enabled = false;
    bool ever_shown = false;
    std::size_t shown = 0;  // characters on the screen now
    std::chrono::steady_clock::time_point started, drawn;
};

// What one run of the command line tells and keeps: the program the
// messages are from, its status line, its counts, and its log of folders.
struct reporter {
    const output_format& format;
    status_line progress{};
    tally counts{};
    std::FILE* log_file = nullptr;
    const char* log_path = nullptr;  // for the message when it fails
    bool log_failed = false;
    std::array<char, 2 * path_capacity> log_buffer{};  // a line is written at once
    // The report (--report): JSON lines, each written at once; standard
    // output for "-", which is never made durable nor closed here.
    std::FILE* report_file = nullptr;
    const char* report_path = nullptr;
    bool report_failed = false;
    bool report_to_standard_output = false;
};

// "PROGRAM: WHAT: REASON", of no path.
void program_error(reporter& reports, const char* what, int error);
// "PROGRAM: PATH: " and then the rest of the line.
void error_start(reporter& reports, const char* path);
// "PROGRAM: PATH: WHAT", then ": REASON" where the system gave one, and
// "; OUTPUT not written" where a conversion failed.
void error_line(reporter& reports, const char* path, const char* what, int error = 0,
                const char* output_not_written = nullptr);
// "PROGRAM: " and the words of a usage error, as GNU getopt words them, then
// the hint to --help; the usage error's exit status. `format` takes `text`
// and `more` as "%.*s".
int usage_error(const reporter& reports, const char* format, std::string_view text = {},
                std::string_view more = {});

// The status line on standard error when it is a terminal: from now on,
// shown once the run has taken half a second.
void start_status_line(reporter& reports, bool wanted);
// Redraws it when due, with the counts as they are.
void update_status_line(reporter& reports);
// "converted 1234 files in 56 folders, 78 up to date, 2 folders failed",
// and ", 3 warnings" when there were, or "would convert ..." for a dry run; with `where`, the one
// folder of the run named instead of its count; ", interrupted" for a run
// a signal cut short, of the folders done. Whether the status line was ever shown.
void print_summary(reporter& reports, bool dry_run, const char* where = nullptr,
                   bool interrupted = false);
bool status_line_shown(const reporter& reports);
// After a drop: the scans of the dropped `folder` are in its subfolders,
// and how to convert them all; files were dropped, not their folder.
void print_tree_hint(const reporter& reports, const char* folder);
// "PROGRAM: FOLDER: REASON" for a folder given that cannot be opened; on
// Windows, for a missing one whose name ends in dots or spaces, what Windows
// does with such a name and the folder cmd and Explorer open.
void say_folder_not_opened(reporter& reports, const char* path, int error);
void print_drop_folder_hint();

// A folder being converted, by the paths the user knows it by.
struct shown_folders {
    const char* input;
    const char* output;
    folder_handle input_at = no_folder;  // the input folder, open; or none
    int first_scan = 0;  // where it has no 0.bin: its first scan file, or 0 for none
};
// The -v line of a converted file: "a/0.bin -> a/0.tif: 120 rows".
void print_converted(reporter& reports, const shown_folders& folders, int n, std::uint32_t rows);
// Reports how the conversion of a folder ended; true when it converted every
// scan file up to the first missing one.
bool report(reporter& reports, const shown_folders& folders, const run_outcome& outcome);

// "PROGRAM: FOLDER: warning: WHAT": a folder that converted, with something
// the user should know of.
void warning_line(reporter& reports, const char* folder, const char* what);

// A FOLDER operand that is a file: says so, and names the folder to give.
void say_not_a_folder(reporter& reports, const char* path);
// The output folder (-o) is not there: says so, and how to make it.
void say_output_folder_missing(reporter& reports, const char* path);

// The log of folders: opened for appending, never waited on (a FIFO, a
// socket or a device but the null device is refused as not_regular_file;
// the null device is no log), with which file it is and how many names it
// has; errno, or 0.
int open_log(reporter& reports, const char* path, file_identity& identity, std::uint64_t& links);
// Appends "ok|failed TAB converted TAB up to date TAB folder" to the log, if
// there is one; false when it cannot be written (said once).
// How a folder ended, as its log line starts.
enum class folder_state { ok, warning, failed };
bool log_folder(reporter& reports, folder_state state, long converted, long up_to_date,
                const char* folder);
// Makes the log's lines durable, as its folders' outputs are: false when it
// cannot be written (said once).
bool sync_log(reporter& reports);
// Closes the log, made durable; false when its last lines could not be
// written.
bool close_log(reporter& reports);

// Flushes, checks and closes standard output: a full disk under it is an
// error, not a silent success.
bool close_standard_output(reporter& reports);
