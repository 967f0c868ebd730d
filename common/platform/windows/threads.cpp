// Processors and signals of a run with workers, on Windows.
#include <windows.h>

#include "platform_threads.hpp"

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        // Each pass clears the lowest set bit, so the passes count the processors in the mask:
        // 1011 goes to 1010, 1000, then 0, which is three.
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    // Reached when the mask cannot be read or is empty; the result is never below 1.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

void leave_ending_signals_to_main_thread() {}

void prepare_for_workers() {}

int share_folder(const folder_handle& folder, folder_handle& copy) {
    copy = folder;
    return 0;
}

descriptor_source open_descriptor_source() { return {}; }
void close_descriptor_source(descriptor_source&) {}
bool leave_shared_table(const descriptor_source&) { return false; }
// The source is not looked at, so the empty one from open_descriptor_source is enough here.
int take_folder(const descriptor_source&, const folder_handle& folder, folder_handle& own) {
    return share_folder(folder, own);
}
int own_table_task() { return 0; }
void remove_in_task(int, const folder_handle&, const char*) {}
