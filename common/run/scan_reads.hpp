// Scan input read from open files: the record of scaninfo.dat and the row
// records of a scan file.
#pragma once

#include <span>

#include "file_io.hpp"
#include "scan_input.hpp"

// Reads the whole record; it is there only if all 36 bytes came.
io_result read_scan_info(io_handle file, scan_info& info);
inline bool complete(const io_result& read, const scan_info& info) {
    return read.bytes == info.size();
}

// Reads up to `rows.size()` records in one go: a scan file is small enough to
// be read whole. Records past the bytes read are incomplete.
io_result read_scan_rows(io_handle file, std::span<scan_row> rows);
inline std::size_t complete_rows(const io_result& read) { return read.bytes / sizeof(scan_row); }
