// No notices here: the folders are polled.
#include <windows.h>

#include <cerrno>

#include "platform_watch.hpp"

int open_watcher(watcher& queue) {
    queue.descriptor = -1;
    return ENOSYS;
}

void close_watcher(watcher& queue) { queue.descriptor = -1; }

int watch_folder(watcher&, const folder_handle&, int& watch) {
    watch = -1;
    return ENOSYS;
}

int wait_for_notices(watcher&, int timeout_ms, void (*)(void*, const watch_notice&), void*) {
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
}

bool notices_see_all(const folder_handle&) { return false; }
