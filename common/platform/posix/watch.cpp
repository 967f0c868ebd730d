// Notices of changes through inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_watch.hpp"
#include "posix_calls.hpp"

namespace {

// A mask can hold several bits but a notice has one kind, so the order of these tests decides.
// Lost notices come first, and a bit with no test here, such as IN_IGNORED when a watch ends,
// gives other.
watch_notice::kind kind_of(std::uint32_t mask) {
    using kind = watch_notice::kind;
    if ((mask & IN_Q_OVERFLOW) != 0) return kind::overflow;
    if ((mask & IN_CLOSE_WRITE) != 0) return kind::closed_written;
    if ((mask & IN_MODIFY) != 0) return kind::written;
    if ((mask & IN_CREATE) != 0) return kind::created;
    if ((mask & IN_MOVED_TO) != 0) return kind::moved_in;
    if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return kind::removed;
    return kind::other;
}

}  // namespace

int open_watcher(watcher& queue) {
    // Non-blocking, because wait_for_notices reads until the queue is empty: a blocking read after
    // the last notice would hold it past its timeout.
    queue.descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return queue.descriptor < 0 ? errno : 0;
}

void close_watcher(watcher& queue) {
    if (queue.descriptor >= 0) {
        close(queue.descriptor);
        // A second close then does nothing, rather than closing a number that another open has
        // since been given.
        queue.descriptor = -1;
    }
}

int watch_folder(watcher& queue, const folder_handle& folder, int& watch) {
    // inotify takes a path: the open folder's own, through /proc.
    std::array<char, 64> path{};
    if (folder.descriptor < 0) {
        std::snprintf(path.data(), path.size(), ".");
    } else {
        std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", folder.descriptor);
    }
    // The watch stays on the folder itself, not on this path, so it outlives the descriptor.
    // Adding the same folder again to this queue gives the same watch number.
    watch = inotify_add_watch(queue.descriptor, path.data(),
                              IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                  IN_MOVED_FROM | IN_ONLYDIR);
    return watch < 0 ? errno : 0;
}

// Returns how many notices were handed to each, 0 when the time runs out, -1 on a failure. The
// timeout bounds only the wait for the first notice; after it the queue is read until empty.
int wait_for_notices(watcher& queue, int timeout_ms,
                     void (*each)(void* context, const watch_notice& notice), void* context) {
    pollfd waiting{.fd = queue.descriptor, .events = POLLIN, .revents = 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    if (ready <= 0) {
        return ready;
    }
    // Aligned as the kernel writes its records.
    alignas(inotify_event) std::array<char, 16 * 1024> buffer;
    int handed = 0;
    for (;;) {
        const ssize_t got = read(queue.descriptor, buffer.data(), buffer.size());
        if (got <= 0) {
            // EAGAIN means the queue is drained. Another error is told only if nothing was handed
            // over yet, so that notices already delivered are still counted.
            return handed > 0 || (got < 0 && errno == EAGAIN) ? handed : -1;
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            // An overflow belongs to no folder: its watch is -1 and its name stays empty.
            watch_notice notice{.is = kind_of(event.mask),
                                .watch = event.wd,
                                .folder = (event.mask & IN_ISDIR) != 0};
            if (event.len > 0) {
                std::snprintf(notice.name.data(), notice.name.size(), "%s",
                              buffer.data() + at + static_cast<ssize_t>(sizeof event));
            }
            // The notice lives only for this call, so the callback must copy what it keeps.
            each(context, notice);
            ++handed;
            // The length counts the nulls that pad the name: "a.txt" takes 16 bytes after the 16
            // of the record, so the next one starts 32 further on.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

bool held_for_writing(const folder_handle&, const char*) { return false; }  // not told

// A file system that cannot be asked counts as one whose changes may go unseen.
bool notices_see_all(const folder_handle& folder) {
    struct statfs about {};
    if (fstatfs(descriptor_of(folder), &about) != 0) {
        return false;
    }
    // The file systems whose files change where this host does not see it.
    constexpr long unseen[] = {
        0x6969,                         // NFS
        static_cast<long>(0xFF534D42),  // CIFS
        static_cast<long>(0xFE534D42),  // SMB2
        0x517B,                         // SMB
        0x65735546,                     // FUSE
        0x01021997,                     // 9P (v9fs)
        0x00C36400,                     // Ceph
        0x47504653,                     // GPFS
        0x0BD00BD0,                     // Lustre
    };
    for (const long type : unseen) {
        if (static_cast<long>(about.f_type) == type) {
            return false;
        }
    }
    return true;
}
