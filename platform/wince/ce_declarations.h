// The Windows CE 6.0 types, constants and calls this driver and its bring-up program use, declared
// from the platform's API reference for build machines that have no SDK (the PE check). With the
// SDK present its own headers are used and this file is not read. Names, types and values follow
// the reference pages; only what is used here is declared. To declare another call, add its
// prototype below and its name to the export list of the library it comes from
// (platform/wince/coredll.names or ceddk.names).
//
// Calling convention: on x86 the CE system API uses the C calling convention (the reference's
// WINAPI is cdecl there, not the desktop's stdcall), so imported names carry no @n suffix.
#ifndef ZAN_PLATFORM_WINCE_CE_DECLARATIONS_H
#define ZAN_PLATFORM_WINCE_CE_DECLARATIONS_H

#include <stdarg.h>
#include <stddef.h>

// Function pointers carry the convention too (LPTHREAD_START_ROUTINE below), so a routine handed
// to the system must be cdecl as well.
#define WINAPI __cdecl

// ---------------------------------------------------------------------------------------------
// Base types (ILP32: DWORD and LONG are the 32-bit long types)
// ---------------------------------------------------------------------------------------------
typedef unsigned char BYTE;
// One byte, unlike the int-sized BOOL, so the two must not be swapped in a prototype: a caller
// would read the wrong width of the result.
typedef unsigned char BOOLEAN;
typedef unsigned short WORD;
// Is 32 bits only where long is; PlatformCheckDword in platform.h stops the build elsewhere.
typedef unsigned long DWORD;
typedef long LONG;
typedef unsigned long ULONG;
// The same size as DWORD but a distinct type, so a UINT* does not convert to LPDWORD.
typedef unsigned int UINT;
typedef int BOOL;
// The build must use a 16-bit wchar_t, which PlatformCheckWchar in platform.h enforces; the W
// calls below take 16-bit text.
typedef wchar_t WCHAR;
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef LONG* LPLONG;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD REGSAM;
typedef long HRESULT;
// A pointer to a structure that is never defined gives the key a type of its own: a HANDLE does
// not become an HKEY without a cast, though an HKEY still converts to HANDLE silently.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

#define TRUE 1
#define FALSE 0

// The SDK's record also has unnamed members and a 64-bit view; the named halves serve C++98.
union LARGE_INTEGER {
    // The halves are reached through u, as in result.u.LowPart, and the low half comes first, as
    // in a little-endian 64-bit value.
    struct {
        DWORD LowPart;
        // Signed, unlike HighPart of PhysicalAddress in platform.h, so bus_calls.cpp casts it in
        // both directions; the bits stay the same.
        LONG HighPart;
    } u;
};
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef LARGE_INTEGER* PPHYSICAL_ADDRESS;

// The values are passed on to the system, so they are written out. PCIBus must stay equal to
// BUS_PCI in platform.h, because TranslateBusAddress casts that word straight to this type.
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5
} INTERFACE_TYPE;

// The kernel's critical section: five 32-bit words.
struct CRITICAL_SECTION {
    // The section takes 20 bytes, while LockRecord in platform.h offers 24, so a section and one
    // more word fit in that storage.
    unsigned int LockCount;
    HANDLE OwnerThread;
    HANDLE hCrit;
    DWORD needtrap;
    DWORD dwContentions;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// Declared but not defined, as is OVERLAPPED below: code can pass null or a pointer but cannot
// create such a record.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

// The window record of the registry helper: bus, interface and up to six windows of each kind.
#define MAX_DEVICE_WINDOWS 6
struct DEVICEWINDOW {
    DWORD dwBase;
    DWORD dwLen;
};
// Twenty-nine words, 4 + 12 + 1 + 12, make 116 bytes in the same order as WindowInfo in
// platform.h. A change to one layout must be made in the other.
struct DDKWINDOWINFO {
    // Set to the record's size before DDKReg_GetWindowInfo is called.
    DWORD cbSize;
    DWORD dwBusNumber;
    DWORD dwInterfaceType;
    // Tells how many entries of ioWindows are in use; dwNumMemWindows does the same for
    // memWindows.
    DWORD dwNumIoWindows;
    DEVICEWINDOW ioWindows[MAX_DEVICE_WINDOWS];
    DWORD dwNumMemWindows;
    DEVICEWINDOW memWindows[MAX_DEVICE_WINDOWS];
};
typedef DDKWINDOWINFO* PDDKWINDOWINFO;

// ---------------------------------------------------------------------------------------------
// Constants (macros, as the SDK has them)
// ---------------------------------------------------------------------------------------------
#define ERROR_SUCCESS 0L
// The registry calls return these codes directly, whereas calls with a BOOL or HANDLE result leave
// them for GetLastError.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_OPEN_FAILED 110L
// The 234 that platform.h promises from KeyQueryValue and KeyEnumSubkey when a buffer is too
// small.
#define ERROR_MORE_DATA 234L
// Marks the normal end of an enumeration with RegEnumKeyExW, not a failure.
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_FOUND 1168L

#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
// Several zero-terminated texts in a row, closed by one more zero.
#define REG_MULTI_SZ 7
// This and the next value are what RegCreateKeyExW stores in *disposition.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
#define REG_OPTION_NON_VOLATILE 0x00000000L
// A predefined handle that can be used without opening it first.
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG)0x80000002)

// The operations of EventModify: codes to choose one from, not bits to combine.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

#define WAIT_OBJECT_0 0x00000000L
// PlatformCheckWait in platform.h stops the build if this or WAIT_OBJECT_0 differs from the values
// of WaitResult.
#define WAIT_TIMEOUT 258L
// Has the same bits as INFINITE, but this one is a result of a wait and INFINITE is a timeout
// given to it.
#define WAIT_FAILED 0xFFFFFFFFUL
#define INFINITE 0xFFFFFFFFUL

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
// DisableThreadLibraryCalls stops the two thread reasons for a library; the process reasons still
// arrive.
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
// Fixed memory makes the handle from LocalAlloc the block's address itself, so it can be used as a
// pointer without locking, and it starts zero-filled.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// The same bits as ACCESS_READ and ACCESS_WRITE in platform.h.
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// CreateFileW reports failure with this value, not with null as CreateEventW and CreateThread do,
// so the test depends on the call.
#define INVALID_HANDLE_VALUE ((HANDLE)(long)-1)

#define S_OK ((HRESULT)0L)

// The serial records and their constants, which the SDK's main header brings in as well.
struct DCB {
    // Holds sizeof(DCB), 28 bytes, and is set by the caller before the record is used.
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    // Two bits wide, since it holds one of the DTR_CONTROL_ values 0 to 2 and not a plain flag.
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    // Two bits wide for the RTS_CONTROL_ values 0 to 3.
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // Fills the flags up to exactly 32 bits (15 used and 17 spare), which keeps wReserved at
    // offset 12.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
struct COMMTIMEOUTS {
    // The longest gap in milliseconds between two received bytes. MAXDWORD here with both read
    // totals at 0 makes a read return at once with what has already arrived.
    DWORD ReadIntervalTimeout;
    // A read's total limit is this value times the bytes asked for, plus the constant: 2 and 100
    // give 200 ms for 50 bytes. The write pair works the same way.
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    // Completes the seven flags to one 32-bit word, so cbInQue lies at offset 4.
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
struct COMMPROP {
    // The size of the whole record in bytes, which can exceed sizeof(COMMPROP) when provider data
    // follows at the end.
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    // The start of a tail of variable length, so the declared size covers only its first
    // character.
    WCHAR wcProvChar[1];
};

#define MAXDWORD 0xffffffff
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// The stop-bit values are codes, not counts: 0 is one stop bit, 1 is one and a half and 2 is two.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03
// Event bits, combined into the mask for SetCommMask and handed back by WaitCommEvent.
#define EV_RXCHAR 0x0001
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100
// Line error bits that ClearCommError reports through its errors argument.
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_PTO 0x0200
#define CE_IOE 0x0400
#define CE_DNS 0x0800
#define CE_OOP 0x1000
#define CE_MODE 0x8000
// Bits of GetCommModemStatus, placed as in the upper half of a 16550 modem status register. They
// differ from the EV_ bits: CTS is 0x0010 here but 0x0008 there.
#define MS_CTS_ON 0x0010
#define MS_DSR_ON 0x0020
#define MS_RING_ON 0x0040
#define MS_RLSD_ON 0x0080
// The ABORT bits end pending reads or writes, while the CLEAR bits discard queued data; they can
// be combined in one PurgeComm call.
#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008
// Codes for EscapeCommFunction, one per call. They are not bits: SETXOFF and SETXON combined would
// read as SETRTS.
#define SETXOFF 1
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define SETBREAK 8
#define CLRBREAK 9

// ---------------------------------------------------------------------------------------------
// Kernel core library (coredll)
// ---------------------------------------------------------------------------------------------
extern "C" {
// Synchronisation, time, errors, memory
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
// The owning thread may enter again without blocking, but must leave once for each entry before
// another thread gets in.
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
// With manualReset FALSE, a wait that succeeds resets the event and releases one thread. Gives
// null on failure.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name);
BOOL WINAPI EventModify(HANDLE event, DWORD function);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void WINAPI Sleep(DWORD milliseconds);
// Wraps to 0 after about 49.7 days, so compare times by unsigned difference: from 0xFFFFFFF0 to
// 0x10 is 0x20, or 32 ms.
DWORD WINAPI GetTickCount(void);
void WINAPI SetLastError(DWORD code);
DWORD WINAPI GetLastError(void);
BOOL WINAPI CloseHandle(HANDLE object);
HANDLE WINAPI LocalAlloc(UINT flags, UINT bytes);
// Gives null on success and the handle itself on failure, the reverse of LocalAlloc.
HANDLE WINAPI LocalFree(HANDLE memory);
LONG WINAPI InterlockedIncrement(LPLONG addend);
LONG WINAPI InterlockedDecrement(LPLONG addend);
// Gives the old value, whereas the increment and decrement above give the new one.
LONG WINAPI InterlockedExchange(LPLONG target, LONG value);
// Stores exchange only if the target equals comperand and gives the old value either way; a result
// equal to comperand means the store happened. A retry loop over it can build other atomic
// operations.
LONG WINAPI InterlockedCompareExchange(LPLONG destination, LONG exchange, LONG comperand);
// The handle must be closed by its owner; closing it does not end the thread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                           LPDWORD threadId);
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);

// Registry
LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                            DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES attributes,
                            PHKEY result, LPDWORD disposition);
// The size counts bytes, not characters, going in as the buffer's capacity and coming out as the
// data's size. Null data asks for the size alone.
LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD size);
// The size is in bytes and includes the terminator of a text: "COM" takes 8.
LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, LPCBYTE data,
                           DWORD size);
LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Unlike the value calls, nameLength counts characters. It is overwritten with the name's length,
// without the terminator, so it must be set again before each call.
LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                          LPWSTR className, LPDWORD classLength, void* lastWriteTime);
LONG WINAPI RegCloseKey(HKEY key);

// Device manager, interrupts, installable handlers, caller buffers
HKEY WINAPI OpenDeviceKey(LPCWSTR activeKey);
HANDLE WINAPI ActivateDevice(LPCWSTR deviceKey, DWORD clientInfo);
BOOL WINAPI InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size);
// The interrupt stays masked after it is delivered until this call, so the service thread makes it
// once the device has been handled.
void WINAPI InterruptDone(DWORD sysIntr);
void WINAPI InterruptDisable(DWORD sysIntr);
// The line number is a single byte, while IsrChainLoad in platform.h takes a DWORD, so only values
// up to 255 pass unchanged.
HANDLE WINAPI LoadIntChainHandler(LPCWSTR fileName, LPCWSTR functionName, BYTE irq);
BOOL WINAPI KernelLibIoControl(HANDLE library, DWORD code, LPVOID input, DWORD inputSize,
                               LPVOID output, DWORD outputSize, LPDWORD returned);
HRESULT WINAPI CeOpenCallerBuffer(PVOID* marshalled, PVOID callerPointer, DWORD size,
                                  DWORD descriptor, BOOL forceDuplicate);
// Takes the pointer that CeOpenCallerBuffer gave, with the same caller pointer, size and
// descriptor as that call.
HRESULT WINAPI CeCloseCallerBuffer(PVOID marshalled, PVOID callerPointer, DWORD size,
                                   DWORD descriptor);

// Debug output
void WINAPI OutputDebugStringW(LPCWSTR text);

// Files and devices, for applications
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                          HANDLE templateFile);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done,
                     LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done,
                      LPOVERLAPPED overlapped);
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                            DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped);

// Serial communications, for applications
BOOL WINAPI GetCommState(HANDLE file, DCB* dcb);
// Applies the whole record, so callers start from GetCommState and change only the fields they
// mean to.
BOOL WINAPI SetCommState(HANDLE file, DCB* dcb);
BOOL WINAPI GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL WINAPI SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL WINAPI GetCommMask(HANDLE file, LPDWORD mask);
BOOL WINAPI SetCommMask(HANDLE file, DWORD mask);
// Blocks until an event of the current mask occurs. Changing the mask with SetCommMask meanwhile
// ends the wait with *events set to 0.
BOOL WINAPI WaitCommEvent(HANDLE file, LPDWORD events, LPOVERLAPPED overlapped);
BOOL WINAPI ClearCommError(HANDLE file, LPDWORD errors, COMSTAT* stat);
BOOL WINAPI PurgeComm(HANDLE file, DWORD flags);
BOOL WINAPI EscapeCommFunction(HANDLE file, DWORD function);
BOOL WINAPI GetCommModemStatus(HANDLE file, LPDWORD status);
BOOL WINAPI GetCommProperties(HANDLE file, COMMPROP* properties);
BOOL WINAPI SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL WINAPI TransmitCommChar(HANDLE file, char c);
BOOL WINAPI SetCommBreak(HANDLE file);
BOOL WINAPI ClearCommBreak(HANDLE file);

// The C runtime routines the kernel core library exports (the compiler may call these for
// block copies and fills).
void* __cdecl memcpy(void* destination, const void* source, size_t size);
// Allows the two blocks to overlap, which memcpy does not.
void* __cdecl memmove(void* destination, const void* source, size_t size);
void* __cdecl memset(void* destination, int value, size_t size);
int __cdecl printf(const char* format, ...);

// ---------------------------------------------------------------------------------------------
// Driver kit (ceddk)
// ---------------------------------------------------------------------------------------------
BYTE WINAPI READ_PORT_UCHAR(BYTE* port);
// The pointer type only carries a port number; PortWrite8 in bus_calls.cpp casts the 32-bit word
// to it for ports below 0x10000.
void WINAPI WRITE_PORT_UCHAR(BYTE* port, BYTE value);
BYTE WINAPI READ_REGISTER_UCHAR(BYTE* address);
void WINAPI WRITE_REGISTER_UCHAR(BYTE* address, BYTE value);
// The space word goes both ways: 1 asks for I/O space, and 0 on return means the address is memory
// and must be mapped before use.
BOOLEAN WINAPI HalTranslateBusAddress(INTERFACE_TYPE interfaceType, ULONG busNumber,
                                      PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                                      PPHYSICAL_ADDRESS translated);
// Device registers need cacheEnable FALSE, or reads could come from the cache and not from the
// device. Gives null on failure.
PVOID WINAPI MmMapIoSpace(PHYSICAL_ADDRESS physical, ULONG bytes, BOOLEAN cacheEnable);
DWORD WINAPI DDKReg_GetWindowInfo(HKEY key, PDDKWINDOWINFO info);
}

#endif  // ZAN_PLATFORM_WINCE_CE_DECLARATIONS_H
