// No notices here: the folders are polled.
#include <windows.h>

#include <cerrno>

#include "platform_watch.hpp"
#include "wide_paths.hpp"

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

bool held_for_writing(const folder_handle& folder, const char* name) {
    wide_text wide;
    if (wide_path(folder, name, wide) != 0) {
        return false;
    }
    // Sharing reading and removal only: refused while another program has
    // the file open for writing.
    const HANDLE file = CreateFileW(wide.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(file);
    return false;
}

bool notices_see_all(const folder_handle&) { return false; }
