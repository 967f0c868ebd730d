// The report of a run (--report): JSON Lines, one object a line, written
// whole and made durable with the batch it reports on, as the log's lines
// are, so that after a kill or a crash at most its last line is cut. The
// objects and their fields are docs/report.schema.json's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "reporting.hpp"

struct folder_report;

// `text` as a JSON string, quotes included. Bytes that are no UTF-8 are each
// written as the lone surrogate \uDCXX (XX the byte), as Python's
// "surrogateescape" reads them back, so that any path round-trips.
void append_json_string(std::string& out, std::string_view text);

// Opens the report for appending ("-": standard output), through the same
// opening as the log; errno, or 0.
int open_report(reporter& reports, const char* path, file_identity& identity, std::uint64_t& links);

// Whether there is a report to write.
bool reporting_run(const reporter& reports);

// The run's first object: what was run, on what, how.
struct report_run_facts {
    std::string_view program, version, mode;
    std::vector<const char*> arguments;  // the command line after the program, as given
    std::vector<const char*> operands;   // the FOLDERs of the command line, as given
    const char* files_from = nullptr;
    unsigned long shard = 1, shards = 1;
    unsigned jobs = 1;
};
void report_run(reporter& reports, const report_run_facts& facts);

// Why a folder failed: a word that stays, the scan file it concerns (or -1)
// and the reason in words.
struct report_failure {
    const char* kind = nullptr;
    int n = -1;
    std::string reason;
};
report_failure failure_of(const output_format& format, const run_outcome& outcome);

// A folder ended: its scan files (converted, up to date, failed, not
// converted after a gap) and then the folder itself. `folder` may be null
// for one that was never converted (`given` is its path then).
void report_folder(reporter& reports, folder_state state, const char* given,
                   const folder_report* folder, const std::vector<std::string>& warnings,
                   const report_failure* failure);

// The last object: the run's counts, or that a signal cut it short.
void report_end(reporter& reports, bool interrupted, int signal = 0);

// Makes the lines written durable, as the log's; false when the report
// cannot be written (said once).
bool sync_report(reporter& reports);
bool close_report(reporter& reports);
