// Processors and signals of a run with workers, on Windows.
#include <windows.h>

#include "platform_threads.hpp"

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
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
