// Outputs, written one way only: looked up before anything is written
// (links followed hop by hop, no input name on the way), put whole into a
// new temporary file beside the file they replace, made durable in a batch
// and renamed over their names. Every failure comes back as the system's
// error number or a reason of platform_types.hpp (0: none); the front ends
// put it into words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "file_io.hpp"
#include "platform_signals.hpp"

// What an output name leads to, looked up before anything is written.
struct output_target {
    enum class kind { none, regular, device };
    kind is = kind::none;
    // The folder and name of the file that is replaced: the output's own,
    // or, for a symbolic link, where its links lead, so the link keeps working.
    // `folder` leads from the folder `at` (held open while the target is used).
    folder_handle at = no_folder;
    path_text folder{};
    name_text name{};
    // Of the file replaced: its size and times for an update, its access
    // for the file that replaces it.
    std::int64_t size = 0;
    file_time modified = 0;
    unsigned permissions = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};
// Looks up a file to write, `path` from the current folder, before anything
// is written: its links
// are followed link by link, and no name on the way, its own included, may
// be one inputs have. EEXIST, or ENOENT when no file has that name yet, with
// `input` the path of that name as the links lead to it; otherwise `input`
// is empty and the result 0 or why the path could not be looked up.
int find_file_to_write(const char* path, path_text& input);
// Looks up the output name `path` of the folder `at` by the same rule: 0, or why it is not written
// (a FIFO or socket, a link to nothing or to a folder: not_regular_file or link_to_nothing). When a
// symbolic link leads to a name that inputs have, returns EEXIST, or ENOENT when no file has that
// name yet, and `input` is the path it leads to.
int find_output(folder_handle at, const char* path, output_target& target, path_text& input);
// The same from the current folder.
inline int find_output(const char* path, output_target& target, path_text& input) {
    return find_output(no_folder, path, target, input);
}

// How an output is put.
struct output_put {
    bool text = false;  // as text (the platform's line ends) or binary
    int tag = 0;        // the number commit_outputs tells it by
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
};
// Puts `content` whole as the output `target`: a device is written as it
// is; any other target gets a new temporary file in its folder, with the
// replaced file's access, which then waits, with others, for commit_outputs.
// Nothing that stands under the name changes before that. A file there that
// the user may not write is refused, as opening it would be.
put_result put_output(const output_target& target, std::span<const unsigned char> content,
                      const output_put& how);

// The outputs that wait to replace their names, of one folder or several:
// at most this many, so that a batch of files costs one flush of each.
inline constexpr std::size_t waiting_outputs_capacity = 256;
// How many outputs wait, the one just put included.
std::size_t outputs_waiting();
// True when the output `target` can join the waiting ones: there is room,
// and it is no device. Otherwise commit them first.
bool can_wait_with_others(const output_target& target);
// Makes every waiting output durable and renames it over its name, each
// folder's renames durable too. `committed` hears each output, by the tag
// put_output was given, once it is on disk under its name, in order. On a
// failure the failed output and those after it are given up (their names
// keep what they held): the error, the tag of the failed one, and from which
// of the waiting outputs, in order, on they were given up (after a failed
// flush, all). A folder's flush that fails after the renames gives up
// nothing: the outputs renamed are under their names, but may not survive
// a power cut, and none is heard as on disk (`in_place`, from the first).
struct commit_failure {
    int error = 0;
    int tag = 0;
    bool renaming = false;  // the rename over its name was refused
    bool in_place = false;  // renamed, but their folder's flush failed
    std::size_t given_up_from = 0;
    // The failed output's temporary file where it could not be removed
    // (another program holds it), in its folder; "" for none.
    name_text left_behind{};
    int left_behind_error = 0;
};
commit_failure commit_outputs(void (*committed)(int tag, void* context), void* context);
// The folder new outputs were made in is done with: the next output holds
// its folder anew, even of the same path (the run has moved on to another
// folder), and outputs waiting in it keep it open until they are committed.
void release_output_folder();

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows Ctrl+C,
// Ctrl+Break and closing the console) remove the temporary outputs before
// the program ends by them, and a file size limit fails a write instead of
// killing the program. With `ask_first`, SIGINT, SIGTERM and SIGHUP (Ctrl+C
// and Ctrl+Break) only ask the run to end (end_asked), which it does between
// files; one that does not get there within a second, or is asked twice,
// ends as without it. A signal ignored as the program starts stays ignored.
void guard_outputs(bool ask_first = false);
// Gives up every waiting output unflushed: its temporary file is removed,
// and what stands under its name stays as it was.
void give_up_waiting_outputs();
