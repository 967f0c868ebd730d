// The file operations of a conversion, over the platform's own calls: whole
// reads and writes, file identities, and outputs that replace a file only
// once complete. Every failure comes back as the system's error number
// (0: none); the front ends put it into words.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using io_handle = int;
inline constexpr io_handle no_file = -1;

// The names of a folder's inputs.
inline constexpr const char* scan_info_name = "scaninfo.dat";
inline constexpr const char* scan_name_format = "%d.bin";

// A folder, a file name and the suffix of a temporary file.
inline constexpr std::size_t path_capacity = 4096;
using path_text = std::array<char, path_capacity>;

// What ends a folder's name in a path: '/' everywhere, and '\\' on Windows too.
bool is_separator(char c);
// What the program puts between a folder and a name it joins.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif
// A drive alone, "C:": a name joined to it is in that drive's current folder.
bool is_drive(const char* folder);

struct io_result {
    std::size_t bytes = 0;  // how many went through
    int error = 0;          // why the rest did not; 0 at the end of a file
};

int open_input(const char* path, io_handle& file);
// Reads until `into` is full, the file ends or a read fails.
io_result read_fully(io_handle file, std::span<unsigned char> into);
// Writes all of `bytes` or stops at the first failure.
io_result write_fully(io_handle file, std::span<const unsigned char> bytes);
// Closes an open file and marks it absent; the close's own error, or 0.
int close_file(io_handle& file);

struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const file_identity&) const = default;
};
bool identity_of(io_handle file, file_identity& identity);
// Why `path` is no folder to work in (ENOTDIR, ENOENT, ...), or 0.
int folder_error(const char* path);

// A modification time in nanoseconds since 1970, at the file system's full
// precision; 0 when it cannot be told.
using file_time = std::int64_t;
file_time modified_time(io_handle file);
// Of the file `path` leads to: errno, or 0.
int modified_time(const char* path, file_time& time);

// A folder held open, so that an update looks up each name in it alone
// rather than the whole path again: two look-ups a scan file.
using folder_handle = int;
inline constexpr folder_handle no_folder = -1;
folder_handle open_folder(const char* path);
void close_folder(folder_handle& folder);
// As modified_time and inspect_output (below), for the name `name` in
// `folder`, which `path` names in full.
int modified_time_at(folder_handle folder, const char* path, const char* name, file_time& time);
// Of the file `path` leads to; an error is 0.
int set_modified_time(const char* path, file_time time);

// What a folder holds for a search of a tree: whether scaninfo.dat is there,
// and its subfolders (never a link to a folder), sorted bytewise. errno, or 0.
int list_folder(const char* path, bool& holds_scan_info, std::vector<std::string>& subfolders);
// Makes a folder and those above it that are missing, as mkdir -p; errno, or 0.
int make_folders(const char* path);
bool identity_of(const char* path, file_identity& identity);

// What an output name leads to before it is written.
struct output_status {
    bool exists = false;
    // A symbolic link, a file of several names, a device, a directory:
    // written through in place, so it may lead to an input.
    bool linked = false;
    bool symbolic = false;  // a symbolic link: the name it leads to is checked too
    bool target_exists = false;
    file_identity target;  // what writing through would change
    // A regular file stands under the name (or where its link leads): an
    // earlier output, which a failed conversion leaves as it is.
    bool earlier_output = false;
    file_time modified = 0;    // of the earlier output
    unsigned permissions = 0;  // kept by a file that replaces it
    std::uint32_t owner = 0;   // and its owner and group
    std::uint32_t group = 0;
};
output_status inspect_output(const char* path);
output_status inspect_output_at(folder_handle folder, const char* path, const char* name);

// True when the symbolic link `path`, followed link by link, leads to a
// name that inputs have (scaninfo.dat or N.bin), whether that file exists
// or not; `target` is then the path it leads to.
bool link_leads_to_input_name(const char* path, path_text& target);

// Calls `each` with the path of every input a folder holds: scaninfo.dat
// and each N.bin, gaps in the numbering included; stops early when it
// returns true, and then returns true itself.
bool any_input_of(const char* folder, bool (*each)(const char* path, void* context), void* context);

// Which of the names NAME_FORMAT % N (N below listed_numbers) a folder holds,
// read once per run: an output name that was not there needs no look-up of
// its own. A name made after the listing is replaced as a new output would
// be, by rename, which never writes through it.
inline constexpr int listed_numbers = 65536;
struct numbered_names {
    bool known = false;  // false: the folder could not be read; any name may be there
    std::bitset<listed_numbers> present;
};
void list_numbered_names(const char* folder, const char* name_format, numbered_names& names);
inline bool may_exist(const numbered_names& names, int n) {
    return !names.known || n < 0 || n >= listed_numbers ||
           names.present[static_cast<std::size_t>(n)];
}
// NAME_FORMAT % N, for a format of "%d" and a fixed ending ("%d.bin"),
// without printf's cost, as a NUL-ended text; false when it does not fit.
bool numbered_name(std::span<char> name, const char* name_format, int n);
// True for scaninfo.dat and every name N.bin: the names inputs have.
bool is_input_name(const char* name);
// The N of `name` if it is exactly NAME_FORMAT % N for an N below listed_numbers.
bool listed_number(const char* name, const char* name_format, int& n);

// An output being written. Its whole content is known before the first
// byte goes out: it goes into a new temporary file beside the output name
// that then replaces it, or, where that would lose what the user set (a
// link, another owner) or no temporary file can be made there, straight
// over the existing file, with the ending signals held meanwhile.
struct output_file {
    io_handle handle = no_file;
    bool replacing = false;  // through a temporary file
    bool created = false;    // in place, into a file this open made
    bool regular = false;    // in place, into a regular file: its length is set
};

// Opens the output named `path` for writing, as text (the platform's line
// ends) or binary; nothing of an earlier output is changed yet. An existing
// output the user may not write is refused.
int open_output(const char* path, bool text, const output_status& status, output_file& out);
// Makes `content` the output's whole content under its name; the first
// error. When that fails, what stood there before stays, unless
// `keep_partial`: then the name keeps what was written of `content`.
int commit_output(output_file& out, const char* path, std::span<const unsigned char> content,
                  bool keep_partial);
// Gives an output up: nothing of it is left, and what stood under its name
// before stays as it was.
void abandon_output(output_file& out);

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove a temporary output
// before the program ends by them, and a file size limit fails a write
// instead of killing the program.
void guard_outputs();

bool is_terminal(std::FILE* stream);
// Writes UTF-8 text to standard output or error: as it is into a file or a
// pipe, and on a Windows console as the characters it means.
void write_text(std::FILE* stream, std::string_view text);
// True when the console window was opened for this program alone (started
// from Explorer, or by a drop onto it), so that it closes as the program
// ends; never when standard input or output is redirected.
bool console_is_ours_alone();
// The same decision from what the system tells: how many processes share
// the console, and whether standard input and output are that console.
bool console_window_is_ours(unsigned console_processes, bool input_is_console,
                            bool output_is_console);
// The command line's arguments as UTF-8, whatever the platform gave main.
void platform_arguments(int& argc, char**& argv);
