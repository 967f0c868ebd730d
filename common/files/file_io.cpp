// The file layer's logic common to every platform.
#include "file_io.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "file_io_platform.hpp"

pending_outputs pending;

namespace {
const platform_calls* calls = &native_calls;
}  // namespace

void use_platform_calls(const platform_calls& table) { calls = &table; }

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool is_drive(const char* folder) {
#ifdef _WIN32
    return std::isalpha(static_cast<unsigned char>(folder[0])) != 0 && folder[1] == ':' &&
           folder[2] == '\0';
#else
    (void)folder;
    return false;
#endif
}

std::string joined_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && !is_separator(path.back()) && !is_drive(path.c_str())) {
        path += path_separator;
    }
    path += name;
    return path;
}

bool join_path(path_text& path, const char* folder, const char* name) {
    const std::size_t folder_size = std::strlen(folder);
    const std::size_t separator =
        folder_size > 0 && !is_separator(folder[folder_size - 1]) && !is_drive(folder) ? 1 : 0;
    const std::size_t name_size = std::strlen(name);
    if (folder_size + separator + name_size >= path.size()) {
        return false;
    }
    std::memcpy(path.data(), folder, folder_size);
    path[folder_size] = path_separator;
    std::memcpy(path.data() + folder_size + separator, name, name_size + 1);
    return true;
}

bool console_window_is_ours(const console_facts& facts) {
    return facts.processes == 1 && facts.input_is_console && facts.output_is_console && facts.shown;
}

namespace {

// The next of a stream of unpredictable numbers (splitmix64), seeded by the
// system once: a temporary name costs no system call of its own.
std::uint64_t next_random() {
    static std::uint64_t state = 0;  // a plain variable: single-threaded, no C++ runtime needed
    static bool seeded = false;
    if (!seeded) {
        state = random_seed();
        seeded = true;
    }
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The name of a new temporary file beside `name`: ".NAME.XXXXXXXXXX.tmp",
// ten letters and digits no one can guess, so that names left behind by
// killed runs or planted by others never stand in the way; false when it
// does not fit.
bool temporary_name(name_text& temporary, const char* name) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<char, 11> random{};
    std::uint64_t bits = next_random();
    for (std::size_t i = 0; i + 1 < random.size(); ++i) {
        random[i] = letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
    const int size =
        std::snprintf(temporary.data(), temporary.size(), ".%s.%s.tmp", name, random.data());
    return size >= 0 && static_cast<std::size_t>(size) < temporary.size();
}

// The output being written: the last of the waiting ones.
waiting_output& being_written() {
    return pending.outputs[static_cast<std::size_t>(pending.count) - 1];
}
held_folder& folder_of(const waiting_output& entry) { return pending.folders[entry.folder]; }

// Removes the temporary file of the last waiting output, given up.
void drop_being_written() {
    calls->remove_at(folder_of(being_written()).handle, folder_of(being_written()).path.data(),
                     being_written().temporary.data());
    pending.count = pending.count - 1;
}

// Creates a new temporary file in the last held folder for `name`, as the
// last waiting output.
int create_temporary(const char* name, bool text, unsigned permissions, int tag, io_handle& file) {
    const auto index = static_cast<std::size_t>(pending.count);
    waiting_output& entry = pending.outputs[index];
    std::snprintf(entry.name.data(), entry.name.size(), "%s", name);
    entry.tag = tag;
    entry.file = no_file;
    entry.folder = static_cast<std::size_t>(pending.folder_count) - 1;
    const held_folder& folder = folder_of(entry);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(entry.temporary, name)) {
            return ENAMETOOLONG;
        }
        // Waiting before it exists: a signal in between removes nothing of ours.
        pending.count = static_cast<std::sig_atomic_t>(index + 1);
        file = calls->create_new_at(folder.handle, folder.path.data(), entry.temporary.data(), text,
                                    permissions);
        if (file != no_file) {
            return 0;
        }
        const int error = errno;
        pending.count = static_cast<std::sig_atomic_t>(index);
        if (error != EEXIST) {
            return error;
        }
    }
    return EEXIST;
}

// Whether new outputs of `target` are made in the last held folder.
bool in_current_folder(const output_target& target) {
    if (!pending.last_folder_current || pending.folder_count == 0) {
        return false;
    }
    const held_folder& last = pending.folders[static_cast<std::size_t>(pending.folder_count) - 1];
    return last.at == target.at && std::strcmp(last.path.data(), target.folder.data()) == 0;
}

// Holds the folder of `target` open as the last held folder; errno, or 0.
int hold_folder(const output_target& target) {
    if (in_current_folder(target)) {
        return 0;
    }
    release_output_folder();
    const auto index = static_cast<std::size_t>(pending.folder_count);
    held_folder& folder = pending.folders[index];
    folder.at = target.at;
    folder.path = target.folder;
    folder.handle = calls->open_folder(folder.at, folder.path.data());
    if (folder.handle == no_folder) {
        return errno;
    }
    folder.logged = flush_commits_earlier(folder.handle);
    folder.default_acl = has_default_acl(folder.handle);
    pending.folder_count = static_cast<std::sig_atomic_t>(index + 1);
    pending.last_folder_current = true;
    return 0;
}

// Closes the held folders no output waits in, but the current one.
void close_idle_folders() {
    if (pending.count > 0) {
        return;
    }
    const auto count = static_cast<std::size_t>(pending.folder_count);
    const bool keep = pending.last_folder_current && count > 0;
    for (std::size_t i = 0; i + (keep ? 1 : 0) < count; ++i) {
        close_folder(pending.folders[i].handle);
    }
    if (keep && count > 1) {
        pending.folders[0] = pending.folders[count - 1];
    }
    pending.folder_count = keep ? 1 : 0;
}

}  // namespace

bool numbered_name(std::span<char> name, const char* name_format, int n) {
    const auto [end, error] = std::to_chars(name.data(), name.data() + name.size(), n);
    const std::size_t ending = std::strlen(name_format + 2);  // after "%d"
    if (error != std::errc{} ||
        static_cast<std::size_t>(name.data() + name.size() - end) <= ending) {
        return false;
    }
    std::memcpy(end, name_format + 2, ending + 1);
    return true;
}

bool is_verbatim_only_name(std::string_view name) {
#ifdef _WIN32
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (name.back() == '.' || name.back() == ' ') {
        return true;
    }
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    const auto is = [&base](std::string_view device) {
        return base.size() >= device.size() &&
               std::equal(device.begin(), device.end(), base.begin(), [](char d, char c) {
                   return d == std::tolower(static_cast<unsigned char>(c));
               });
    };
    if (base.size() == 3) {
        return is("con") || is("prn") || is("aux") || is("nul");
    }
    return base.size() == 4 && (is("com") || is("lpt")) && base[3] >= '1' && base[3] <= '9';
#else
    (void)name;
    return false;
#endif
}

namespace {

// ASCII only: the letters of the names the run makes.
char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool file_number(std::string_view name, const char* name_format, bool any_case, int& n) {
    const std::string_view ending = name_format + 2;  // after "%d"
    if (name.size() <= ending.size() || name.size() > ending.size() + 10) {
        return false;
    }
    const std::string_view digits = name.substr(0, name.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i) {
        const char c = name[digits.size() + i];
        if ((any_case ? lower_case(c) : c) != ending[i]) {
            return false;
        }
    }
    if (digits.size() > 1 && digits[0] == '0') {
        return false;  // "01.bin" is no name of the run's: it opens "1.bin"
    }
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 2147483647) {
        return false;
    }
    n = static_cast<int>(value);
    return true;
}

namespace {

bool same_name(std::string_view a, std::string_view b, bool any_case) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [any_case](char x, char y) {
               return any_case ? lower_case(x) == lower_case(y) : x == y;
           });
}

}  // namespace

bool is_scan_info_name(std::string_view name, bool any_case) {
    return same_name(name, scan_info_name, any_case);
}

bool is_input_name(const char* name) {
    // In any letter case, on every host: a FAT card or a share finds
    // SCANINFO.DAT or 1.BIN under the input's own name.
    const char* digit = name;
    while (*digit >= '0' && *digit <= '9') {
        ++digit;
    }
    return is_scan_info_name(name, true) || (digit != name && same_name(digit, ".bin", true));
}

io_result read_fully(io_handle file, std::span<unsigned char> into) {
    io_result result;
    while (result.bytes < into.size()) {
        const long got =
            calls->read_some(file, into.data() + result.bytes, into.size() - result.bytes);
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

io_result write_fully(io_handle file, std::span<const unsigned char> bytes) {
    io_result result;
    while (result.bytes < bytes.size()) {
        const long put =
            calls->write_some(file, bytes.data() + result.bytes, bytes.size() - result.bytes);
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

#ifdef _WIN32
constexpr bool paths_have_drives = true;
#else
constexpr bool paths_have_drives = false;
#endif

// The name a path ends in: after its last separator, or after its drive
// ("C:name", a name in that drive's current folder).
const char* last_name(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (is_separator(*at) || (paths_have_drives && at == path + 1 && *at == ':')) {
            name = at + 1;
        }
    }
    return name;
}

}  // namespace

bool split_path(const char* path, output_target& target) {
    const char* name = last_name(path);
    auto folder_size = static_cast<int>(name - path);
    if (folder_size > 1 && is_separator(path[folder_size - 1]) &&
        !(paths_have_drives && path[folder_size - 2] == ':')) {
        --folder_size;  // "a/" is the folder "a"; "/" and "C:\" stay roots, "C:" a drive
    }
    const int size =
        std::snprintf(target.folder.data(), target.folder.size(), "%.*s", folder_size, path);
    const int name_size = std::snprintf(target.name.data(), target.name.size(), "%s", name);
    return size >= 0 && static_cast<std::size_t>(size) < target.folder.size() && name_size >= 0 &&
           static_cast<std::size_t>(name_size) < target.name.size();
}

namespace {

// How many links a chain may hold before it is taken for a loop, as Linux
// counts them.
constexpr int link_hops_limit = 40;

// Where the link `file` leads, `text` being what it holds: from the folder
// the link is in, unless it leads from a root. False when too long.
bool follow_link_text(path_text& file, const path_text& text) {
    const auto folder_size =
        is_absolute_path(text.data()) ? 0 : static_cast<int>(last_name(file.data()) - file.data());
    path_text next;
    const int size =
        std::snprintf(next.data(), next.size(), "%.*s%s", folder_size, file.data(), text.data());
    if (size < 0 || static_cast<std::size_t>(size) >= next.size()) {
        return false;
    }
    file = next;
    return true;
}

// The one rule for a file the program writes, told from its path alone.
// Its links are followed link by link, as far as the system would follow
// them: the file they lead to is the one written, so a link keeps working.
// No name on the way, its own included, may be one inputs have: what it
// leads to is then an input, or becomes one once written. 0, with `file`
// the path it leads to, `status` what is there and `hops` how many links
// led there; EEXIST, or ENOENT when no file has that name yet, with `input`
// the path of that name (else empty); or why it could not be told.
int follow_to_file(folder_handle at, const char* path, path_text& file, name_status& status,
                   int& hops, path_text& input) {
    input[0] = '\0';
    bool into_input = is_input_name(last_name(path));
    if (into_input) {
        std::snprintf(input.data(), input.size(), "%s", path);
    }
    if (const int size = std::snprintf(file.data(), file.size(), "%s", path);
        size < 0 || static_cast<std::size_t>(size) >= file.size()) {
        return into_input ? ENOENT : ENAMETOOLONG;
    }
    using kind = name_status::kind;
    for (hops = 0;; ++hops) {
        if (const int error = calls->look_at(at, file.data(), status); error != 0) {
            return into_input ? ENOENT : error;
        }
        if (status.is != kind::link) {
            break;
        }
        path_text text;
        if (hops == link_hops_limit) {
            return into_input ? ENOENT : ELOOP;
        }
        if (const int error = calls->read_link(at, file.data(), text); error != 0) {
            return into_input ? ENOENT : error;
        }
        if (!follow_link_text(file, text)) {
            return into_input ? ENOENT : ENAMETOOLONG;
        }
        if (!into_input && is_input_name(last_name(file.data()))) {
            input = file;
            into_input = true;  // followed on only to tell whether it is there
        }
    }
    if (into_input) {
        return status.is == kind::missing ? ENOENT : EEXIST;
    }
    return 0;
}

}  // namespace

int find_file_to_write(const char* path, path_text& input) {
    path_text file;
    name_status status;
    int hops = 0;
    return follow_to_file(no_folder, path, file, status, hops, input);
}

int find_output(folder_handle at, const char* path, output_target& target, path_text& input) {
    target = {};
    path_text file;
    using kind = name_status::kind;
    name_status status;
    int hop = 0;
    if (const int error = follow_to_file(at, path, file, status, hop, input); error != 0) {
        return error;
    }
    switch (status.is) {
        case kind::missing:
            if (hop > 0) {
                return link_to_nothing;
            }
            break;  // a new output
        case kind::folder:
            return EISDIR;
        case kind::device:
            // Nothing on a device can be lost: it is written as it is.
            target.is = output_target::kind::device;
            break;
        case kind::regular:
            target.is = output_target::kind::regular;
            break;
        default:
            return not_regular_file;  // a FIFO would block, a socket cannot be opened
    }
    if (!split_path(file.data(), target)) {
        return ENAMETOOLONG;
    }
    target.at = at;
    target.size = status.size;
    target.modified = status.modified;
    target.permissions = status.permissions;
    target.owner = status.owner;
    target.group = status.group;
    return 0;
}

std::size_t outputs_waiting() { return static_cast<std::size_t>(pending.count); }

bool can_wait_with_others(const output_target& target) {
    if (pending.count == 0) {
        return true;
    }
    const auto count = static_cast<std::size_t>(pending.count);
    return target.is != output_target::kind::device && count < pending.outputs.size() &&
           (in_current_folder(target) ||
            static_cast<std::size_t>(pending.folder_count) < pending.folders.size());
}

namespace {

bool tries_only(const output_put& how) { return how.cut && !how.keep_cut; }

// Writes `content` into the output just made (the last waiting one, or a
// device) and finishes it: a device's output is then complete, a temporary
// file waits for commit_outputs. On a failure, where `how` keeps what went
// out, the temporary file still waits, dated as a cut output.
int write_and_finish(io_handle& file, bool device, std::span<const unsigned char> content,
                     const output_put& how) {
    const int write_error = tries_only(how) ? 0 : write_fully(file, content).error;
    if (device) {
        const int close_error = close_file(file);
        return write_error != 0 ? write_error : close_error;
    }
    const bool kept = write_error == 0 || how.keep_cut;
    int error = kept && (how.cut || write_error != 0) && how.cut_dated != 0
                    ? set_modified_time(file, how.cut_dated)
                    : 0;
    if (kept && error == 0) {
        error = calls->finish_temporary(file);
    }
    if (kept && error == 0 && flush_at_commit) {
        being_written().file = file;  // closed once durable
        file = no_file;
        return write_error;
    }
    if (const int close_error = close_file(file); error == 0) {
        error = close_error;  // a network file system may tell of a failed write only here
    }
    if (!kept || error != 0) {
        drop_being_written();
    }
    return write_error != 0 ? write_error : error;
}

}  // namespace

put_result put_output(const output_target& target, std::span<const unsigned char> content,
                      const output_put& how) {
    io_handle file = no_file;
    if (target.is == output_target::kind::device) {
        if (const int error = open_device(target, file); error != 0) {
            return {.error = error};
        }
        return {.error = write_and_finish(file, true, content, how), .made = true};
    }
    if (target.is == output_target::kind::regular) {
        if (const int error = may_write(target); error != 0) {
            return {.error = error};
        }
    }
    if (const int error = hold_folder(target); error != 0) {
        return {.error = error, .at_folder = true};
    }
    // Never wider than the output will be, not even for a moment.
    const bool replacing = target.is == output_target::kind::regular;
    const unsigned permissions = replacing ? target.permissions & 0777 : 0666;
    if (const int error =
            create_temporary(target.name.data(), how.text, permissions, how.tag, file);
        error != 0) {
        return {.error = error, .at_folder = true};
    }
    if (replacing) {
        if (const int error = take_on_access(file, target, folder_of(being_written()));
            error != 0) {
            close_file(file);
            drop_being_written();
            return {.error = error};
        }
    }
    if (tries_only(how)) {
        close_file(file);
        drop_being_written();
        return {.made = true};
    }
    return {.error = write_and_finish(file, false, content, how), .made = true};
}

commit_failure commit_outputs(void (*committed)(int tag, void* context), void* context) {
    const auto count = static_cast<std::size_t>(pending.count);
    if (count == 0) {
        return {};
    }
    auto& waiting = pending.outputs;
    // Every content on disk before any name changes: a crash then leaves
    // each name with what it held, or with a complete output. Only the
    // batch's own files are flushed, not the file system under other
    // programs' writes; their writing out began as each was finished. Where
    // the folder's flush below commits a log holding all earlier changes,
    // after a cache flush, each file's data need only be written here: the
    // batch then costs one commit, not one per file.
    int flushed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        io_handle& file = waiting[i].file;
        if (file == no_file) {
            continue;
        }
        const int error = calls->make_durable(file, folder_of(waiting[i]).logged);
        // A network file system may tell of a failed write only at the close.
        const int close_error = close_file(file);
        if (flushed == 0) {
            flushed = error != 0 ? error : close_error;
        }
    }
    commit_failure failure{.error = flushed, .tag = waiting[0].tag};
    std::size_t renamed = 0;
    while (failure.error == 0 && renamed < count) {
        const waiting_output& entry = waiting[renamed];
        const held_folder& folder = folder_of(entry);
        if (const int error = calls->rename_at(folder.handle, folder.path.data(),
                                               entry.temporary.data(), entry.name.data());
            error != 0) {
            failure = {.error = error, .tag = entry.tag, .renaming = true};
            break;
        }
        ++renamed;
    }
    // Given up: the one that failed and those after it.
    for (std::size_t left = renamed; left < count; ++left) {
        const held_folder& folder = folder_of(waiting[left]);
        const int error =
            calls->remove_at(folder.handle, folder.path.data(), waiting[left].temporary.data());
        if (error != 0 && left == renamed) {
            failure.left_behind = waiting[left].temporary;
            failure.left_behind_error = error;
        }
    }
    pending.count = 0;
    failure.given_up_from = renamed;
    // Each folder's renames durable, once.
    int folder_error = 0;
    for (std::size_t f = 0; renamed > 0 && f < static_cast<std::size_t>(pending.folder_count);
         ++f) {
        const bool renamed_here =
            std::any_of(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(renamed),
                        [f](const waiting_output& entry) { return entry.folder == f; });
        if (renamed_here && folder_error == 0) {
            folder_error = calls->sync_folder(pending.folders[f].handle);
        }
    }
    close_idle_folders();
    if (renamed == 0) {
        return failure;
    }
    if (folder_error != 0) {
        return {.error = folder_error, .tag = waiting[0].tag, .given_up_from = 0};
    }
    for (std::size_t i = 0; i < renamed; ++i) {
        committed(waiting[i].tag, context);
    }
    return failure;
}

void give_up_waiting_outputs() {
    while (pending.count > 0) {
        close_file(being_written().file);
        drop_being_written();
    }
    release_output_folder();
}

void release_output_folder() {
    pending.last_folder_current = false;
    close_idle_folders();
}
