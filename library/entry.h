// The library's entry routine, called by the loader when the library is attached to or
// detached from a process or thread.
#ifndef ZAN_LIBRARY_ENTRY_H
#define ZAN_LIBRARY_ENTRY_H

#include "platform/platform.h"

// Turns off the thread attach and detach notifications on process attach; gives 1 for every
// notification.
STREAM_ENTRY int DllEntry(HANDLE module, DWORD reason, void* reserved);

#endif  // ZAN_LIBRARY_ENTRY_H
