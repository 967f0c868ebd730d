// The command line's options, read as GNU getopt_long reads them, and its
// help text.
#pragma once

#include <string_view>

#include "convert.hpp"

struct reporter;

// The most workers a run may have (-j), as the files layer counts live batches.
inline constexpr unsigned long max_jobs = 1024;
inline constexpr std::string_view max_jobs_text = "1024";

struct options {
    const char* output_folder = nullptr;
    const char* files_from = nullptr;  // "-": standard input
    const char* log_file = nullptr;
    const char* report_file = nullptr;  // "-": standard output
    bool null_separated = false;        // the list's names end with NUL, not a newline
    bool recursive = false;
    bool update = false;
    bool dry_run = false;
    bool past_gaps = false;  // convert every scan file present, past missing numbers
    // Watching: after the folders are converted as -u converts them, each
    // scan file is converted once complete and no longer written. Times in
    // milliseconds: how long a file must stay unchanged where no close can
    // be seen, the period of a poll (forced where `poll_ms` > 0), and how
    // long without a scan file arriving ends the watch (0: never).
    bool watch = false;
    long settle_ms = 2000;
    long poll_ms = 0;
    long idle_ms = 0;
    bool verbose = false;
    bool progress = true;
    bool help = false;
    bool version = false;
    unsigned long shard = 1;  // this run converts shard `shard` of `shards`
    unsigned long shards = 1;
    unsigned jobs = 0;     // workers: 0 for one per processor the program may run on
    int folder_count = 0;  // gathered at the front of argv, after its name
};

// Reads the options, which may stand anywhere before "--", and gathers the
// folders at the front of argv in their order; 0, or the usage error's exit
// status (the error said).
int read_options(const reporter& reports, int argc, char** argv, options& given);

void print_help(const output_format& format);
