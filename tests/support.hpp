// Test helpers: temporary folders, scan files built from rows of samples, and
// running a built program there as a user would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "oracle.hpp"

namespace test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed afterwards.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// `text` with every `key` replaced by `value`.
std::string replace_all(std::string text, const std::string& key, const std::string& value);
struct program;
// `text` with {p} as the program's name and {ext} as its outputs' extension.
std::string expand_names(const std::string& text, const program& p);
// The summary a command-line run ends standard error with when a folder
// failed: "converted 1 file in 2 folders, 0 up to date, 1 folder failed".
std::string summary_line(long converted, long folders, long up_to_date, long failed);

bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const bytes& content);

// Every regular file of a folder with its content; a directory shows as "<dir>",
// a symbolic link as "-> target", a FIFO as "<fifo>", a socket as "<socket>".
std::map<std::string, bytes> folder_contents(const fs::path& dir);

// Checks that the folder holds exactly `expected`; on a mismatch names the
// file, both sizes and the first differing offset rather than dumping bytes.
void expect_folder(const fs::path& dir, const std::map<std::string, bytes>& expected);

// One scan row record as the scanner stores it: 121 big-endian words.
struct scan_record {
    std::uint16_t z_elev = 0;
    std::vector<std::uint16_t> samples = std::vector<std::uint16_t>(119);  // samples 1 to 119
    std::uint16_t unused = 0;
    bytes encode() const;
};

// A record whose sample k is `base + k * step` (mod 65536), with nonzero high bytes.
scan_record patterned_record(std::uint16_t z_elev, unsigned base, unsigned step = 1);

// `count` varied records: z_elev stepping through 0 to 130, patterned samples.
std::vector<scan_record> rows_of(std::size_t count, std::uint16_t first_z_elev = 0);

bytes scan_info_bytes(std::uint16_t scan_length_word, std::size_t size = 36);
bytes encode_rows(const std::vector<scan_record>& rows);

// scaninfo.dat and the scan files 0.bin to `files - 1`, all of `rows` rows
// (scan files N of the records rows_of(rows, N)), in `dir`, made if need be;
// returns what it wrote.
std::map<std::string, bytes> write_inputs(const fs::path& dir, std::uint32_t rows, int files);

// The pixels a record decodes to: sample k (k >= 13) at z_elev + k, low byte only.
std::vector<unsigned char> expected_pixels(const scan_record& record);

// Standard input of a run.
enum class input_kind { text, closed, directory };

struct run_result {
    std::string output;    // everything written to standard output
    int exit_status = -1;  // 1000 + N when ended by signal N
    std::string errors;    // everything written to standard error
};

struct run_options {
    std::vector<std::string> args;  // after the program's name
    std::string input;              // standard input
    input_kind kind = input_kind::text;
    // A file size limit (RLIMIT_FSIZE) makes every file the program writes
    // fail past that many bytes, as a disk that fills up there would; with
    // SIGXFSZ ignored, as a program that handles it would.
    long file_size_limit = -1;
    bool ignore_file_size_signal = true;
    std::string output_path;       // standard output opened here instead of captured
    bool terminal = false;         // standard output a pseudo-terminal, captured
    bool terminal_errors = false;  // standard error a pseudo-terminal, captured as errors
    unsigned short columns = 0;    // how wide the pseudo-terminals say they are
    int user = -1;                 // run with this user and group id
};

// A program started in the background.
struct child {
    pid_t pid = -1;
    int output = -1;  // its standard output, or -1
    int errors = -1;
    std::string captured;  // of standard output so far
    fs::path input_path;
    std::string program;  // norvane or telmora, also when run through another program
};

child spawn(const std::string& program, const fs::path& dir, const run_options& options);
// Reads standard output until `text` appears; false if it did not in time.
bool read_until(child& running, const std::string& text, int timeout_ms = 10000);
// Closes our end of its standard output, as a pipeline stage that quits.
void stop_reading(child& running);
// Reads the rest of both outputs and waits for the end.
run_result finish(child& running);

run_result run_with(const std::string& program, const fs::path& dir, const run_options& options);

// A run of `program` held still for `milliseconds` at its open of the file
// named `name`, as a slow disk or network share holds it: strace delays that
// one system call. The call is found by a first run of the same options in a
// copy of `dir`. Gives the program and options to spawn; false when strace
// cannot trace here (the reason in `why`). With `later` named, its open,
// which comes after `name`'s, is held still as long too.
bool stalled_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                     int milliseconds, std::string& runner, run_options& options, std::string& why,
                     const std::string& later = "");
// A `name` that ends in '*' is any name that begins so (".0.tif.*", the
// temporary file of 0.tif).
// The same, but the run is stopped there (SIGSTOP, and at `later` again)
// until the test sends it SIGCONT; strace's lines go to `trace`, where
// wait_until_held sees each stop.
bool held_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                  const fs::path& trace, std::string& runner, run_options& options,
                  std::string& why, const std::string& later = "");
// Waits until the run traced into `trace` has stopped `times` times in all;
// false if it did not in time.
bool wait_until_held(const fs::path& trace, int times = 1, int timeout_ms = 10000);

// A run sent `signal` as it opens the file named `name` (strace delivers it
// there): a signal at a chosen point of the run.
bool signalled_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                       int signal, std::string& runner, run_options& options, std::string& why);

// Runs `program` in `dir` with `input` on standard input.
run_result run_program(const std::string& program, const fs::path& dir, const std::string& input,
                       input_kind kind = input_kind::text, long file_size_limit = -1);

}  // namespace test
