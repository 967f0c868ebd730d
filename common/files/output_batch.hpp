// Outputs written one way only: each put whole into a new temporary file
// beside the file it replaces, where it waits in a batch; the batch then
// makes them durable and renames them over their names. A batch is the
// owner of its outputs: it decides when they are committed (when it is
// full, when its oldest has waited long enough, when the open-files limit
// is met) and reports each output's fate to whoever put it. A run may hold
// several batches at once; a signal that ends the program removes the
// temporary files of every live one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "outputs.hpp"
#include "platform_signals.hpp"

// At most this many outputs wait in a batch, so that they cost one flush of
// each folder.
inline constexpr std::size_t waiting_outputs_capacity = 256;

// How an output is put.
struct output_put {
    bool text = false;  // as text (the platform's line ends) or binary
    // The content is what was converted before the conversion failed.
    bool cut = false;
    // A cut output, or one whose content did not all go out, is kept as far
    // as it went (and waits like a whole one), dated `cut_dated` when not 0
    // so that an update converts it again; otherwise it is given up and the
    // name keeps what it held. A cut that is not kept is not written: the
    // output is made and given up at once, to learn whether it could be made.
    bool keep_cut = false;
    file_time cut_dated = 0;
};
struct put_result {
    int error = 0;           // errno or a reason of the file layer's, 0 for none
    bool at_folder = false;  // no file can be made in the target's folder
    bool made = false;       // the file was made: an error is its content's
    // Not put: the commit it waited for failed an output of its own folder's run.
    bool held_back = false;
};

// What the one who puts an output tells of it, and hears back with its fate.
struct output_facts {
    unsigned folder = 0;  // the putter's number of the folder it is in: one run of a folder
    int n = 0;            // N of N.bin
    std::uint32_t rows = 0;
    // Set by the batch: a cut output that is kept, on disk but no converted file.
    bool cut = false;
    // Its scan file as it was read, and where it is: N.bin of the folder
    // `scan_folder` (read at the put only; none: the scan file is not looked
    // at again). Just before the output is made durable and renamed, the
    // scan file is looked at again: where it changed since, the output is
    // dated before that change, so that an update converts it again.
    file_look scan{};
    const folder_handle* scan_folder = nullptr;
};
// What became of an output at its batch's commit.
enum class output_fate {
    durable,      // complete, on disk under its name
    not_written,  // given up: its name holds what it held
    not_durable,  // under its name, but its folder's flush failed
};
struct output_report {
    const output_facts& facts;
    output_fate fate = output_fate::durable;
    int error = 0;          // why it is not written or not durable
    bool renaming = false;  // not_written: the rename over its name was refused
    bool failed = false;    // the output that failed; the others were given up with it
    // not_written: its temporary file, complete, which could not be removed
    // either (another program holds it), in the output's folder, and why.
    const char* temporary_left = nullptr;
    int temporary_error = 0;
};
// Who hears the reports, in the order the outputs were put, and then that
// the commit is done.
struct commit_listener {
    void* context = nullptr;
    void (*heard)(void* context, const output_report& report) = nullptr;
    void (*done)(void* context) = nullptr;
};

struct output_batch;  // the files layer's own
struct batch_deleter {
    // Gives up what still waits (its temporary files removed, every name as
    // it was) and closes the batch's folders.
    void operator()(output_batch* batch) const;
};
using batch_owner = std::unique_ptr<output_batch, batch_deleter>;
// A new batch, live from now on: its outputs commit at the latest once the
// first of them has waited half a second, or a tenth of one when someone
// watches each line (`watched`).
batch_owner make_output_batch(bool watched);

// Puts `content` whole as the output `target`: a device is written as it
// is; any other target gets a new temporary file in its folder, with the
// replaced file's access, which then waits in `batch`. Nothing that stands
// under the name changes before its commit. A file there that the user may
// not write is refused, as opening it would be. Where the output cannot
// wait with the others (the batch is full, it is a device, the open-files
// limit is met), they are committed first, and `listener` hears of them;
// where that fails an output of the same folder's run, this one is held back.
put_result put_output(output_batch& batch, const output_target& target,
                      std::span<const unsigned char> content, const output_put& how,
                      const output_facts& facts, const commit_listener& listener);
// Whether `target` could be put, told without creating anything: a file
// under its name that the user may not write, or a folder no file can be
// made in (`at_folder`): access checks and read-only mounts, as a dry run
// tells them.
put_result may_put(const output_target& target);
// How many outputs wait.
std::size_t outputs_waiting(const output_batch& batch);
// Whether the oldest waiting output has waited as long as it may.
bool commit_due(const output_batch& batch);
// Makes every waiting output durable and renames it over its name, each
// folder's renames durable too; `listener` hears every output's fate, in
// order. A failure gives up the failed output and those after it; a
// folder's flush that fails after the renames leaves them in place, but
// not durable.
void commit_outputs(output_batch& batch, const commit_listener& listener);

// Whether `name` is one of the temporary files outputs named by
// `output_format` ("%d.tif") are written into: ".N.tif.XXXXXXXXXX.tmp".
bool is_temporary_name(std::string_view name, const char* output_format);

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows Ctrl+C,
// Ctrl+Break and closing the console) remove the temporary outputs of every
// live batch before the program ends by them, and a file size limit fails a
// write instead of killing the program. With `ask_first`, SIGINT, SIGTERM
// and SIGHUP (Ctrl+C and Ctrl+Break) only ask the run to end (end_asked),
// which it does between files; one that does not get there within a
// second, or is asked twice, ends as without it. A signal ignored as the
// program starts stays ignored.
void guard_outputs(bool ask_first = false);
