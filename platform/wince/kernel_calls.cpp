// Kernel services of the platform interface on the Windows CE kernel: critical sections,
// events, waits, time, last error, the local heap and block copies, interlocked operations and
// threads. The call-site arguments are for the host's checks and cost nothing here.
#include "platform/wince/ce_api.h"

namespace {

// A lock record holds a marker word and the kernel's critical section. Zero-filled storage is a
// lock never initialised: deleting it does nothing.
const DWORD LOCK_INITIALISED = 0x4B434F4Cu;  // "LOCK"

struct LockLayout {
    DWORD Marker;
    CRITICAL_SECTION Section;
};
typedef char WinceCheckLock[sizeof(LockLayout) <= sizeof(LockRecord) ? 1 : -1];

LockLayout* LayoutOf(LockRecord* lock) {
    return reinterpret_cast<LockLayout*>(lock);
}

}  // namespace

void LockInitAt(LockRecord* lock, const char* site) {
    (void)site;
    LockLayout* layout = LayoutOf(lock);
    InitializeCriticalSection(&layout->Section);
    layout->Marker = LOCK_INITIALISED;
}

void LockDeleteAt(LockRecord* lock, const char* site) {
    (void)site;
    LockLayout* layout = LayoutOf(lock);
    if (layout->Marker != LOCK_INITIALISED) return;
    DeleteCriticalSection(&layout->Section);
    layout->Marker = 0;
}

void LockEnterAt(LockRecord* lock, const char* site) {
    (void)site;
    EnterCriticalSection(&LayoutOf(lock)->Section);
}

void LockLeaveAt(LockRecord* lock, const char* site) {
    (void)site;
    LeaveCriticalSection(&LayoutOf(lock)->Section);
}

HANDLE EventCreateAt(const char* site) {
    (void)site;
    return CreateEventW(0, FALSE, FALSE, 0);  // auto-reset, not signalled, unnamed
}

int EventModifyAt(HANDLE event, DWORD operation, const char* site) {
    (void)site;
    return (EventModify)(event, operation) ? 1 : 0;
}

// WAIT_SIGNALLED and WAIT_TIMED_OUT are the kernel's own values; a failed wait gives the
// kernel's failure value, which the driver treats as not signalled.
DWORD WaitForEventAt(HANDLE event, DWORD ms, const char* site) {
    (void)site;
    return WaitForSingleObject(event, ms);
}

void SleepMs(DWORD ms) {
    Sleep(ms);
}

DWORD TickCountMs(void) {
    return GetTickCount();
}

void SetError(DWORD code) {
    SetLastError(code);
}

DWORD GetError(void) {
    return GetLastError();
}

int CloseObject(HANDLE handle) {
    return CloseHandle(handle) ? 1 : 0;
}

void* AllocZeroed(DWORD size) {
    return reinterpret_cast<void*>(LocalAlloc(LPTR, size));
}

void FreeMem(void* block) {
    if (block) LocalFree(reinterpret_cast<HANDLE>(block));
}

void MemCopy(void* destination, const void* source, DWORD size) {
    if (size) memmove(destination, source, size);
}

void MemFill(void* destination, BYTE value, DWORD size) {
    if (size) memset(destination, value, size);
}

LONG AtomicIncrement(volatile LONG* value) {
    return InterlockedIncrement(const_cast<LONG*>(value));
}

LONG AtomicDecrement(volatile LONG* value) {
    return InterlockedDecrement(const_cast<LONG*>(value));
}

DWORD AtomicOr(volatile DWORD* value, DWORD bits) {
    LONG* word = reinterpret_cast<LONG*>(const_cast<DWORD*>(value));
    for (;;) {
        LONG old = static_cast<LONG>(*value);
        LONG wanted = static_cast<LONG>(static_cast<DWORD>(old) | bits);
        if (InterlockedCompareExchange(word, wanted, old) == old) return static_cast<DWORD>(old);
    }
}

DWORD AtomicExchange(volatile DWORD* value, DWORD new_value) {
    LONG* word = reinterpret_cast<LONG*>(const_cast<DWORD*>(value));
    return static_cast<DWORD>(InterlockedExchange(word, static_cast<LONG>(new_value)));
}

HANDLE ThreadCreate(ThreadRoutine routine, void* parameter) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The kernel's thread routine uses the C calling convention on x86, as ThreadRoutine does.
    return CreateThread(0, 0, routine, parameter, 0, 0);
}
