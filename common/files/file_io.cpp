/*
 * Repeats the platform's partial reads and writes until a whole span is moved, and sorts a
 * folder's entries into the lists a tree search needs. read_fully and write_fully go through the
 * table that calls points to, so use_platform_calls redirects them from their next call on. The
 * results carry the byte count beside the error, so a read that comes back short with error 0 met
 * the end of the file. list_folder lends its caller's own containers to add_entry, which files one
 * name at a time.
 */
#include "file_io.hpp"

#include <algorithm>
#include <cerrno>

#include "output_batch.hpp"
#include "pending_outputs.hpp"

namespace {

const platform_calls* calls = &native_calls;

}  // namespace

// Keeps the address, not a copy, so the table must outlive its use here.
void use_platform_calls(const platform_calls& table) { calls = &table; }

const platform_calls& platform() { return *calls; }

io_result read_fully(io_handle file, std::span<unsigned char> into) {
    io_result result;
    // An interrupted call (EINTR) matches no branch and is retried from the same place: 4 bytes,
    // an interruption, then 6 fill a span of 10 with error 0. An empty span makes no call.
    while (result.bytes < into.size()) {
        const long got =
            platform().read_some(file, into.data() + result.bytes, into.size() - result.bytes);
        if (got > 0) {
            result.bytes += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;  // the end of the file
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

io_result read_fully_at(io_handle file, std::span<unsigned char> into, std::int64_t offset) {
    io_result result;
    while (result.bytes < into.size()) {
        const long got = read_at(file, into.data() + result.bytes, into.size() - result.bytes,
                                 offset + static_cast<std::int64_t>(result.bytes));
        if (got > 0) {
            result.bytes += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

io_result write_fully(io_handle file, std::span<const unsigned char> bytes) {
    io_result result;
    while (result.bytes < bytes.size()) {
        const long put =
            platform().write_some(file, bytes.data() + result.bytes, bytes.size() - result.bytes);
        if (put > 0) {
            result.bytes += static_cast<std::size_t>(put);
        } else if (put == 0) {
            result.error = ENOSPC;  // nothing taken, and no reason given
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

namespace {

// What a listing gathers of the names it is told.
struct folder_listing {
    bool& holds_scan_info;
    std::vector<std::string>& subfolders;
    std::vector<int>& scan_numbers;
    const char* output_format;
    std::vector<int>* output_numbers;
    const char* temporary_format;
    std::vector<std::string>* temporaries;
};

void add_entry(void* context, std::string_view name, bool is_folder) {
    folder_listing& listing = *static_cast<folder_listing*>(context);
    // Not part of the chain below, so a folder with this name sets the flag and is listed as a
    // subfolder too.
    if (is_scan_info_name(name, names_ignore_case)) {
        listing.holds_scan_info = true;
    }
    if (is_folder) {
        listing.subfolders.emplace_back(name);
    } else if (int n = 0; file_number(name, scan_name_format, names_ignore_case, n)) {
        // The scan format is tried before the output format, so a name that fits both counts only
        // as a scan file.
        listing.scan_numbers.push_back(n);
    } else if (listing.output_format != nullptr &&
               file_number(name, listing.output_format, names_ignore_case, n)) {
        // Only the format was tested for null: a caller that passes output_format must pass
        // output_numbers as well. With "%d.tif", "12.tif" adds 12 and "012.tif" nothing.
        listing.output_numbers->push_back(n);
    } else if (listing.temporary_format != nullptr && name.starts_with('.') &&
               is_temporary_name(name, listing.temporary_format)) {
        listing.temporaries->emplace_back(name);
    }
}

}  // namespace

int list_folder(const folder_handle& folder, bool& holds_scan_info,
                std::vector<std::string>& subfolders, std::vector<int>& scan_numbers,
                const char* output_format, std::vector<int>* output_numbers,
                const char* temporary_format, std::vector<std::string>* temporaries) {
    holds_scan_info = false;
    subfolders.clear();
    scan_numbers.clear();
    if (output_numbers != nullptr) {
        output_numbers->clear();
    }
    if (temporaries != nullptr) {
        temporaries->clear();
    }
    folder_listing listing{holds_scan_info, subfolders,       scan_numbers, output_format,
                           output_numbers,  temporary_format, temporaries};
    const int error = list_entries(folder, add_entry, &listing);
    // As bytes: char_traits<char> compares unsigned.
    std::sort(subfolders.begin(), subfolders.end());
    // After an error the lists still hold, sorted, what was gathered before it.
    return error;
}
