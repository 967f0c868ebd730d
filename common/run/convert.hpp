// The conversion driver shared by both programs: the run over the numbered
// scan files of one folder. It reports how the run ended as a value; the two
// front ends, the menu and the command line, put that into their own words.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "output_batch.hpp"
#include "output_format.hpp"
#include "run_files.hpp"
#include "scan_input.hpp"

// How a run of one folder ended. Every way but the first scan file that
// cannot be opened is a failure that ends the run.
enum class run_end {
    scan_file_not_opened,  // N.bin: the normal end when it does not exist
    scan_info_not_opened,
    scan_info_short,  // shorter than the record, or unreadable
    scan_info_not_closed,
    output_not_opened,
    output_is_input,  // the output name leads to scaninfo.dat or a scan file
    run_file,         // an input or the file an output replaces is the run's log or list
    row_count_too_large,
    scan_file_short,  // N.bin ends (or cannot be read) inside row j
    z_elev_out_of_bounds,
    write_failed,
    interrupted,  // a signal asked the run to end (end_asked); its outputs still wait
    // Watching: N.bin is not ready yet (still written, or short of rows); the
    // folder ends there for now, with what it converted.
    scan_file_waiting,
};

// The scan files of a folder that hold whole rows past the height its
// scaninfo.dat gives (`given`): the first of them, how many rows it holds,
// and how many there are.
struct rows_beyond {
    std::uint32_t given = 0;
    int first = 0;
    std::uint64_t held = 0;
    int files = 0;
};

struct run_outcome {
    run_end end = run_end::scan_file_not_opened;
    int n = 0;                        // the scan file being converted
    bool started = false;             // its output was opened: its conversion had begun
    std::uint32_t row = 0;            // where a row failed
    bool at_row = false;              // a write failure known at `row`
    std::uint32_t value = 0;          // the z_elev or row count that was refused
    std::string input_path{};         // output_is_input: the input it leads to; run_file: the input
    bool run_file_is_output = false;  // run_file: the output N's target, not `input_path`
    run_files::kind run_file_is = run_files::kind::log;
    bool input_exists = true;  // false: a link to an input's name with no file yet
    bool at_folder = false;    // output_not_opened: no file can be made in `folder`
    std::string folder{};
    bool replace_refused =
        false;      // output_not_opened: the file under its name could not be replaced
    int error = 0;  // the system's reason (or the file layer's), 0 for none
    // write_failed at a batch's flush: how many more outputs of the folder
    // failed with it: given up (none is under its name), or, `in_place`,
    // under their names but not made durable (their folder's flush failed).
    int more_outputs = 0;
    bool in_place = false;
    // The first temporary file of its outputs given up, complete, which
    // could not be removed either (in the output's folder), and why.
    std::string temporary_left{};
    int temporary_error = 0;
    // Every scan file converted, and their outputs wait to be committed with
    // a later folder's: the folder is reported once they are (converted,
    // folder_failed).
    bool waiting = false;
    bool no_rows = false;  // scaninfo.dat gave 0 rows: every image of the folder is empty
    rows_beyond beyond{};  // none where `files` is 0
};

// Where a run reads and writes: the folders, open (no_folder: the current
// one), in which the names of its inputs and outputs are looked up.
struct run_folders {
    folder_handle input_at = no_folder;
    folder_handle output_at = no_folder;
    // A dry run's output folder that does not exist yet: none of its outputs
    // exists either.
    bool no_output_folder = false;
    // A failed conversion leaves what was converted of it where no earlier
    // output stood (the menu's way); otherwise nothing of it is left.
    bool keep_partial_outputs = false;
    // Only scan files whose output is missing or not up to date are
    // converted; the others are skipped.
    bool update_only = false;
    // Nothing is written: each scan file that would be converted is
    // converted in memory, and reported as converted where that succeeds.
    bool dry_run = false;
    // Past the gaps: the numbers of the scan files the folder holds,
    // ascending, each converted in turn whatever is missing between them;
    // then the run goes on from the last as without. Empty: from 0.bin up
    // to the first missing number.
    std::span<const int> present{};
    // The first scan file to look at: watching, the scan files before it are
    // known converted and unchanged since.
    int start = 0;
    // Watching: asked before each scan file is converted, with the rows of
    // scaninfo.dat and the scan file as it is now, whether it is ready; one
    // that is not ends the folder's run for now (scan_file_waiting). Null:
    // every scan file is.
    bool (*ready)(void* context, int n, std::uint32_t rows, const file_look& scan) = nullptr;
    void* ready_context = nullptr;
    // The front end's number for this folder, which the events tell it by.
    unsigned number = 0;
    // The run's own files (its log, its list), never an input or an output
    // of the folder; none where null.
    const run_files* own = nullptr;
    // A folder that converted all its scan files may end with its outputs
    // still waiting, to be committed with a later folder's (commit_batch at
    // the latest); otherwise they are committed as it ends.
    bool wait_after_end = false;
};

// What the front ends hear of a run while it goes on, with their own context.
struct run_events {
    void* context;
    void (*scan_info_opened)(void* context);
    // N.bin's output, of the folder numbered `folder`, is complete and
    // durable under its name.
    void (*converted)(void* context, unsigned folder, int n, std::uint32_t rows);
    void (*skipped)(void* context, int n);  // its output is up to date
    // An earlier folder, whose run ended with outputs waiting, fails after
    // all: they could not be committed.
    void (*folder_failed)(void* context, unsigned folder, const run_outcome& outcome);
    // The waiting outputs were committed or given up: every earlier folder
    // is complete.
    void (*batch_done)(void* context);
};

// Where each file is converted: a whole scan file of the largest image, and
// an output buffer larger than any output (399 rows of text at four bytes a
// pixel need 389 KiB), so that each file is one read and one write. Page-
// aligned like the file pages the kernel copies them from and to, which
// suits its copy loops (a read into a buffer 32 bytes off was 8 % slower).
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t output_buffer_size = std::size_t{512} * 1024;
// The largest output: a text row is a line break and 249 numbers of up to
// three digits, each with a tab.
static_assert(output_buffer_size >= max_row_count * (1 + (row_width - 1) * 4));
struct conversion_space {
    alignas(page_size) std::array<scan_row, max_row_count> scan_rows;
    alignas(page_size) std::array<unsigned char, output_buffer_size> output;
};

// What a run converts in: its batch of outputs waiting to be committed
// together, possibly of several folders, and the space their files are
// converted in. Made by the front end, once for a run, handed to each
// conversion of the run: no file costs an allocation. Outputs are made
// durable, and reported, at least every tenth of a second for someone
// watching the run (`watched`), otherwise every half second.
struct run_batch {
    batch_owner outputs;
    std::unique_ptr<conversion_space> space;
};
run_batch make_run_batch(bool watched);

// One conversion run: scaninfo.dat, then 0.bin, 1.bin, ... until a scan file
// cannot be opened or something fails.
run_outcome convert_folder(const output_format& format, const run_folders& folders,
                           const run_events& events, run_batch& batch);
// Commits the outputs that still wait at a run's end; their folders hear of
// it through `events` (folder_failed, batch_done).
void commit_batch(run_batch& batch, const run_events& events);
