// A folder of a command line run as it is reported.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "reporting.hpp"

struct watched_folder;  // watching's own

// A scan file told of, for the report: its output converted, or up to date.
struct scan_told {
    int n = 0;
    bool converted = false;
    std::uint32_t rows = 0;
};

// The paths the user knows it by, and what it did. One whose outputs still
// wait is reported once they are durable, in the order the folders were
// found.
struct folder_report {
    unsigned number = 0;
    std::string input, output;  // as shown_folders
    std::string logged;         // its path in the log
    long converted = 0;
    long up_to_date = 0;
    std::optional<run_outcome> failure;  // its waiting outputs could not be committed
    bool no_rows = false;                // scaninfo.dat gave 0 rows
    rows_beyond beyond{};                // scan files with rows past the height
    // The first scan file missing, where later ones exist: the first of
    // them, and how many there are.
    int missing = 0;
    int after_missing = 0;
    long not_converted = 0;
    std::vector<int> not_converted_numbers{};  // for the report, ascending
    std::vector<scan_told> scans{};            // for the report, in the order told
    bool later_outputs = false;                // outputs of the scan files after it stand
    // Past the gaps: the numbers missing before scan files it converted, as
    // ranges.
    std::vector<std::pair<int, int>> gaps{};
    watched_folder* watched = nullptr;  // watching: its state, which knows the gaps said
    // In a dry run, its outputs without a scan file, by number.
    std::vector<int> gone{};
    bool output_elsewhere = false;  // in an output tree of -o: named by their paths there
    // Temporary files a killed run left where its outputs go: how many, the
    // oldest, and in a dry run all their names, sorted.
    long leftovers = 0;
    std::string oldest_leftover{};
    file_time oldest_leftover_time = 0;
    std::vector<std::string> leftover_names{};
    std::vector<std::string> leftovers_all{};  // for the report: every one, sorted

    shown_folders shown() const { return {input.c_str(), output.c_str()}; }
};
