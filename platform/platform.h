// The driver's one view of the operating system. Every kernel and driver-kit operation the
// driver uses is declared here; platform/host implements them on the simulated device and
// platform/wince on Windows CE 6.0. Written in C++98 for the target's compiler.
//
// Data model: ILP32, 16-bit wchar_t. Pointers travel through 32-bit words.
#ifndef ZAN_PLATFORM_PLATFORM_H
#define ZAN_PLATFORM_PLATFORM_H

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------
// The SDK owns the base types and the constants below that carry its names (it defines them as
// macros, DWORD as unsigned long); this header adds only its own. On the target that is the
// SDK's <windows.h>; on build machines without the SDK (the simulated device, the PE check) the
// project's stand-in of sdk/include, so both builds declare every type and record once.
#include <windows.h>

// Registry key handle; root is always HKLM. The SDK's own OpenDeviceKey gives one.
typedef HKEY REGKEY;

// Compile-time checks of the data model (C++98 has no static_assert).
typedef char PlatformCheckDword[sizeof(DWORD) == 4 ? 1 : -1];
typedef char PlatformCheckWchar[sizeof(WCHAR) == 2 ? 1 : -1];
typedef char PlatformCheckPointer[sizeof(void*) == 4 ? 1 : -1];

// A 64-bit bus or physical address as two 32-bit halves (C++98 has no 64-bit integer type).
struct PhysicalAddress {
    DWORD LowPart;
    DWORD HighPart;
};

// Opaque storage for a re-entrant lock embedded in the driver's records. Zero-filled storage is
// "never initialised"; the platform keeps its own state behind it.
struct LockRecord {
    DWORD Opaque[6];
};

// Window information record read by ReadWindowInfo: 116 bytes of 32-bit words.
struct WindowRange {
    DWORD dwBase;
    DWORD dwLen;
};
struct WindowInfo {
    DWORD cbSize;  // caller presets to 116
    DWORD dwBusNumber;
    DWORD dwInterfaceType;
    DWORD dwNumIoWindows;
    WindowRange IoWindows[6];
    DWORD dwNumMemWindows;
    WindowRange MemWindows[6];
};
typedef char PlatformCheckWindowInfo[sizeof(WindowInfo) == 116 ? 1 : -1];

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------
enum WaitResult { WAIT_SIGNALLED = 0, WAIT_TIMED_OUT = 258 };
typedef char
    PlatformCheckWait[WAIT_SIGNALLED == WAIT_OBJECT_0 && WAIT_TIMED_OUT == WAIT_TIMEOUT ? 1 : -1];
const DWORD WAIT_FOREVER = 0xFFFFFFFFu;

const DWORD BUS_PCI = 5;  // interface type of TranslateBusAddress
const DWORD ADDRESS_SPACE_MEMORY = 0;
const DWORD ADDRESS_SPACE_IO = 1;

const DWORD ACCESS_READ = 0x80000000u;
const DWORD ACCESS_WRITE = 0x40000000u;

const DWORD CALLER_BUFFER_DESCRIPTOR = 4;  // descriptor word of CallerBufferOpen/Close

// ---------------------------------------------------------------------------------------------
// Call sites. The host reports misuse of locks and events with the file and line of the call and
// keys lock classes by the site of LockInit; the target ignores the site, so its image carries
// none of these texts.
// ---------------------------------------------------------------------------------------------
#define PLATFORM_STR2(x) #x
#define PLATFORM_STR(x) PLATFORM_STR2(x)
#if defined(UNDER_CE)
#define PLATFORM_SITE 0
#else
#define PLATFORM_SITE __FILE__ ":" PLATFORM_STR(__LINE__)
#endif

// ---------------------------------------------------------------------------------------------
// Driver kit
// ---------------------------------------------------------------------------------------------
BYTE PortRead8(DWORD port);
void PortWrite8(DWORD port, BYTE value);

// Non-zero on success. *addressSpace stays 1 for an I/O-port result and becomes 0 for memory.
int TranslateBusAddress(DWORD interfaceType, DWORD busNumber, PhysicalAddress busAddress,
                        DWORD* addressSpace, PhysicalAddress* translated);
// A usable register address (as a 32-bit word) or null.
void* MapIoSpace(PhysicalAddress physical, DWORD length, int cached);

// ---------------------------------------------------------------------------------------------
// Kernel: locks (re-entrant), events, waits, time, errors, memory
// ---------------------------------------------------------------------------------------------
void LockInitAt(LockRecord* lock, const char* site);
void LockDeleteAt(LockRecord* lock, const char* site);
void LockEnterAt(LockRecord* lock, const char* site);
void LockLeaveAt(LockRecord* lock, const char* site);
#define LockInit(lock) LockInitAt((lock), PLATFORM_SITE)
#define LockDelete(lock) LockDeleteAt((lock), PLATFORM_SITE)
#define LockEnter(lock) LockEnterAt((lock), PLATFORM_SITE)
#define LockLeave(lock) LockLeaveAt((lock), PLATFORM_SITE)

HANDLE EventCreateAt(const char* site);  // auto-reset, not signalled; null on failure
int EventModifyAt(HANDLE event, DWORD operation, const char* site);  // EVENT_PULSE/RESET/SET
DWORD WaitForEventAt(HANDLE event, DWORD ms, const char* site);      // WAIT_SIGNALLED or TIMED_OUT
#define EventCreate() EventCreateAt(PLATFORM_SITE)
#define EventModify(event, operation) EventModifyAt((event), (operation), PLATFORM_SITE)
#define WaitForEvent(event, ms) WaitForEventAt((event), (ms), PLATFORM_SITE)

void SleepMs(DWORD ms);  // 0 yields
DWORD TickCountMs(void);

void SetError(DWORD code);
DWORD GetError(void);
int CloseObject(HANDLE handle);

void* AllocZeroed(DWORD size);
void FreeMem(void* block);

// Atomic operations on 32-bit words (the kernel's interlocked operations on the target).
LONG AtomicIncrement(volatile LONG* value);                    // gives the new value
LONG AtomicDecrement(volatile LONG* value);                    // gives the new value
DWORD AtomicOr(volatile DWORD* value, DWORD bits);             // gives the old value
DWORD AtomicExchange(volatile DWORD* value, DWORD new_value);  // gives the old value

// ---------------------------------------------------------------------------------------------
// Registry (root HKLM; 0 = success, else a Win32 error code)
// ---------------------------------------------------------------------------------------------
LONG KeyOpen(const WCHAR* path, REGKEY* key);
LONG KeyCreate(const WCHAR* path, REGKEY* key, DWORD* disposition);
// With data null, reports the size in *size. 234 when the buffer is too small (with the size).
LONG KeyQueryValue(REGKEY key, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size);
LONG KeySetValue(REGKEY key, const WCHAR* name, DWORD type, const BYTE* data, DWORD size);
LONG KeyDeleteValue(REGKEY key, const WCHAR* name);
// *length: in, capacity in characters; out, the name's length. 259 past the last subkey, 234
// when the name does not fit.
LONG KeyEnumSubkey(REGKEY key, DWORD index, WCHAR* name, DWORD* length);
LONG KeyClose(REGKEY key);

#if !defined(UNDER_CE)
REGKEY OpenDeviceKey(const WCHAR* activeKeyPath);  // the device's own key, or null
#else
// The SDK's own OpenDeviceKey has this very signature; the platform's version takes another name.
REGKEY DeviceKeyOpen(const WCHAR* activeKeyPath);
#define OpenDeviceKey(activeKeyPath) DeviceKeyOpen(activeKeyPath)
#endif
LONG ReadWindowInfo(REGKEY deviceKey, WindowInfo* info);  // 0 on success

// ---------------------------------------------------------------------------------------------
// Interrupts, threads, installable handlers, devices
// ---------------------------------------------------------------------------------------------
int IntrInit(DWORD sysIntr, HANDLE event, void* data, DWORD size);  // non-zero on success
void IntrDone(DWORD sysIntr);
void IntrDisable(DWORD sysIntr);

typedef DWORD (*ThreadRoutine)(void* parameter);
HANDLE ThreadCreate(ThreadRoutine routine, void* parameter);

HANDLE IsrChainLoad(const WCHAR* library, const WCHAR* entry, DWORD irq);  // handle or null
int IsrControl(HANDLE handler, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize);  // non-zero on success

// Activates the device whose key is keyPath (under HKLM); keeps clientWord as "ClientInfo" and
// runs the driver's _Init nested inside this call. Device handle or null.
HANDLE DeviceActivate(const WCHAR* keyPath, DWORD clientWord);

// Negative on failure.
LONG CallerBufferOpen(void** mapped, void* callerPointer, DWORD size, DWORD descriptor);
void CallerBufferClose(void* mapped, void* callerPointer, DWORD size, DWORD descriptor);

// ---------------------------------------------------------------------------------------------
// Debug output and library notifications
// ---------------------------------------------------------------------------------------------
// Formats as TextFormatN does (platform/text/text_format.h lists the conversions). The target
// cuts a line at 255 characters.
void DebugOut(const WCHAR* format, ...);
void DisableThreadNotifications(HANDLE module);

// ---------------------------------------------------------------------------------------------
// Text and memory helpers (wide texts are 16-bit; never use the C library's wide functions).
// The text helpers are one source for both platforms, platform/text.
// ---------------------------------------------------------------------------------------------
DWORD TextLength(const WCHAR* text);
// Compares at most count characters; <0, 0, >0 as the first differing character.
int TextCompareN(const WCHAR* a, const WCHAR* b, DWORD count);
// Copies at most count characters, stopping after the terminator; pads the rest with zeros.
// Like the C library's bounded copy, it does not terminate a text of count or more characters.
void TextCopyN(WCHAR* destination, const WCHAR* source, DWORD count);
// Formats into destination, never writing more than capacity characters including the
// terminator. Gives the characters written (without the terminator), or -1 when truncated.
// %d %i %u %x %X %o %c %s (wide) %S (narrow) %p %%, '-' and '0' flags, widths, text precision.
int TextFormatN(WCHAR* destination, DWORD capacity, const WCHAR* format, ...);
// Unsigned value to text in radix 2..36 (capital letters); destination needs 33 characters.
WCHAR* TextFromUnsigned(DWORD value, WCHAR* destination, DWORD radix);

void MemCopy(void* destination, const void* source, DWORD size);
void MemFill(void* destination, BYTE value, DWORD size);

// ---------------------------------------------------------------------------------------------
// Stream interface: what the device manager calls by name (<Prefix>_Init and so on)
// ---------------------------------------------------------------------------------------------
typedef DWORD (*StreamInit)(const WCHAR* activeKeyPath, const void* busContext);
typedef DWORD (*StreamDeinit)(DWORD deviceContext);
typedef DWORD (*StreamOpen)(DWORD deviceContext, DWORD access, DWORD shareMode);
typedef DWORD (*StreamClose)(DWORD openContext);
typedef DWORD (*StreamRead)(DWORD openContext, void* buffer, DWORD count);
typedef DWORD (*StreamWrite)(DWORD openContext, const void* buffer, DWORD count);
typedef DWORD (*StreamSeek)(DWORD openContext, LONG amount, DWORD type);
typedef DWORD (*StreamIoControl)(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual);
typedef DWORD (*StreamPower)(DWORD deviceContext);
typedef int (*LibraryEntry)(HANDLE module, DWORD reason, void* reserved);

// Exported entry points are plain C names, found by the device manager in the export table. On
// the target the .def file is the export list.
#if defined(_MSC_VER) || defined(UNDER_CE)
#define STREAM_ENTRY extern "C"
#else
#define STREAM_ENTRY extern "C" __attribute__((visibility("default")))
#endif

#endif  // ZAN_PLATFORM_PLATFORM_H
