// What every platform call speaks in: open files and folders, paths of a
// fixed capacity, times, identities and the reasons of the program's own
// beside the system's error numbers.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

using io_handle = int;
inline constexpr io_handle no_file = -1;

// A folder the program works in, as its host reaches it: on POSIX an open
// descriptor, in which names are looked up alone, so that nothing put in
// the place of the folder is ever reached through it; on Windows its path,
// to which names are joined. The one who opened it closes it
// (close_folder); copies only refer to it. `no_folder` is the current
// folder as the program started.
struct folder_handle {
#ifdef _WIN32
    std::string path;  // "": the current folder
#else
    int descriptor = -1;  // -1: the current folder
#endif
    bool operator==(const folder_handle&) const = default;
};
inline const folder_handle no_folder{};

// A folder, a file name and the suffix of a temporary file.
inline constexpr std::size_t path_capacity = 4096;
using path_text = std::array<char, path_capacity>;
// One name within a folder (255 bytes on Linux, and its NUL).
inline constexpr std::size_t name_capacity = 256;
using name_text = std::array<char, name_capacity>;

// Reasons of the program's own, beside the system's error numbers.
inline constexpr int not_regular_file = -1;   // a FIFO, socket, device or folder
inline constexpr int link_to_nothing = -2;    // a symbolic link that leads to no file
inline constexpr int in_use = -3;             // Windows: another program holds the file
inline constexpr int verbatim_only = -4;      // Windows: a name Explorer and cmd cannot open
inline constexpr int outputs_would_mix = -5;  // an output folder that is a scan folder
inline constexpr int read_only_file = -6;     // Windows: an earlier output marked read-only

struct io_result {
    std::size_t bytes = 0;  // how many went through
    int error = 0;          // why the rest did not; 0 at the end of a file
};

// A time in nanoseconds since 1970, at the file system's full precision.
using file_time = std::int64_t;

// What tells two files or folders apart, however they are named.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    auto operator<=>(const file_identity&) const = default;
};

// A file as one look at it tells: a later look that differs in any of it
// tells that the file changed or was replaced in between.
struct file_look {
    std::int64_t size = 0;
    file_time modified = 0;
    // When its content last changed, as far as can be told: the later of its
    // modification and status-change times (a copy that keeps an old
    // modification time, cp -p or tar, still has a new change time).
    file_time changed = 0;
    file_identity identity{};
    bool operator==(const file_look&) const = default;
};

// What a name is, looked at without following a link in its place.
struct name_status {
    enum class kind { missing, regular, link, folder, device, other };
    kind is = kind::missing;
    // Of a regular file: what an update and a replacement need.
    std::int64_t size = 0;
    file_time modified = 0;
    unsigned permissions = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // Which file it is, where the system tells it (all 0 where not).
    file_identity identity{};
};

// Whether the system takes names that differ in letter case only for the
// same file's: on Windows, where a card's SCANINFO.DAT is scaninfo.dat.
#ifdef _WIN32
inline constexpr bool names_ignore_case = true;
#else
inline constexpr bool names_ignore_case = false;
#endif

// The line end of the texts the program writes into files of its own (the
// log): "\r\n" on Windows, as every other text there has.
#ifdef _WIN32
inline constexpr const char* text_line_end = "\r\n";
#else
inline constexpr const char* text_line_end = "\n";
#endif
