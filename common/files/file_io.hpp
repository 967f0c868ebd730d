// Whole reads and writes over the platform's calls, and what a folder
// holds for a search of a tree. The host's own calls on files, folders and
// the console are the platform layer's headers, included here.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "names.hpp"
#include "platform_calls.hpp"
#include "platform_console.hpp"
#include "platform_files.hpp"
#include "platform_folders.hpp"
#include "platform_paths.hpp"
#include "platform_types.hpp"

// Reads until `into` is full, the file ends or a read fails.
io_result read_fully(io_handle file, std::span<unsigned char> into);
// Reads from `offset` of the file until `into` is full, the file ends or a
// read fails, leaving the file's position as it was.
io_result read_fully_at(io_handle file, std::span<unsigned char> into, std::int64_t offset);
// Writes all of `bytes` or stops at the first failure.
io_result write_fully(io_handle file, std::span<const unsigned char> bytes);

// What a folder holds for a search of a tree: whether scaninfo.dat is there,
// its subfolders (never a link to a folder), sorted bytewise, and the
// numbers of its scan files, in no order; with `output_format` ("%d.tif"),
// also the numbers of the files named as outputs, in no order; with
// `temporary_format`, the names of the temporary files of such outputs
// (is_temporary_name), in no order. errno, or 0.
int list_folder(const folder_handle& folder, bool& holds_scan_info,
                std::vector<std::string>& subfolders, std::vector<int>& scan_numbers,
                const char* output_format = nullptr, std::vector<int>* output_numbers = nullptr,
                const char* temporary_format = nullptr,
                std::vector<std::string>* temporaries = nullptr);

// The table of platform calls the layer uses from now on: `native_calls`
// unless a test says.
void use_platform_calls(const platform_calls& calls);
