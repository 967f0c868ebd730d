/*
 * Fills the caller's buffers through read_fully, leaving completeness checks to callers.
 */
#include "scan_reads.hpp"

io_result read_scan_info(io_handle file, scan_info& info) { return read_fully(file, info); }

io_result read_scan_rows(io_handle file, std::span<scan_row> rows) {
    // The length is in bytes, not rows.
    return read_fully(file, {reinterpret_cast<unsigned char*>(rows.data()), rows.size_bytes()});
}
