// The outputs of a batch: each put whole into a temporary file beside its
// name, where it waits; then all made durable and renamed into place.
#include "output_batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names.hpp"
#include "pending_outputs.hpp"
#include "platform_folders.hpp"

namespace {

// Every batch that lives, for the handler that removes their temporary
// files as a signal ends the program: what it reads, and nothing more. A
// batch for each worker of the most a run may have, and the run's own.
constexpr std::size_t live_batches_capacity = 1025;
std::array<std::atomic<output_batch*>, live_batches_capacity> live_batches{};
// Set by that handler before it removes them: a worker that makes a
// temporary file meanwhile removes it itself, as the program is ending.
std::atomic<bool> removing_temporaries = false;

// The next of a stream of unpredictable numbers (splitmix64), seeded by the
// system once: a temporary name costs no system call of its own.
std::uint64_t next_random() {
    static std::atomic<std::uint64_t> state = random_seed();
    std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// The name of a new temporary file beside `name`: ".NAME.XXXXXXXXXX.tmp",
// ten letters and digits no one can guess, so that names left behind by
// killed runs or planted by others never stand in the way; false when it
// does not fit.
constexpr char temporary_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporary_random_size = 10;
constexpr std::string_view temporary_suffix = ".tmp";

bool temporary_name(name_text& temporary, const char* name) {
    static constexpr const char* letters = temporary_letters;
    std::array<char, temporary_random_size + 1> random{};
    std::uint64_t bits = next_random();
    for (std::size_t i = 0; i + 1 < random.size(); ++i) {
        random[i] = letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
    const int size =
        std::snprintf(temporary.data(), temporary.size(), ".%s.%s%.*s", name, random.data(),
                      static_cast<int>(temporary_suffix.size()), temporary_suffix.data());
    return size >= 0 && static_cast<std::size_t>(size) < temporary.size();
}

std::size_t waiting(const output_batch& batch) { return static_cast<std::size_t>(batch.count); }
std::size_t held(const output_batch& batch) { return static_cast<std::size_t>(batch.folder_count); }

// The output being written: the last of the waiting ones.
waiting_output& being_written(output_batch& batch) { return batch.outputs[waiting(batch) - 1]; }

held_folder& folder_of(output_batch& batch, const waiting_output& entry) {
    return batch.folders[entry.folder];
}

int remove_temporary(const output_batch& batch, const waiting_output& entry) {
    const held_folder& folder = batch.folders[entry.folder];
    return platform().remove_at(folder.handle, entry.temporary.data());
}

// Removes the temporary file of the last waiting output, given up.
void drop_being_written(output_batch& batch) {
    remove_temporary(batch, being_written(batch));
    batch.count = batch.count - 1;
}

// Creates a new temporary file in the last held folder for `name`, as the
// last waiting output.
int create_temporary(output_batch& batch, const char* name, bool text, unsigned permissions,
                     io_handle& file) {
    const std::size_t index = waiting(batch);
    waiting_output& entry = batch.outputs[index];
    std::snprintf(entry.name.data(), entry.name.size(), "%s", name);
    entry.file = no_file;
    entry.folder = held(batch) - 1;
    const held_folder& folder = folder_of(batch, entry);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(entry.temporary, name)) {
            return ENAMETOOLONG;
        }
        // Waiting before it exists: a signal in between removes nothing of ours.
        batch.count = static_cast<std::sig_atomic_t>(index + 1);
        file = platform().create_new_at(folder.handle, entry.temporary.data(), text, permissions);
        if (file != no_file && removing_temporaries.load()) {
            close_file(file);
            file = no_file;
            drop_being_written(batch);
            return EINTR;
        }
        if (file != no_file) {
            return 0;
        }
        const int error = errno;
        batch.count = static_cast<std::sig_atomic_t>(index);
        if (error != EEXIST) {
            return error;
        }
    }
    return EEXIST;
}

// Whether new outputs of `target`, of the folder's run `number`, are made
// in the last held folder: the same run, so the same folder, however its
// path is spelt and whatever descriptor number it has now.
bool in_last_folder(const output_batch& batch, const output_target& target, unsigned number) {
    if (held(batch) == 0) {
        return false;
    }
    const held_folder& last = batch.folders[held(batch) - 1];
    return last.number == number && last.at == target.at &&
           std::strcmp(last.path.data(), target.folder.data()) == 0;
}

// Closes a held folder, and its scan folder where that is one of its own.
void close_held(held_folder& folder) {
    close_folder(folder.handle);
    if (folder.scan_owned) {
        close_folder(folder.scan_handle);
        folder.scan_owned = false;
    }
}

// Holds the folder of the scan files of `facts` open beside `folder`, where
// they are told: the output's folder itself where it is the same. Where it
// cannot be, its scan files are not looked at again.
void hold_scan_folder(held_folder& folder, const output_facts& facts) {
    folder.scan_known = false;
    folder.scan_owned = false;
    if (facts.scan_folder == nullptr) {
        return;
    }
    if (*facts.scan_folder == folder.at && folder.path[0] == '\0') {
        folder.scan_handle = folder.handle;  // a copy refers to it
    } else {
        if (platform().open_folder(*facts.scan_folder, "", folder.scan_handle) != 0) {
            return;
        }
        folder.scan_owned = true;
    }
    folder.scan_known = true;
}

// Closes the held folders no output waits in, but the last one, which the
// run may go on making outputs in.
void close_idle_folders(output_batch& batch) {
    if (waiting(batch) > 0 || held(batch) == 0) {
        return;
    }
    const std::size_t last = held(batch) - 1;
    for (std::size_t i = 0; i < last; ++i) {
        close_held(batch.folders[i]);
    }
    if (last > 0) {
        batch.folders[0] = batch.folders[last];
    }
    batch.folder_count = 1;
}

// Holds the folder of `target` open as the last held folder, with the
// folder of its scan files; errno, or 0.
int hold_folder(output_batch& batch, const output_target& target, const output_facts& facts) {
    const unsigned number = facts.folder;
    if (in_last_folder(batch, target, number)) {
        return 0;
    }
    if (waiting(batch) == 0 && held(batch) > 0) {
        close_held(batch.folders[0]);  // the one kept: its run has moved on
        batch.folder_count = 0;
    }
    const std::size_t index = held(batch);
    held_folder& folder = batch.folders[index];
    folder.at = target.at;
    folder.path = target.folder;
    folder.number = number;
    if (const int error = platform().open_folder(folder.at, folder.path.data(), folder.handle);
        error != 0) {
        return error;
    }
    folder.logged = flush_commits_earlier(folder.handle);
    folder.default_acl = has_default_acl(folder.handle);
    hold_scan_folder(folder, facts);
    batch.folder_count = static_cast<std::sig_atomic_t>(index + 1);
    return 0;
}

// Whether the output `target`, of the folder's run `number`, can join the
// waiting ones: there is room, for it and its folder, and it is no device.
bool can_wait_with_others(const output_batch& batch, const output_target& target, unsigned number) {
    return waiting(batch) == 0 ||
           (target.is != output_target::kind::device && waiting(batch) < batch.outputs.size() &&
            (in_last_folder(batch, target, number) || held(batch) < batch.folders.size()));
}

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
int write_and_finish(output_batch& batch, io_handle& file, bool device,
                     std::span<const unsigned char> content, const output_put& how) {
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
    // Kept, but not whole: on disk once committed, yet no converted file.
    batch.facts[waiting(batch) - 1].cut = kept && (how.cut || write_error != 0);
    if (kept && error == 0 && flush_at_commit) {
        being_written(batch).file = file;  // closed once durable
        file = no_file;
        return write_error;
    }
    if (const int close_error = close_file(file); error == 0) {
        error = close_error;  // a network file system may tell of a failed write only here
    }
    if (!kept || error != 0) {
        drop_being_written(batch);
    }
    return write_error != 0 ? write_error : error;
}

// Writes `content` to the device `target`, as it is.
put_result put_on_device(output_batch& batch, const output_target& target,
                         std::span<const unsigned char> content, const output_put& how) {
    path_text path;
    if (!join_path(path, target.folder.data(), target.name.data())) {
        return {.error = ENAMETOOLONG};
    }
    io_handle file = no_file;
    if (const int error = open_device(target.at, path.data(), file); error != 0) {
        return {.error = error};
    }
    return {.error = write_and_finish(batch, file, true, content, how), .made = true};
}

// Whether the file that stands under `target`'s name, if any, may be
// replaced: refused where the user may not write it, as opening it would be.
// errno, or 0.
int may_replace(const output_target& target) {
    if (target.is != output_target::kind::regular) {
        return 0;
    }
    path_text path;
    if (!join_path(path, target.folder.data(), target.name.data())) {
        return ENAMETOOLONG;
    }
    return may_write(target.at, path.data(), replaced_file(target));
}

// Puts `content` in a new temporary file beside `target`, to wait.
put_result put_beside(output_batch& batch, const output_target& target,
                      std::span<const unsigned char> content, const output_put& how,
                      const output_facts& facts) {
    const bool replacing = target.is == output_target::kind::regular;
    if (const int error = may_replace(target); error != 0) {
        return {.error = error};
    }
    if (const int error = hold_folder(batch, target, facts); error != 0) {
        return {.error = error, .at_folder = true};
    }
    // Never wider than the output will be, not even for a moment.
    const unsigned permissions = replacing ? target.permissions & 0777 : 0666;
    io_handle file = no_file;
    if (const int error = create_temporary(batch, target.name.data(), how.text, permissions, file);
        error != 0) {
        return {.error = error, .at_folder = true};
    }
    batch.facts[waiting(batch) - 1] = facts;
    if (replacing) {
        const held_folder& folder = folder_of(batch, being_written(batch));
        if (const int error = take_on_access(file, folder.handle, target.name.data(),
                                             replaced_file(target), folder.default_acl);
            error != 0) {
            close_file(file);
            drop_being_written(batch);
            return {.error = error};
        }
    }
    if (tries_only(how)) {
        close_file(file);
        drop_being_written(batch);
        return {.made = true};
    }
    const put_result put{.error = write_and_finish(batch, file, false, content, how), .made = true};
    if (waiting(batch) == 1 && put.error == 0) {
        batch.first_waiting = std::chrono::steady_clock::now();  // the first of a batch
    }
    return put;
}

// Removes the temporary file of every waiting output of every live batch,
// from a signal or console handler: only the calls such a handler may make.
void remove_waiting_temporaries() {
    removing_temporaries.store(true);
    for (const std::atomic<output_batch*>& slot : live_batches) {
        if (const output_batch* batch = slot.load()) {
            for (std::sig_atomic_t i = 0; i < batch->count; ++i) {
                const waiting_output& entry = batch->outputs[static_cast<std::size_t>(i)];
                if (batch->task != 0) {
                    // Its folders' handles are in its thread's table, not ours.
                    remove_in_task(batch->task, batch->folders[entry.folder].handle,
                                   entry.temporary.data());
                } else {
                    remove_temporary(*batch, entry);
                }
            }
        }
    }
}

// Gives up every waiting output unflushed: its temporary file is removed,
// and what stands under its name stays as it was.
void give_up_waiting(output_batch& batch) {
    while (waiting(batch) > 0) {
        close_file(being_written(batch).file);
        drop_being_written(batch);
    }
}

// Looks at the scan file of the waiting output `entry` again, where its
// folder is known: where it changed since it was read (or was replaced),
// the output, `file` where still open, is dated a nanosecond before its
// change, so that an update converts it again. A scan file that is gone
// leaves it as it is, and so does a look that fails: one look, never a loop.
void date_if_scan_changed(output_batch& batch, const waiting_output& entry,
                          const output_facts& facts, io_handle file) {
    const held_folder& folder = batch.folders[entry.folder];
    std::array<char, 16> name{};
    file_look now{};
    if (!folder.scan_known || !numbered_name(name, scan_name_format, facts.n) ||
        look_at_file(folder.scan_handle, name.data(), now) != 0 || now == facts.scan) {
        return;
    }
    const file_time dated = now.changed - 1;
    if (facts.cut && facts.scan.modified - 1'000'000'000 <= dated) {
        return;  // a cut output the menu keeps is dated before its scan file already
    }
    if (file != no_file) {
        set_modified_time(file, dated);
    } else {
        set_modified_time_at(folder.handle, entry.temporary.data(), dated);
    }
}

// Commits the batch before an output of the folder's run `number` is put,
// its listener told of every output; false when that failed an output of
// the same run.
bool commit_for(output_batch& batch, unsigned number, const commit_listener& listener) {
    struct watching {
        const commit_listener& listener;
        unsigned number;
        bool failed = false;
    } watch{listener, number};
    const auto heard = [](void* context, const output_report& report) {
        auto& w = *static_cast<watching*>(context);
        w.failed =
            w.failed || (report.fate != output_fate::durable && report.facts.folder == w.number);
        w.listener.heard(w.listener.context, report);
    };
    const auto done = [](void* context) {
        auto& w = *static_cast<watching*>(context);
        w.listener.done(w.listener.context);
    };
    commit_outputs(batch, {&watch, heard, done});
    return !watch.failed;
}

}  // namespace

batch_owner make_output_batch(bool watched) {
    // Zero-initialised: the counts tell what holds.
    batch_owner batch(new output_batch{});
    // Outputs wait to be made durable together at most this long, so that a
    // terminal's messages and status line keep up with the run; lines on a
    // terminal, which someone reads as they come, a tenth of that.
    batch->task = own_table_task();
    batch->longest_wait = watched ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500);
    for (std::atomic<output_batch*>& slot : live_batches) {
        output_batch* empty = nullptr;
        if (slot.compare_exchange_strong(empty, batch.get())) {
            return batch;
        }
    }
    std::abort();  // more batches than workers can be: a signal must see each one
}

void batch_deleter::operator()(output_batch* batch) const {
    give_up_waiting(*batch);
    for (std::size_t i = 0; i < held(*batch); ++i) {
        close_held(batch->folders[i]);
    }
    batch->folder_count = 0;
    for (std::atomic<output_batch*>& slot : live_batches) {
        output_batch* mine = batch;
        slot.compare_exchange_strong(mine, nullptr);
    }
    delete batch;
}

put_result may_put(const output_target& target) {
    if (target.is == output_target::kind::device) {
        return {};
    }
    if (const int error = may_replace(target); error != 0) {
        return {.error = error};
    }
    if (const int error = may_create_in(target.at, target.folder.data()); error != 0) {
        return {.error = error, .at_folder = true};
    }
    return {};
}

std::size_t outputs_waiting(const output_batch& batch) { return waiting(batch); }

bool commit_due(const output_batch& batch) {
    return waiting(batch) > 0 &&
           std::chrono::steady_clock::now() - batch.first_waiting >= batch.longest_wait;
}

put_result put_output(output_batch& batch, const output_target& target,
                      std::span<const unsigned char> content, const output_put& how,
                      const output_facts& facts, const commit_listener& listener) {
    if (!can_wait_with_others(batch, target, facts.folder) &&
        !commit_for(batch, facts.folder, listener)) {
        return {.held_back = true};
    }
    if (target.is == output_target::kind::device) {
        return put_on_device(batch, target, content, how);
    }
    put_result put = put_beside(batch, target, content, how, facts);
    if (put.error == EMFILE && !put.made && waiting(batch) > 0) {
        // The waiting outputs' files fill the open-files limit: commit them,
        // which closes them, and try again.
        if (!commit_for(batch, facts.folder, listener)) {
            return {.held_back = true};
        }
        put = put_beside(batch, target, content, how, facts);
    }
    return put;
}

void commit_outputs(output_batch& batch, const commit_listener& listener) {
    const std::size_t count = waiting(batch);
    if (count == 0) {
        return;
    }
    auto& outputs = batch.outputs;
    // Every content on disk before any name changes: a crash then leaves
    // each name with what it held, or with a complete output. Only the
    // batch's own files are flushed, not the file system under other
    // programs' writes; their writing out began as each was finished. Where
    // the folder's flush below commits a log holding all earlier changes,
    // after a cache flush, each file's data need only be written here: the
    // batch then costs one commit, not one per file.
    int error = 0;
    for (std::size_t i = 0; i < count; ++i) {
        io_handle& file = outputs[i].file;
        date_if_scan_changed(batch, outputs[i], batch.facts[i], file);
        if (file == no_file) {
            continue;
        }
        const int durable = platform().make_durable(file, folder_of(batch, outputs[i]).logged);
        // A network file system may tell of a failed write only at the close.
        const int close_error = close_file(file);
        if (error == 0) {
            error = durable != 0 ? durable : close_error;
        }
    }
    std::size_t renamed = 0;
    bool renaming = false;
    while (error == 0 && renamed < count) {
        const waiting_output& entry = outputs[renamed];
        const held_folder& folder = folder_of(batch, entry);
        error = platform().rename_at(folder.handle, entry.temporary.data(), entry.name.data());
        renaming = error != 0;
        renamed += renaming ? 0 : 1;
    }
    // Given up: the one that failed and those after it. A temporary file
    // that stays (another program holds it) is told of.
    std::array<int, waiting_outputs_capacity> not_removed{};
    for (std::size_t left = renamed; left < count; ++left) {
        not_removed[left] = remove_temporary(batch, outputs[left]);
    }
    batch.count = 0;
    // Each folder's renames durable, once.
    int folder_error = 0;
    for (std::size_t f = 0; renamed > 0 && folder_error == 0 && f < held(batch); ++f) {
        const bool renamed_here =
            std::any_of(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(renamed),
                        [f](const waiting_output& entry) { return entry.folder == f; });
        if (renamed_here) {
            folder_error = platform().sync_folder(batch.folders[f].handle);
        }
    }
    close_idle_folders(batch);
    for (std::size_t i = 0; i < count; ++i) {
        const output_report report =
            i < renamed
                ? output_report{.facts = batch.facts[i],
                                .fate = folder_error != 0 ? output_fate::not_durable
                                                          : output_fate::durable,
                                .error = folder_error,
                                .failed = folder_error != 0 && i == 0}
                : output_report{
                      .facts = batch.facts[i],
                      .fate = output_fate::not_written,
                      .error = error,
                      .renaming = renaming,
                      .failed = i == renamed,
                      .temporary_left = not_removed[i] != 0 ? outputs[i].temporary.data() : nullptr,
                      .temporary_error = not_removed[i]};
        listener.heard(listener.context, report);
    }
    listener.done(listener.context);
}

bool is_temporary_name(std::string_view name, const char* output_format) {
    constexpr std::size_t random_part = 1 + temporary_random_size;  // ".XXXXXXXXXX"
    if (name.size() < 1 + random_part + temporary_suffix.size() || name.front() != '.' ||
        !name.ends_with(temporary_suffix)) {
        return false;
    }
    const std::string_view output =
        name.substr(1, name.size() - 1 - random_part - temporary_suffix.size());
    const std::string_view random = name.substr(1 + output.size(), random_part).substr(1);
    int n = 0;
    return name[1 + output.size()] == '.' &&
           random.find_first_not_of(temporary_letters) == std::string_view::npos &&
           file_number(output, output_format, names_ignore_case, n);
}

void guard_outputs(bool ask_first) { catch_ending_signals(ask_first, remove_waiting_temporaries); }
