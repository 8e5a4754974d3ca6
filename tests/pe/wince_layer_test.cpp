// The target layer's own logic, run on the build machine: DebugOut (the formatter and the text
// helpers it uses are platform/text's, tested in the main suite), how PortRead8/PortWrite8 tell
// an I/O port from a mapped address, the lock records, events and interlocked operations of
// kernel_calls.cpp, and the registry, device and interrupt calls where the target layer adds to
// what it passes on.
// Built like the target (C++98, the SDK's stand-in headers, no system headers) and linked with
// stand-ins for the few kernel and driver-kit calls these files make. Prints one line per failed
// case and exits non-zero when any failed.
#include <stdio.h>

#include "platform/wince/ce_api.h"

namespace {

// Raised by Expect and ExpectText; main turns it into the exit code.
int g_failures = 0;

// ---------------------------------------------------------------------------------------------
// Stand-ins for the target's calls: record what was called
// ---------------------------------------------------------------------------------------------
enum AccessKind { ACCESS_NONE, PORT_READ, PORT_WRITE, REGISTER_READ, REGISTER_WRITE };
// Record sets this together with the address and value below. RegisterCases puts it back to
// ACCESS_NONE before each access, so a result left by the previous one cannot pass.
AccessKind g_last_access = ACCESS_NONE;
DWORD g_last_address = 0;
BYTE g_last_value = 0;
// The latest text given to OutputDebugStringW. It is larger than the 255 characters DebugCases
// allows, so a cut seen there was not made by this buffer.
WCHAR g_debug_line[512];
int g_sections_initialised = 0;
int g_sections_deleted = 0;
// Both flags start as TRUE, the opposite of what KernelCases expects, so the check passes only
// after CreateEventW was really called with FALSE twice.
BOOL g_event_manual_reset = TRUE;
BOOL g_event_initial_state = TRUE;
DWORD g_last_event_function = 0;
DWORD g_last_error = 0;
// Bits the next InterlockedCompareExchange sets in its target before comparing; 0 means no
// interference.
DWORD g_interference_bits = 0;
HKEY g_last_root = 0;
HKEY g_device_key = 0;
DWORD g_window_info_size = 0;
DWORD g_client_info = 0;
HANDLE g_activated = 0;
DWORD g_chained_irq = 0;

void Expect(int ok, const char* what);

void Record(AccessKind kind, BYTE* address, BYTE value) {
    g_last_access = kind;
    // This cast compiles only where a pointer fits into a DWORD, so the test has to be built for a
    // 32-bit target.
    g_last_address = reinterpret_cast<DWORD>(address);
    g_last_value = value;
}

void ZeroBytes(void* block, DWORD size) {
    BYTE* p = static_cast<BYTE*>(block);
    for (DWORD i = 0; i < size; ++i) p[i] = 0;
}

int SameText(const WCHAR* a, const WCHAR* b) {
    // The largest DWORD as the limit makes the bounded comparison cover the texts in full.
    return TextCompareN(a, b, 0xFFFFFFFFu) == 0;
}

// Makes a wide text printable for printf. The capacity counts the terminator and must be at least
// 1, since the closing zero is written even for an empty text; 128 leaves room for 127 characters.
void Narrow(const WCHAR* text, char* out, DWORD capacity) {
    DWORD i = 0;
    for (; text[i] && i + 1 < capacity; ++i)
        out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    out[i] = 0;
}

void Expect(int ok, const char* what) {
    if (!ok) {
        printf("FAIL  %s\n", what);
        ++g_failures;
    }
}

// Compares the full texts but prints at most 127 characters of each, so two long texts that differ
// only near the end look the same in the message.
void ExpectText(const WCHAR* got, const WCHAR* wanted, const char* what) {
    if (SameText(got, wanted)) return;
    char g[128];
    char w[128];
    Narrow(got, g, sizeof g);
    Narrow(wanted, w, sizeof w);
    printf("FAIL  %s: got \"%s\", wanted \"%s\"\n", what, g, w);
    ++g_failures;
}

}  // namespace

extern "C" {
BYTE WINAPI READ_PORT_UCHAR(BYTE* port) {
    Record(PORT_READ, port, 0);
    // Ports answer 0x11 and registers 0x22, so the value PortRead8 returns also shows which of the
    // two calls it came from.
    return 0x11;
}
void WINAPI WRITE_PORT_UCHAR(BYTE* port, BYTE value) {
    Record(PORT_WRITE, port, value);
}
BYTE WINAPI READ_REGISTER_UCHAR(BYTE* address) {
    Record(REGISTER_READ, address, 0);
    return 0x22;
}
void WINAPI WRITE_REGISTER_UCHAR(BYTE* address, BYTE value) {
    Record(REGISTER_WRITE, address, value);
}
BOOLEAN WINAPI HalTranslateBusAddress(INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS, PULONG,
                                      PPHYSICAL_ADDRESS) {
    // Translation is refused here and MmMapIoSpace gives null, so code that tries to map a bus
    // address gets nothing in this test.
    return FALSE;
}
PVOID WINAPI MmMapIoSpace(PHYSICAL_ADDRESS, ULONG, BOOLEAN) {
    return 0;
}
// Hands the caller's own pointer back and succeeds whatever the arguments, null included. The
// refusal RegisterCases expects for a null buffer with bytes therefore has to come from the target
// layer.
HRESULT WINAPI CeOpenCallerBuffer(PVOID* marshalled, PVOID callerPointer, DWORD, DWORD, BOOL) {
    *marshalled = callerPointer;
    return S_OK;
}
HRESULT WINAPI CeCloseCallerBuffer(PVOID, PVOID, DWORD, DWORD) {
    return S_OK;
}
void WINAPI OutputDebugStringW(LPCWSTR text) {
    TextCopyN(g_debug_line, text, sizeof g_debug_line / sizeof g_debug_line[0]);
}

// The kernel's calls that kernel_calls.cpp makes, single-threaded. InterlockedCompareExchange
// can play another thread that changes the word just before the exchange.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->LockCount = 0;
    ++g_sections_initialised;
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION) {
    ++g_sections_deleted;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    ++section->LockCount;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    --section->LockCount;
}
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    g_event_manual_reset = manualReset;
    g_event_initial_state = initialState;
    return reinterpret_cast<HANDLE>(0xE0);
}
BOOL WINAPI(EventModify)(HANDLE, DWORD function) {  // the name in parentheses: not the macro
    g_last_event_function = function;
    return TRUE;
}
DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) {
    // Times out at once whatever the limit, so the wait case takes no real time.
    return WAIT_TIMEOUT;
}
void WINAPI Sleep(DWORD) {}
DWORD WINAPI GetTickCount(void) {
    return 0;
}
void WINAPI SetLastError(DWORD code) {
    // The cases clear g_last_error before a call that should fail, then read it directly or
    // through GetError.
    g_last_error = code;
}
DWORD WINAPI GetLastError(void) {
    return g_last_error;
}
BOOL WINAPI CloseHandle(HANDLE) {
    return TRUE;
}
HANDLE WINAPI LocalAlloc(UINT, UINT) {
    return 0;
}
HANDLE WINAPI LocalFree(HANDLE) {
    return 0;
}
LONG WINAPI InterlockedIncrement(LPLONG addend) {
    return ++*addend;
}
LONG WINAPI InterlockedDecrement(LPLONG addend) {
    return --*addend;
}
LONG WINAPI InterlockedExchange(LPLONG target, LONG value) {
    LONG old = *target;
    *target = value;
    return old;
}
// Plays the exchange with an optional disturbance. With 0x11 in the word and interference bits
// 0x100, a caller that passes comperand 0x11 finds 0x111: nothing is stored and 0x111 comes back.
// A second try with 0x111 then succeeds.
LONG WINAPI InterlockedCompareExchange(LPLONG destination, LONG exchange, LONG comperand) {
    if (g_interference_bits) {
        *destination |= static_cast<LONG>(g_interference_bits);  // another thread got there first
        // Cleared after one use, so later exchanges run undisturbed until a case sets the bits
        // again.
        g_interference_bits = 0;
    }
    // Read after the interference, because the caller has to see the changed word to know that its
    // exchange failed.
    LONG old = *destination;
    if (old == comperand) *destination = exchange;
    return old;
}
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) {
    // Succeeds even without a routine, so the null that KernelCases expects from ThreadCreate must
    // come from a check made before this call.
    return reinterpret_cast<HANDLE>(0x7E);
}

// Registry, device manager and interrupt calls: each answers with the value a case sets.
LONG WINAPI RegOpenKeyExW(HKEY root, LPCWSTR, DWORD, REGSAM, PHKEY result) {
    g_last_root = root;
    *result = reinterpret_cast<HKEY>(0x4B);
    return ERROR_SUCCESS;
}
LONG WINAPI RegCreateKeyExW(HKEY root, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                            PHKEY result, LPDWORD disposition) {
    g_last_root = root;
    *result = reinterpret_cast<HKEY>(0x4C);
    // The disposition pointer is optional in the Win32 call, so null is allowed for here.
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}
LONG WINAPI RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
    // A result other than success or not found, which lets DeviceCases see that the layer hands
    // registry codes through without changing them.
    return ERROR_MORE_DATA;
}
LONG WINAPI RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, LPCBYTE, DWORD) {
    return ERROR_SUCCESS;
}
LONG WINAPI RegDeleteValueW(HKEY, LPCWSTR) {
    return ERROR_FILE_NOT_FOUND;
}
LONG WINAPI RegEnumKeyExW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, void*) {
    return ERROR_NO_MORE_ITEMS;
}
LONG WINAPI RegCloseKey(HKEY) {
    return ERROR_SUCCESS;
}
HKEY WINAPI(OpenDeviceKey)(LPCWSTR) {  // the name in parentheses: not the macro
    // The case chooses the answer: an ordinary key, or INVALID_HANDLE_VALUE to act as a release
    // that reports failure that way.
    return g_device_key;
}
DWORD WINAPI DDKReg_GetWindowInfo(HKEY, PDDKWINDOWINFO info) {
    // Keeps the size the record arrived with; the window information itself is not filled in.
    g_window_info_size = info->cbSize;
    return ERROR_SUCCESS;
}
HANDLE WINAPI ActivateDevice(LPCWSTR, DWORD clientInfo) {
    g_client_info = clientInfo;
    return g_activated;
}
BOOL WINAPI InterruptInitialize(DWORD, HANDLE, LPVOID, DWORD) {
    return TRUE;
}
void WINAPI InterruptDone(DWORD) {}
void WINAPI InterruptDisable(DWORD) {}
HANDLE WINAPI LoadIntChainHandler(LPCWSTR, LPCWSTR, BYTE irq) {
    // The parameter is a byte, so an IRQ of 0x10B cut down on the way would arrive as 0x0B, which
    // is 11 and looks valid. The layer has to refuse such a number before it gets here.
    g_chained_irq = irq;
    return reinterpret_cast<HANDLE>(0x15);
}
BOOL WINAPI KernelLibIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) {
    Expect(returned != 0, "the handler's control request gets a word for its byte count");
    return TRUE;
}
BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    return TRUE;
}
}

namespace {

// ---------------------------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------------------------
void DebugCases() {
    // The values print in hexadecimal without a prefix or leading zeros: 0x3014 becomes 3014.
    DebugOut(L"TempSer=%X,TempPar=%X,subsystemID=%X", 4, 1, 0x3014);
    ExpectText(g_debug_line, L"TempSer=4,TempPar=1,subsystemID=3014", "debug line");
    WCHAR longText[400];
    // 399 characters exceed the limit of 255 yet would fit into g_debug_line, so the length
    // checked below shows the cut made on the way to OutputDebugStringW.
    for (DWORD i = 0; i < 399; ++i) longText[i] = L'a';
    longText[399] = 0;
    DebugOut(L"%s", longText);
    Expect(TextLength(g_debug_line) == 255, "a long debug line is cut to 255 characters");
}

void RegisterCases() {
    struct AccessCase {
        DWORD Address;
        AccessKind Read;
        AccessKind Write;
        const char* What;
    };
    // The rows lie on both sides of the border between port space and mapped addresses: 0xFFFF
    // must still go to the port calls, 0x10000 already to the register calls. Each row names the
    // call expected for a read and for a write.
    const AccessCase cases[] = {
        {0x3F8, PORT_READ, PORT_WRITE, "a COM port's I/O base"},
        {0xD000 + 0x402, PORT_READ, PORT_WRITE, "an extended-control register in port space"},
        {0xFFFF, PORT_READ, PORT_WRITE, "the last I/O port"},
        {0x10000, REGISTER_READ, REGISTER_WRITE, "the first address above the port space"},
        {0xC0801000u, REGISTER_READ, REGISTER_WRITE, "a mapped kernel address"},
    };
    for (DWORD i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        g_last_access = ACCESS_NONE;
        BYTE value = PortRead8(cases[i].Address);
        Expect(g_last_access == cases[i].Read && g_last_address == cases[i].Address &&
                   value == (cases[i].Read == PORT_READ ? 0x11 : 0x22),
               cases[i].What);
        g_last_access = ACCESS_NONE;
        // Reads record a value of 0, so finding 0x5A afterwards proves that the write passed its
        // byte on.
        PortWrite8(cases[i].Address, 0x5A);
        Expect(g_last_access == cases[i].Write && g_last_address == cases[i].Address &&
                   g_last_value == 0x5A,
               cases[i].What);
    }

    // Starts as a non-null pointer, its own address, so that finding null afterwards proves the
    // call stored it.
    void* mapped = &mapped;
    Expect(CallerBufferOpen(&mapped, 0, 0, CALLER_BUFFER_DESCRIPTOR) == 0 && mapped == 0,
           "a null caller buffer of no bytes opens as null");
    // Failure is a negative result, as with an HRESULT; success above is 0.
    Expect(CallerBufferOpen(&mapped, 0, 4, CALLER_BUFFER_DESCRIPTOR) < 0,
           "a null caller buffer with bytes is refused");
}

void KernelCases() {
    // This case must come before the one below, because it expects the count of deleted sections
    // still to be 0. The record is zeroed since an all-zero record is what counts as never
    // initialised.
    LockRecord never;
    ZeroBytes(&never, sizeof never);
    LockDelete(&never);
    Expect(g_sections_deleted == 0, "deleting a lock never initialised leaves the kernel alone");

    LockRecord lock;
    ZeroBytes(&lock, sizeof lock);
    LockInit(&lock);
    LockEnter(&lock);
    LockEnter(&lock);
    LockLeave(&lock);
    LockDelete(&lock);
    // The second delete must not reach the kernel, so the count stays at 1. The totals are
    // absolute, so a lock made earlier in the run would break the check.
    LockDelete(&lock);
    Expect(g_sections_initialised == 1 && g_sections_deleted == 1,
           "a lock's critical section is made once and deleted once");

    Expect(EventCreate() != 0 && !g_event_manual_reset && !g_event_initial_state,
           "events are auto-reset and start not signalled");
    // The loop below runs to a fixed 3, so a new operation needs that bound raised too.
    const DWORD operations[] = {EVENT_PULSE, EVENT_RESET, EVENT_SET};
    for (DWORD i = 0; i < 3; ++i) {
        Expect(EventModify(reinterpret_cast<HANDLE>(0xE0), operations[i]) == 1 &&
                   g_last_event_function == operations[i],
               "event operations reach the kernel unchanged");
    }
    Expect(WaitForEvent(reinterpret_cast<HANDLE>(0xE0), 10) == WAIT_TIMED_OUT,
           "a wait that times out gives WAIT_TIMED_OUT");

    // One word runs through the following checks, each starting from the value the last one left:
    // 0x10, 0x11, 0x113 and then 7. Reordering them changes the expected values.
    volatile DWORD word = 0x10;
    Expect(AtomicOr(&word, 0x01) == 0x10 && word == 0x11, "or gives the old value");
    // Sets up one change by another thread: the word goes from 0x11 to 0x111 just before the
    // exchange. The or must then give 0x111 as the old value and leave 0x113, keeping the foreign
    // bit.
    g_interference_bits = 0x100;
    Expect(AtomicOr(&word, 0x02) == 0x111 && word == 0x113,
           "or retries when the word changed under it and keeps the other bits");
    Expect(AtomicExchange(&word, 7) == 0x113 && word == 7, "exchange gives the old value");
    volatile LONG count = 1;
    Expect(AtomicIncrement(&count) == 2 && AtomicDecrement(&count) == 1,
           "increment and decrement give the new value");

    g_last_error = 0;
    Expect(ThreadCreate(0, 0) == 0 && GetError() == ERROR_INVALID_PARAMETER,
           "a thread without a routine is refused");
}

void DeviceCases() {
    REGKEY key = 0;
    DWORD disposition = 0;
    Expect(KeyOpen(L"Drivers\\Active", &key) == ERROR_SUCCESS && g_last_root == HKEY_LOCAL_MACHINE,
           "keys open under HKEY_LOCAL_MACHINE");
    // Cleared so that KeyCreate has to pass the root itself; the value left by KeyOpen would
    // satisfy the check otherwise.
    g_last_root = 0;
    Expect(KeyCreate(L"Drivers\\BuiltIn\\ZanPciToSerial1", &key, &disposition) == ERROR_SUCCESS &&
               g_last_root == HKEY_LOCAL_MACHINE && disposition == REG_CREATED_NEW_KEY,
           "keys are made under HKEY_LOCAL_MACHINE with their disposition");
    DWORD size = 2;
    Expect(KeyQueryValue(key, L"IoBase", 0, 0, &size) == ERROR_MORE_DATA,
           "registry results come back unchanged");

    g_device_key = reinterpret_cast<HKEY>(0x77);
    Expect(OpenDeviceKey(L"Drivers\\Active\\01") == reinterpret_cast<REGKEY>(0x77),
           "the device key the device manager gives");
    // Callers test the device key for null, so INVALID_HANDLE_VALUE must not get through to them
    // as if it were a key.
    g_device_key = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    Expect(OpenDeviceKey(L"Drivers\\Active\\01") == 0,
           "an older release's failure value comes back as null");

    WindowInfo info;
    ZeroBytes(&info, sizeof info);
    // The size has to be set before the call. The check for 116 also pins the record's layout: a
    // field that changes its size makes this case fail.
    info.cbSize = sizeof info;
    Expect(ReadWindowInfo(key, &info) == 0 && g_window_info_size == 116,
           "the window record reaches the registry helper with its size");

    // The kernel's failure value here is INVALID_HANDLE_VALUE, while DeviceActivate reports
    // failure as null. The client word is checked as well, which shows that the call was made.
    g_activated = INVALID_HANDLE_VALUE;
    Expect(DeviceActivate(L"Drivers\\BuiltIn\\ZanPciToSerial1", 0xC11E) == 0 &&
               g_client_info == 0xC11E,
           "a failed activation comes back as null; the client word is passed on");
    g_activated = reinterpret_cast<HANDLE>(0xDE);
    Expect(
        DeviceActivate(L"Drivers\\BuiltIn\\ZanPciToSerial1", 1) == reinterpret_cast<HANDLE>(0xDE),
        "an activated device's handle");
    // g_activated still holds 0xDE from the case above, so a null result can only come from the
    // layer refusing the missing path.
    g_last_error = 0;
    Expect(DeviceActivate(0, 1) == 0 && g_last_error == ERROR_INVALID_PARAMETER,
           "activation without a key path is refused");

    Expect(IsrChainLoad(L"zaniisr44x.dll", L"ZanISRHandler44x", 11) != 0 && g_chained_irq == 11,
           "the handler is chained to the IRQ");
    g_last_error = 0;
    Expect(IsrChainLoad(L"zaniisr44x.dll", L"ZanISRHandler44x", 0x10B) == 0 &&
               g_last_error == ERROR_INVALID_PARAMETER,
           "an IRQ beyond a byte is refused, not cut");
    DWORD out = 0;
    Expect(IsrControl(reinterpret_cast<HANDLE>(0x15), 1, 0, 0, &out, sizeof out) == 1,
           "a control request to the handler");
}

}  // namespace

// Runs the groups in a fixed order in one process, where they share the recorded state above. The
// summary line is printed even when nothing failed, and a failed case does not stop the ones after
// it.
int main() {
    DebugCases();
    RegisterCases();
    KernelCases();
    DeviceCases();
    printf("wince_layer_test: %d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
