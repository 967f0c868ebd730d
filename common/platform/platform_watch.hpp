// The host's notices of changes in folders, where it gives them (inotify on
// Linux): primitive calls only; which notices matter, and when to look, is
// the command line's. Where there are none (Windows here, a file system
// whose changes the host does not see), the caller polls.
#pragma once

#include "platform_types.hpp"

struct watcher {
    int descriptor = -1;  // the host's notice queue; -1: none
};

// What one notice tells: of the name `name` in the folder watched as
// `watch`, or of the queue itself (`overflow`: notices were lost).
struct watch_notice {
    enum class kind { written, closed_written, created, moved_in, removed, overflow, other };
    kind is = kind::other;
    int watch = -1;
    bool folder = false;  // the name is a folder's
    name_text name{};
};

// Opens a queue of notices: errno (ENOSYS where the host gives none), or 0.
int open_watcher(watcher& queue);
void close_watcher(watcher& queue);
// Watches the entries of the open folder `folder`: files written, closed
// after writing, created, moved in or removed. The watch's number in
// `watch` (the same for the same folder). errno (ENOSPC: the system's limit
// of watches is reached), or 0.
int watch_folder(watcher& queue, const folder_handle& folder, int& watch);
// Waits at most `timeout_ms` (-1: as long as it takes) for notices, and
// hands each to `each`: the number handed, 0 when the time passed, -1 with
// errno (EINTR: a signal came).
int wait_for_notices(watcher& queue, int timeout_ms,
                     void (*each)(void* context, const watch_notice& notice), void* context);
// Whether a writer still holds the file `name` of the folder open for
// writing, where the host can tell (Windows: an open that shares no writing
// is refused); false where it cannot (POSIX).
bool held_for_writing(const folder_handle& folder, const char* name);
// Whether the host sees every change of the folder's files: false on a
// network or FUSE file system, whose files other hosts or processes change
// unseen; those are polled.
bool notices_see_all(const folder_handle& folder);
