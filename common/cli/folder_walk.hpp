// The walk over the folders of one FOLDER operand: the operand alone, or,
// searching, every folder at or below it, parents before children and names
// in byte order, each found as the walk reaches it. Every folder is opened
// in its parent's open handle and never through a link (on Windows never
// through a link or junction): a folder swapped for a link while the walk
// goes on is not entered, and outputs land only in folders the walk opened.
// What it holds at any time is the chain of open folders down to the
// current one and their lists of subfolders.
#pragma once

#include <string>
#include <vector>

#include "file_io.hpp"

struct walk_start {
    const char* operand = "";  // the folder as the user named it
    bool search = false;       // also every folder below it
    // Where the outputs go: beside the inputs (output_base_path null), or
    // below the open folder `output_base` under `placement` ("": directly),
    // and below that in the same subfolders as the inputs.
    folder_handle output_base = no_folder;
    const char* output_base_path = nullptr;
    const char* placement = "";
    // Outputs beside the inputs ("%d.tif"), whose numbers each folder's
    // listing also gives; null where they are not looked for.
    const char* output_format = nullptr;
    // The same for the temporary files of such outputs a killed run left
    // (is_temporary_name), whose names each folder's listing also gives.
    const char* temporary_format = nullptr;
    // Told of every folder the walk enters, scan folder or not (a watch
    // watches them all for folders that appear below); null: no one.
    void (*entered)(void* context, const folder_handle& folder, const char* path) = nullptr;
    void* entered_context = nullptr;
};

// A folder the walk reached: a scan folder (one holding scaninfo.dat, or
// the operand when not searching), or one that could not be opened or read.
struct walk_found {
    const char* path = "";  // the operand joined with the names below it
    folder_handle input = no_folder;
    int error = 0;  // why it could not be opened or listed, or 0
    bool operand = false;
    // The numbers of its scan files, where the search listed it; else null.
    const std::vector<int>* scan_numbers = nullptr;
    // Those of its outputs, where the search listed them too; else null.
    const std::vector<int>* output_numbers = nullptr;
    // The names of its outputs' temporary files, where the search listed them.
    const std::vector<std::string>* temporaries = nullptr;
};

struct walk_level {
    folder_handle input = no_folder;
    folder_handle output = no_folder;  // opened when first needed
    bool owns_output = false;
    std::size_t path_size = 0;  // of the paths above this level
    std::size_t output_path_size = 0;
    std::vector<std::string> subfolders;
    std::vector<int> scan_numbers;
    std::vector<int> output_numbers;
    std::vector<std::string> temporaries;
    std::size_t next = 0;
    // Of its input and output folders, once open, for -o runs.
    bool input_known = false, output_known = false;
    file_identity input_identity, output_identity;
};

struct folder_walk {
    walk_start start;
    std::string path;         // of the current folder
    std::string output_path;  // of its output folder, whether it exists or not
    std::vector<walk_level> levels;
    bool begun = false;
    bool truncate = false;          // a folder that failed was last: its name goes next
    std::string mixed_scan_folder;  // where walk_output gave outputs_would_mix
    std::size_t path_size = 0, output_path_size = 0;
};

void walk_begin(folder_walk& walk, const walk_start& start);
// The next folder found; false at the end of the walk.
bool walk_next(folder_walk& walk, walk_found& found);
// The output folder of the scan folder found last, opened; with `create`,
// made first where missing, with the folders above it. errno (ENOENT: it
// does not exist), with `where` the output folder that failed; or 0.
// outputs_would_mix where an output folder of the chain is one of its scan
// folders (a bind mount the mount table did not show, or one made during
// the run), named in `mixed_scan_folder`.
int walk_output(folder_walk& walk, bool create, folder_handle& folder, std::string& where);
// Closes every folder the walk holds.
void walk_end(folder_walk& walk);
