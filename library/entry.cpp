#include "library/entry.h"

int DllEntry(HANDLE module, DWORD reason, void* reserved) {
    (void)reserved;
    // No per-thread state is kept, so thread notifications would only cost time.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadNotifications(module);
    return 1;
}
