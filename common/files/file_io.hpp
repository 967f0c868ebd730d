// The file operations of a conversion, over the platform's own calls: whole
// reads and writes, and outputs written one way only: whole into a new
// temporary file beside the file they replace, made durable, and renamed
// over its name. Every failure comes back as the system's error number, or
// one of the reasons below (0: none); the front ends put it into words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using io_handle = int;
inline constexpr io_handle no_file = -1;

// A folder held open: on POSIX its descriptor, in which names are looked up
// alone, so that nothing put in the place of the folder is ever reached
// through it; on Windows folders are reached by their paths and a handle
// stands for nothing of its own. Where a folder is expected, no_folder is
// the current folder as the program started.
using folder_handle = int;
inline constexpr folder_handle no_folder = -1;

// The names of a folder's inputs.
inline constexpr const char* scan_info_name = "scaninfo.dat";
inline constexpr const char* scan_name_format = "%d.bin";

// A folder, a file name and the suffix of a temporary file.
inline constexpr std::size_t path_capacity = 4096;
using path_text = std::array<char, path_capacity>;
// One name within a folder (255 bytes on Linux, and its NUL).
inline constexpr std::size_t name_capacity = 256;
using name_text = std::array<char, name_capacity>;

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
// "folder/name", or "name" for the current folder ""; false when it is too long.
bool join_path(path_text& path, const char* folder, const char* name);
// The same, of any length: for what is shown (messages, -v lines, the log).
std::string joined_path(std::string_view folder, std::string_view name);

// Reasons of the file layer's own, beside the system's error numbers.
inline constexpr int not_regular_file = -1;   // a FIFO, socket, device or folder
inline constexpr int link_to_nothing = -2;    // a symbolic link that leads to no file
inline constexpr int in_use = -3;             // Windows: another program holds the file
inline constexpr int verbatim_only = -4;      // Windows: a name Explorer and cmd cannot open
inline constexpr int outputs_would_mix = -5;  // an output folder that is a scan folder

struct io_result {
    std::size_t bytes = 0;  // how many went through
    int error = 0;          // why the rest did not; 0 at the end of a file
};

// A time in nanoseconds since 1970, at the file system's full precision.
using file_time = std::int64_t;
// Opens the file `path` of the folder `at` for reading; a FIFO (which would
// wait for a writer), a socket or a device is refused as not_regular_file.
// A folder opens, and its read fails. Its size and when its content last
// changed (changed_time), where asked, from the same look at the file that
// tells it is regular.
int open_input(folder_handle at, const char* path, io_handle& file, std::int64_t* size = nullptr,
               file_time* changed = nullptr);
// Reads until `into` is full, the file ends or a read fails.
io_result read_fully(io_handle file, std::span<unsigned char> into);
// Writes all of `bytes` or stops at the first failure.
io_result write_fully(io_handle file, std::span<const unsigned char> bytes);
// Closes an open file and marks it absent; the close's own error, or 0.
int close_file(io_handle& file);

// When a file's content last changed, as far as can be told: the later of
// its modification time and its status-change time (a copy that keeps an
// old modification time, cp -p or tar, still has a new change time).
file_time changed_time(io_handle file);
// The same of the file `path` of the folder `at` leads to, with its size
// where asked: errno, or 0.
int changed_time(folder_handle at, const char* path, file_time& time, std::int64_t* size = nullptr);
// The modification time alone, of an open file.
file_time modified_time(io_handle file);

// Opens the folder `name` of the folder `parent`, which is `path` on Windows:
// to list it (`listing`), or only to work in it. A symbolic link (on
// Windows a link or junction) in its place is followed only when
// `follow_link`, else refused as ELOOP. errno, or 0.
int open_folder_at(folder_handle parent, const char* name, const char* path, bool follow_link,
                   bool listing, folder_handle& folder);
void close_folder(folder_handle& folder);
// What a folder holds for a search of a tree: whether scaninfo.dat is there,
// its subfolders (never a link to a folder), sorted bytewise, and the
// numbers of its scan files, in no order; with `output_format` ("%d.tif"),
// also the numbers of the files named as outputs, in no order. errno, or 0.
int list_folder(folder_handle folder, const char* path, bool& holds_scan_info,
                std::vector<std::string>& subfolders, std::vector<int>& scan_numbers,
                const char* output_format = nullptr, std::vector<int>* output_numbers = nullptr);
// Whether the system takes names that differ in letter case only for the
// same file's: on Windows, where a card's SCANINFO.DAT is scaninfo.dat.
#ifdef _WIN32
inline constexpr bool names_ignore_case = true;
#else
inline constexpr bool names_ignore_case = false;
#endif
// Whether `name` is scaninfo.dat, in any letter case where `any_case`.
bool is_scan_info_name(std::string_view name, bool any_case);
// N of a file's name as `name_format` ("%d.bin") makes it from N, as the run
// names its files (decimal, no leading zero; the ending in any case where
// names ignore case).
bool file_number(std::string_view name, const char* name_format, bool any_case, int& n);
// Whether the folder holds `name` in other letter case only ("SCANINFO.DAT"
// for "scaninfo.dat"), as `found`; never where names ignore case.
bool name_in_other_case(folder_handle folder, const char* name, name_text& found);
// Makes the folder `name` in `parent` (`path` on Windows); one that is
// there already is no error. errno, or 0.
int make_folder_at(folder_handle parent, const char* name, const char* path);
// Whether names can be looked up in `folder` (`path`), as outputs are made
// there: errno, or 0.
int may_work_in(folder_handle folder, const char* path);
// The path that names the folder `folder` (`path`) to the file operations:
// "" on POSIX, where names are looked up in its handle; its path on Windows.
const char* path_in(folder_handle folder, const char* path);
// What tells two folders apart, however they are named.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    auto operator<=>(const file_identity&) const = default;
};
// The identity of the open folder `folder` (`path` on Windows). errno, or 0.
int folder_identity(folder_handle folder, const char* path, file_identity& identity);
// The folder `path` names (links followed) and, with `ancestors`, every
// folder above it up to the root, in that order. errno, or 0.
int folder_lineage(const char* path, bool ancestors, std::vector<file_identity>& lineage);
// The other paths of the folders that the folder `path` is, or holds
// through a mount, where those are bind mounts of a folder of another
// mount (as the system's mount table tells): where the folder is reached
// from its own file system's root, so that its lineage shows the folders
// above it there. Added to `paths`; nothing where the system tells no mounts.
void bound_folders(const char* path, std::vector<std::string>& paths);
// The folder `path` names as the system knows it, however it is spelt:
// absolute, every link followed, no "." or "..". errno, or 0.
int real_folder_path(const char* path, std::string& real);
// How many characters a line on the terminal `stream` shows; 0 when unknown.
int terminal_width(std::FILE* stream);

// NAME_FORMAT % N, for a format of "%d" and a fixed ending ("%d.bin"),
// without printf's cost, as a NUL-ended text; false when it does not fit.
bool numbered_name(std::span<char> name, const char* name_format, int n);
// True for scaninfo.dat and every name N.bin, N any decimal number, in any
// letter case: the names inputs have, or are found by where names ignore case.
bool is_input_name(const char* name);
// On Windows, a name that the usual path rules would change or read as a
// device, which only the \\?\ form reaches and which Explorer and cmd
// cannot open: one that ends in a dot or a space ("x.", "sp "), or a
// device's name (aux, con, nul, prn, com1 to com9, lpt1 to lpt9, with or
// without an extension). Cards and other systems make such folders.
// Elsewhere none.
bool is_verbatim_only_name(std::string_view name);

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
// flush, all).
struct commit_failure {
    int error = 0;
    int tag = 0;
    bool renaming = false;  // the rename over its name was refused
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
// The signal that asked the run to end, or 0.
int end_asked();
// Gives up every waiting output unflushed: its temporary file is removed,
// and what stands under its name stays as it was.
void give_up_waiting_outputs();
// Ends the program as `signal` ends it (on Windows with status 130).
[[noreturn]] void end_by_signal(int signal);

// Opens the file `path` as a C stream in `mode` ("rb" to read, "ab" to
// append), on Windows through the wide calls so that any name works: null,
// with errno set, on failure.
std::FILE* open_stream(const char* path, const char* mode);
// Standard input read as the bytes it holds (on Windows not as text).
void binary_input(std::FILE* stream);
// The line end of the texts the program writes into files of its own (the
// log): "\r\n" on Windows, as every other text there has.
#ifdef _WIN32
inline constexpr const char* text_line_end = "\r\n";
#else
inline constexpr const char* text_line_end = "\n";
#endif

bool is_terminal(std::FILE* stream);
// Takes the terminal's cursor to the start of its line and erases the line
// to its end, `shown` characters of which this program wrote; whatever the
// terminal's width is now (one narrowed since may have wrapped them).
void erase_terminal_line(std::FILE* stream, std::size_t shown);
// Writes UTF-8 text to standard output or error: as it is into a file or a
// pipe, and on a Windows console as the characters it means.
void write_text(std::FILE* stream, std::string_view text);
// True when the console window was opened for this program alone (started
// from Explorer, or by a drop onto it) and is shown, so that it closes as
// the program ends; never when standard input or output is redirected, and
// never in a console that has no window (a scheduled task) or none at all.
bool console_is_ours_alone();
// The same decision from what the system tells.
struct console_facts {
    unsigned processes;      // how many processes share the console
    bool input_is_console;   // standard input is that console
    bool output_is_console;  // standard output is that console
    bool shown;              // it has a window, not started hidden
};
bool console_window_is_ours(const console_facts& facts);
// True where the program was started without the standard stream (on
// Windows, DETACHED_PROCESS or a service): nothing to write to, and no
// error. A stream that is there and fails is one.
bool stream_is_absent(std::FILE* stream);
// The command line's arguments as UTF-8, whatever the platform gave main.
void platform_arguments(int& argc, char**& argv);
