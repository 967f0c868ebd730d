// Outputs, looked up before anything is written: links followed hop by
// hop, no input name on the way. Every failure comes back as the system's
// error number or a reason of platform_types.hpp (0: none); the front ends
// put it into words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "file_io.hpp"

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
    file_identity identity{};  // of the file replaced, where the system tells it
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
int find_output(const folder_handle& at, const char* path, output_target& target, path_text& input);
// The same from the current folder.
inline int find_output(const char* path, output_target& target, path_text& input) {
    return find_output(no_folder, path, target, input);
}
