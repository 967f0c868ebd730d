// The outputs of a batch: each put whole into a temporary file beside its
// name, where it waits; then all made durable and renamed into place.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pending_outputs.hpp"

pending_outputs pending;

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
    platform().remove_at(folder_of(being_written()).handle, folder_of(being_written()).path.data(),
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
        file = platform().create_new_at(folder.handle, folder.path.data(), entry.temporary.data(),
                                        text, permissions);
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
    folder.handle = platform().open_folder(folder.at, folder.path.data());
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

// The file `target` replaces, as the platform's calls know it.
name_status replaced_file(const output_target& target) {
    return {.is = name_status::kind::regular,
            .size = target.size,
            .modified = target.modified,
            .permissions = target.permissions,
            .owner = target.owner,
            .group = target.group};
}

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
        error = platform().finish_temporary(file);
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
        path_text path;
        if (!join_path(path, target.folder.data(), target.name.data())) {
            return {.error = ENAMETOOLONG};
        }
        if (const int error = open_device(target.at, path.data(), file); error != 0) {
            return {.error = error};
        }
        return {.error = write_and_finish(file, true, content, how), .made = true};
    }
    if (target.is == output_target::kind::regular) {
        path_text path;
        if (!join_path(path, target.folder.data(), target.name.data())) {
            return {.error = ENAMETOOLONG};
        }
        if (const int error = may_write(target.at, path.data(), replaced_file(target));
            error != 0) {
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
        const held_folder& folder = folder_of(being_written());
        if (const int error = take_on_access(file, folder.handle, target.name.data(),
                                             replaced_file(target), folder.default_acl);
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
        const int error = platform().make_durable(file, folder_of(waiting[i]).logged);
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
        if (const int error = platform().rename_at(folder.handle, folder.path.data(),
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
            platform().remove_at(folder.handle, folder.path.data(), waiting[left].temporary.data());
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
            folder_error = platform().sync_folder(pending.folders[f].handle);
        }
    }
    close_idle_folders();
    if (renamed == 0) {
        return failure;
    }
    if (folder_error != 0) {
        return {.error = folder_error, .tag = waiting[0].tag, .in_place = true};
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

namespace {

// Removes the temporary file of every waiting output, from a signal or
// console handler: only the calls such a handler may make.
void remove_waiting_temporaries() {
    for (std::sig_atomic_t i = 0; i < pending.count; ++i) {
        const waiting_output& entry = pending.outputs[static_cast<std::size_t>(i)];
        const held_folder& folder = pending.folders[entry.folder];
        remove_at(folder.handle, folder.path.data(), entry.temporary.data());
    }
}

}  // namespace

void guard_outputs(bool ask_first) { catch_ending_signals(ask_first, remove_waiting_temporaries); }
