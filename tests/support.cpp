/*
 * Builds scan files, compares folders and runs the programs under controlled conditions for the
 * tests. Records are encoded to their stored bytes once, and both the input files and the expected
 * pixels come from that encoding. A run starts with spawn, which returns a child holding the
 * process id and the reading ends. read_until and stop_reading may then act on that child, and
 * finish must come last to collect the texts, reap the process and close the descriptors. The
 * functions ending in _at_open do not perform the final run: they rewrite the runner and options
 * so that a later spawn goes through strace.
 */
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "oracle.hpp"
#include "programs.hpp"

namespace test {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "scan-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the string must be modifiable and
    // holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// The overload with an error code keeps the destructor from throwing when something in the folder
// cannot be removed.
temp_dir::~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// {p} is replaced first, so a {ext} inside the program's name would be filled in too.
std::string expand_names(const std::string& text, const program& p) {
    return replace_all(replace_all(text, "{p}", p.name), "{ext}", p.extension);
}

// A count of 1 alone takes the singular. For 1, 2, 0, 0 the line reads: converted 1 file in 2
// folders, 0 up to date, 0 folders failed.
std::string summary_line(long converted, long folders, long up_to_date, long failed) {
    const auto counted = [](long count, const char* what) {
        return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    return "converted " + counted(converted, "file") + " in " + counted(folders, "folder") + ", " +
           std::to_string(up_to_date) + " up to date, " + counted(failed, "folder") + " failed\n";
}

// The search goes on behind the inserted value, so a value that contains the key is not replaced
// again without end. The key must not be empty, as an empty key is found at every position and the
// loop would not stop.
std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
bytes read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const bytes& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Looks at one level, without going into subfolders. Special entries get a marker in place of
// their content, so that a test can expect them by name and kind.
std::map<std::string, bytes> folder_contents(const fs::path& dir) {
    std::map<std::string, bytes> contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Links are checked first because the later checks follow them: a link to a folder would
        // otherwise be listed as a folder, and a link to a file as its content.
        if (entry.is_symlink()) {
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            contents[name] = "<dir>";
        } else if (entry.is_fifo()) {
            contents[name] = "<fifo>";  // read, it would wait for a writer
        } else if (entry.is_socket()) {
            contents[name] = "<socket>";
        } else {
            contents[name] = read_file(entry.path());
        }
    }
    return contents;
}

// Names are compared first, in the sorted order both maps share, so that missing and extra files
// show up in one message. Contents follow for the files that exist.
void expect_folder(const fs::path& dir, const std::map<std::string, bytes>& expected) {
    const auto actual = folder_contents(dir);
    std::string names_actual, names_expected;
    for (const auto& [name, content] : actual) names_actual += name + " ";
    for (const auto& [name, content] : expected) names_expected += name + " ";
    EXPECT_EQ(names_actual, names_expected) << "files in the folder";
    for (const auto& [name, content] : expected) {
        const auto found = actual.find(name);
        // A missing file has already been reported through the list of names.
        if (found == actual.end()) continue;
        const bytes& got = found->second;
        if (got == content) continue;
        std::size_t at = 0;
        while (at < got.size() && at < content.size() && got[at] == content[at]) ++at;
        // Sizes and the first differing offset are printed instead of the content, which is
        // binary. If one content is the beginning of the other, the offset is the length of the
        // shorter one. The failure is not fatal, so the remaining files are still compared.
        ADD_FAILURE() << name << ": " << got.size() << " bytes, expected " << content.size()
                      << ", first difference at offset " << at;
    }
}

namespace {
// High byte first: 0x1234 is appended as 12 34.
void append_be16(bytes& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
}  // namespace

// The order is z_elev, the samples, then the unused word. With 119 samples that makes 2 + 238 + 2
// = 242 bytes.
bytes scan_record::encode() const {
    bytes out;
    append_be16(out, z_elev);
    for (std::uint16_t sample : samples) {
        append_be16(out, sample);
    }
    append_be16(out, unused);
    return out;
}

// Sample k is 0x5A00 + base + k * step, cut to 16 bits. With base 200 and step 3, sample 119 is
// 0x5A00 + 557 = 0x5C2D, so the low bytes run through a wrap. The high bytes and the unused word
// are not zero, so a decoder that lets them reach a pixel gives a visible difference.
scan_record patterned_record(std::uint16_t z_elev, unsigned base, unsigned step) {
    scan_record record;
    record.z_elev = z_elev;
    for (unsigned k = 1; k <= 119; ++k) {
        record.samples[k - 1] = static_cast<std::uint16_t>((0x5A00u + base + k * step) & 0xFFFFu);
    }
    record.unused = 0xBEEF;
    return record;
}

std::vector<scan_record> rows_of(std::size_t count, std::uint16_t first_z_elev) {
    std::vector<scan_record> rows;
    for (std::size_t y = 0; y < count; ++y) {
        // The remainder keeps z_elev within 0 to 130, the accepted range. As 37 and 131 share no
        // factor, 131 rows pass before a value repeats: starting from 0, the rows have 0, 37, 74,
        // 111, 17 and so on.
        const auto z_elev = static_cast<std::uint16_t>((first_z_elev + y * 37) % 131);
        rows.push_back(patterned_record(z_elev, static_cast<unsigned>(y * 11),
                                        static_cast<unsigned>(1 + y % 5)));
    }
    return rows;
}

// The length word sits at offsets 4 and 5, high byte first, and the rest is filler. A size below 6
// has no room for the whole word and gives filler alone, for tests of truncated files.
bytes scan_info_bytes(std::uint16_t scan_length_word, std::size_t size) {
    bytes info(size, '\x77');
    if (size >= 6) {
        info[4] = static_cast<char>(scan_length_word >> 8);
        info[5] = static_cast<char>(scan_length_word & 0xFF);
    }
    return info;
}

// Rows follow each other without a header or separator, so with records of 242 bytes row y starts
// at y * 242.
bytes encode_rows(const std::vector<scan_record>& rows) {
    bytes out;
    for (const scan_record& row : rows) {
        out += row.encode();
    }
    return out;
}

// The info file stores tens of rows, so rows should be a multiple of 10: 25 would be stored as 2,
// which announces 20. Each .bin file starts from its own z_elev, so that files swapped by mistake
// differ. The returned map has the form expect_folder takes, for checking later that the inputs
// are unchanged.
std::map<std::string, bytes> write_inputs(const fs::path& dir, std::uint32_t rows, int files) {
    std::map<std::string, bytes> inputs{
        {"scaninfo.dat", scan_info_bytes(static_cast<std::uint16_t>(rows / 10))}};
    for (int n = 0; n < files; ++n) {
        inputs[std::to_string(n) + ".bin"] =
            encode_rows(rows_of(rows, static_cast<std::uint16_t>(n)));
    }
    fs::create_directories(dir);
    for (const auto& [name, content] : inputs) {
        write_file(dir / name, content);
    }
    return inputs;
}

// Works from the stored bytes through pixels_of_record rather than decode_scan_row, so the
// expectation does not depend on the decoder being tested.
std::vector<unsigned char> expected_pixels(const scan_record& record) {
    const bytes stored = record.encode();
    return pixels_of_record(reinterpret_cast<const unsigned char*>(stored.data()));
}

namespace {

// Copies of the programs that another user can run: the build tree may lie
// in a folder only we can enter (a home of mode 0700, /root).
class reachable_programs {
  public:
    ~reachable_programs() {
        std::error_code ignored;
        // The folder is empty if no copy was ever asked for, and then there is nothing to remove.
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    // The shared folder is made at the first request, and each program path is copied once; later
    // requests get the known copy.
    std::string copy_of(const std::string& program) {
        if (folder_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "scan-programs-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            folder_ = pattern;
            // mkdtemp makes the folder for its owner alone. Others need read and execute
            // permission on it to reach the programs inside.
            fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        }
        if (const auto known = copies_.find(program); known != copies_.end()) {
            return known->second;
        }
        // Each copy gets a numbered subfolder, so it keeps its file name, and two programs of the
        // same name from different places do not collide.
        const fs::path copy =
            folder_ / std::to_string(copies_.size()) / fs::path(program).filename();
        fs::create_directory(copy.parent_path());
        // Permissions are set explicitly because those of a new folder are cut by the umask.
        fs::permissions(copy.parent_path(), fs::status(folder_).permissions());
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::status(folder_).permissions());
        return copies_[program] = copy.string();
    }

  private:
    fs::path folder_;
    // From the original program path to the path of its copy.
    std::map<std::string, std::string> copies_;
};

}  // namespace

// Starts the program in dir and returns without waiting for it. The caller owns the returned child
// and has to pass it to finish, or the process stays unreaped and its descriptors open.
child spawn(const std::string& program_path, const fs::path& dir, const run_options& options) {
    // Static, so that the copies are shared by all runs and removed when the test process exits.
    static reachable_programs reachable;
    const std::string program = options.user >= 0 ? reachable.copy_of(program_path) : program_path;
    child started;
    // Under a runner such as strace the program under test is one of the arguments, so they are
    // searched too. The name of the started file itself takes precedence, being checked last.
    for (const std::string& word : options.args) {
        const std::string name = fs::path(word).filename().string();
        if (name == "norvane" || name == "telmora") started.program = name;
    }
    const std::string name = fs::path(program_path).filename().string();
    if (name == "norvane" || name == "telmora") started.program = name;
    if (options.kind == input_kind::text) {
        // The input lies beside dir, not in it, so it does not show up in the folder the program
        // works on or in comparisons of it. finish removes it.
        started.input_path = dir.parent_path() / (dir.filename().string() + ".stdin");
        write_file(started.input_path, options.input);
    }
    int output_pipe[2] = {-1, -1};  // a pipe, not a file: no file size limit applies to it
    int error_pipe[2] = {-1, -1};
    int terminal = -1;
    std::string terminal_name;
    if (options.terminal) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test runner.
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        // The name is copied into a string at once, since ptsname may reuse its buffer on the next
        // call, which happens below when standard error is a terminal too.
        terminal_name = ptsname(terminal);
    } else if (pipe(output_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::string error_terminal_name;
    if (options.terminal_errors) {
        // The master side takes the place of the pipe's reading end, so the parent reads both
        // kinds alike. The writing end stays -1 until the child opens the terminal by name.
        error_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (error_pipe[0] < 0 || grantpt(error_pipe[0]) != 0 || unlockpt(error_pipe[0]) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        error_terminal_name = ptsname(error_pipe[0]);
    } else if (pipe(error_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.columns > 0) {
        const winsize size{.ws_row = 24, .ws_col = options.columns, .ws_xpixel = 0, .ws_ypixel = 0};
        // The size is set before the fork, so the program finds it from its first moment. Streams
        // that are not terminals appear as -1 and are skipped.
        for (const int master : {terminal, options.terminal_errors ? error_pipe[0] : -1}) {
            if (master >= 0 && ioctl(master, TIOCSWINSZ, &size) != 0) {
                throw std::runtime_error("cannot size the pseudo-terminal");
            }
        }
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), options.args.begin(), options.args.end());
    // The pointers refer to the characters in words, which must not change until execv has used
    // them.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    started.pid = fork();
    if (started.pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (started.pid == 0) {
        int out = output_pipe[1];
        if (options.terminal) {
            // In a new session without a controlling terminal, the first terminal opened becomes
            // the controlling one, as for a program started by a user.
            setsid();
            out = open(terminal_name.c_str(), O_RDWR);
        } else if (!options.output_path.empty()) {
            // The file must exist already, as it is opened without O_CREAT. A relative path counts
            // from the runner's folder, because chdir comes later.
            out = open(options.output_path.c_str(), O_WRONLY);
        }
        if (options.terminal_errors) {
            // A session leader cannot call setsid again, so this is left out when the output
            // terminal has done it.
            if (!options.terminal) setsid();
            error_pipe[1] = open(error_terminal_name.c_str(), O_RDWR);
        }
        if (chdir(dir.c_str()) != 0 || out < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            error_pipe[1] < 0 || dup2(error_pipe[1], STDERR_FILENO) < 0) {
            // _exit skips the static destructors and stdio buffers inherited from the runner. A
            // plain exit here would delete the shared program copies while the parent still needs
            // them. Status 126 means that the setup failed.
            _exit(126);
        }
        // Only the parent holds the reading ends, so a reader that quits is seen.
        for (const int parent_end : {output_pipe[0], error_pipe[0], terminal}) {
            if (parent_end >= 0) close(parent_end);
        }
        if (options.kind == input_kind::closed) {
            close(STDIN_FILENO);
        } else {
            // This comes after chdir, so "." is the folder of the run. For the same reason dir
            // must be absolute when there is input text, or input_path would not be found from
            // here.
            const char* source =
                options.kind == input_kind::directory ? "." : started.input_path.c_str();
            const int in = open(source, O_RDONLY);
            if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
                _exit(126);
            }
            close(in);
        }
        if (options.file_size_limit >= 0) {
            if (options.ignore_file_size_signal) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
            }
            // Soft and hard limit are equal, so a program without privileges cannot raise it
            // again.
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Switching to another user needs a runner with root's rights; otherwise the child
        // ends with 126.
        if (options.user >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.user)) != 0 ||
             setuid(static_cast<uid_t>(options.user)) != 0)) {
            _exit(126);
        }
        // The program starts with standard input, output and error alone, as
        // from a shell, whatever the test runner holds open (a file of `time
        // -o`, a CI agent's own descriptors): a test of the open-files limit
        // counts on it.
        close_range(3, ~0U, 0);
        execv(program.c_str(), argv.data());
        // Reached when execv fails; 127 is what a shell reports for a command it cannot find.
        _exit(127);
    }
    if (options.terminal) {
        started.output = terminal;
    } else {
        // The parent must give up its copy of the writing end. While any copy is open, the reading
        // end does not report end of file, and finish would wait forever.
        close(output_pipe[1]);
        started.output = output_pipe[0];
    }
    if (!options.terminal_errors) {
        close(error_pipe[1]);
    }
    started.errors = error_pipe[0];
    return started;
}

namespace {
// Appends what `fd` has now; false at its end (or, for a terminal, its hang-up).
bool drain_into(int fd, std::string& text) {
    // One read of at most 4096 bytes, so callers poll and call again. An interrupted read counts
    // as not ended. Other errors count as the end, such as the EIO that Linux gives once the other
    // side of a terminal is closed.
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && errno == EINTR;
}
}  // namespace

namespace {
// With PROGRAM_MESSAGES_DIR set, each run's console text goes into a file of
// its own there, for the check that every message is in the manual:
// "PROGRAM\nSTDOUT_SIZE\nSTDERR_SIZE\n" and the two texts.
void record_messages(const child& running, const run_result& result) {
    const char* dir = std::getenv("PROGRAM_MESSAGES_DIR");
    if (dir == nullptr || running.program.empty()) return;
    static int runs = 0;
    fs::create_directories(dir);
    // The runner's process id and a running number name the file, so test processes writing to the
    // same folder at once do not overwrite each other.
    std::ofstream record(fs::path(dir) / (std::to_string(getpid()) + "-" + std::to_string(++runs)),
                         std::ios::binary);
    // The sizes in front let a reader split the two texts, which may themselves contain line
    // breaks.
    record << running.program << '\n'
           << result.output.size() << '\n'
           << result.errors.size() << '\n'
           << result.output << result.errors;
}
}  // namespace

// Waits until the text has appeared in standard output; what is read stays in captured for finish.
// Each turn counts as 10 ms even when output was ready at once, so a timeout of 100 allows ten
// turns. Standard error is not read here: a program that fills that pipe stands still until
// finish.
bool read_until(child& running, const std::string& text, int timeout_ms) {
    for (int waited = 0; running.output >= 0 && waited < timeout_ms; waited += 10) {
        if (running.captured.find(text) != std::string::npos) {
            return true;
        }
        pollfd ready{running.output, POLLIN, 0};
        if (poll(&ready, 1, 10) > 0 && !drain_into(running.output, running.captured)) {
            close(running.output);
            running.output = -1;
        }
    }
    // The last turn may have read the text, or the output may have ended with it, so one more look
    // is needed.
    return running.captured.find(text) != std::string::npos;
}

// Closes the reading end early, as when the reader of a pipe quits; the program's next write to
// the pipe then fails or raises SIGPIPE. The -1 tells read_until and finish to leave the stream
// alone.
void stop_reading(child& running) {
    if (running.output >= 0) {
        close(running.output);
        running.output = -1;
    }
}

// Reads both streams together until they end. Reading one to its end first could hang, with the
// program blocked on the other, full pipe.
run_result finish(child& running) {
    run_result result;
    result.output = std::move(running.captured);
    // poll skips negative descriptors, so a stream closed earlier or ended in the loop drops out
    // by its -1.
    pollfd ends[2] = {{running.output, POLLIN, 0}, {running.errors, POLLIN, 0}};
    std::string* texts[2] = {&result.output, &result.errors};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: at a hang-up without data the read is
            // what detects the end.
            if (ends[i].fd >= 0 && ends[i].revents != 0 && !drain_into(ends[i].fd, *texts[i])) {
                ends[i].fd = -1;  // closed once it has ended
            }
        }
    }
    int status = 0;
    waitpid(running.pid, &status, 0);
    // Not before: a program that closes a terminal it writes to and goes on
    // (a summary on standard error) would be hung up on, as no user's
    // terminal does.
    for (const int end : {running.output, running.errors}) {
        if (end >= 0) close(end);
    }
    running.output = running.errors = -1;
    // A death by signal is kept apart from exit codes, which end at 255: signal 9 gives 1009.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    if (!running.input_path.empty()) {
        fs::remove(running.input_path);
    }
    record_messages(running, result);
    return result;
}

run_result run_with(const std::string& program, const fs::path& dir, const run_options& options) {
    child running = spawn(program, dir, options);
    return finish(running);
}

namespace {

// A run traced by strace, doing `inject` at the opens of `name` and `later`.
bool traced_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                    const std::string& inject, const fs::path& trace, std::string& runner,
                    run_options& options, std::string& why, const std::string& later) {
    // Works in two passes. A counting run finds which openat call, by number, opens the wanted
    // file; then the options are rewritten to inject at that number. This relies on the real run
    // making its opens in the same order. False with a reason in why means that the options are
    // unchanged.
    runner = "/usr/bin/strace";
    // Finding strace is not enough, as a system may forbid tracing, so it is tried on a trivial
    // command.
    if (!fs::exists(runner) || std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        why = "strace cannot trace here";
        return false;
    }
    // Counted in a copy: the program changes the folder it converts.
    temp_dir scratch;
    const fs::path copy = scratch / "copy";
    fs::copy(dir, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path log = scratch / "log";
    run_options counting = options;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // strace's own arguments and the program go in front, and the original arguments follow as the
    // program's. detect_leaks=0 comes after any existing ASAN_OPTIONS, so the runner's other
    // settings are kept and this one wins.
    counting.args.insert(
        counting.args.begin(),
        {"-D", "-f", "-o", log.string(), "-E",
         "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
         "-e", "trace=openat", program});
    counting.terminal = counting.terminal_errors = false;
    run_with(runner, copy, counting);
    std::ifstream lines(log);
    // A name ending in '*' stands for every name it begins (a temporary file's).
    const auto opens = [](const std::string& line, const std::string& file) {
        // The slash or quote in front and the closing quote make the match exact: 1.bin does not
        // match a line that opens 11.bin.
        if (file.ends_with('*')) {
            const std::string start = file.substr(0, file.size() - 1);
            return line.find("/" + start) != std::string::npos ||
                   line.find("\"" + start) != std::string::npos;
        }
        return line.find("/" + file + "\"") != std::string::npos ||
               line.find("\"" + file + "\"") != std::string::npos;
    };
    int count = 0;
    int at = 0;        // the open of `name`, counted from 1
    int later_at = 0;  // and of `later`
    for (std::string line;
         (at == 0 || (!later.empty() && later_at == 0)) && std::getline(lines, line);) {
        // Every openat counts, whatever the file and even if it failed, because strace counts
        // calls and not names.
        if (line.find("openat(") != std::string::npos) {
            ++count;
            if (at == 0 && opens(line, name)) {
                at = count;
            } else if (at != 0 && !later.empty() && opens(line, later)) {
                later_at = count;
            }
        }
    }
    if (at == 0 || (!later.empty() && later_at == 0)) {
        why = "the program never opened " + (at == 0 ? name : later);
        return false;
    }
    // Both opens: from the first to the second, in a step of their distance.
    const std::string when = later.empty() ? std::to_string(at)
                                           : std::to_string(at) + ".." + std::to_string(later_at) +
                                                 "+" + std::to_string(later_at - at);
    // -D: strace is not the program's parent, so signals and the exit status
    // are the program's own. LeakSanitizer cannot work in a traced program.
    options.args.insert(
        options.args.begin(),
        {"-D", "-f", "-o", trace.string(), "-E",
         "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
         "-e", "trace=openat", "-e", "inject=openat:" + inject + ":when=" + when, program});
    // The caller now has to start runner with these options instead of the program itself.
    return true;
}

}  // namespace

bool stalled_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                     int milliseconds, std::string& runner, run_options& options, std::string& why,
                     const std::string& later) {
    // strace takes the delay in microseconds, so 50 ms becomes 50000. It falls at the entry of the
    // call, before the file is opened.
    return traced_at_open(program, dir, name, "delay_enter=" + std::to_string(milliseconds * 1'000),
                          "/dev/null", runner, options, why, later);
}

bool held_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                  const fs::path& trace, std::string& runner, run_options& options,
                  std::string& why, const std::string& later) {
    // The trace goes to a real file here because wait_until_held reads it. The program stays
    // stopped until someone sends it SIGCONT.
    return traced_at_open(program, dir, name, "signal=SIGSTOP", trace, runner, options, why, later);
}

bool signalled_at_open(const std::string& program, const fs::path& dir, const std::string& name,
                       int signal, std::string& runner, run_options& options, std::string& why) {
    return traced_at_open(program, dir, name, "signal=" + std::to_string(signal), "/dev/null",
                          runner, options, why, "");
}

// With two injected opens, times tells which stop to wait for: 1 for the first, 2 for the second.
// The trace is read from its start on each turn, and one that does not exist yet counts as no
// stops. A timeout of 0 still gives one look.
bool wait_until_held(const fs::path& trace, int times, int timeout_ms) {
    // strace writes this line once the program is stopped.
    const std::string stopped = "--- stopped by SIGSTOP ---";
    for (int waited = 0; waited <= timeout_ms; ++waited) {
        std::ifstream lines(trace);
        int seen = 0;
        for (std::string line; std::getline(lines, line);) {
            seen += line.find(stopped) != std::string::npos;
        }
        if (seen >= times) return true;
        usleep(1000);
    }
    return false;
}

run_result run_program(const std::string& program, const fs::path& dir, const std::string& input,
                       input_kind kind, long file_size_limit) {
    // Options not named here keep their defaults from run_options.
    return run_with(program, dir,
                    {.input = input, .kind = kind, .file_size_limit = file_size_limit});
}

}  // namespace test
