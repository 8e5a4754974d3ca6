// The kernel core library (coredll.dll) and driver kit (ceddk.dll) calls of the target, over the
// host platform layer: platform/wince read backwards. Each binding gives the target call's
// result and last error, and costs in virtual time what the platform operation it stands for
// costs on the host, so a PE driver runs to the same virtual times as the Linux module.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/memory.h"
#include "sim/pe/bindings.h"
#include "sim/pe/loaded_images.h"
#include "sim/registry.h"
#include "sim/wide.h"

namespace zan::sim::pe {

namespace {

using zan::host::device;
using zan::host::kernel;

// The target's values these calls use.
constexpr DWORD kHkeyLocalMachine = 0x80000002u;
constexpr DWORD kLmemZeroInit = 0x0040;
constexpr DWORD kLmemMoveable = 0x0002;
constexpr DWORD kCreateSuspended = 0x00000004;
constexpr DWORD kErrorNotSupported = 50;
constexpr std::uint32_t kLockLive = 0x4B434F4Cu;     // the kernel's marks in a lock's first word
constexpr std::uint32_t kLockDeleted = 0x44454144u;  // (sim/kernel.cpp)

std::string hex(std::uintptr_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// ---- Names of places, kept for the life of the process ------------------------------------------
// The kernel keys lock classes and reports misuse by a site text. The driver's image passes no
// call sites, so a lock's class is where the lock lives, and an event call's site is where the
// image called from; both are named once and then found by number or address. Every lock call
// looks its class up, so a look-up is a bounds check and an index; names are only added (under
// the mutex), never moved or removed.
class Sites {
  public:
    // The number of a name (from 1), made on first use; 0 once the table is full.
    std::uint32_t number(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = numbers_.emplace(name, 0);
        if (fresh) {
            std::uint32_t count = count_.load(std::memory_order_relaxed);
            if (count == kCapacity) {
                numbers_.erase(it);
                return 0;
            }
            names_[count] = &it->first;
            it->second = count + 1;
            count_.store(count + 1, std::memory_order_release);
        }
        return it->second;
    }
    const char* text(std::uint32_t number) const {
        return number >= 1 && number <= count_.load(std::memory_order_acquire)
                   ? names_[number - 1]->c_str()
                   : nullptr;
    }
    // The name itself, numbered when there is room.
    const char* textOf(const std::string& name) {
        if (const char* t = text(number(name))) return t;
        std::lock_guard lock(mutex_);
        return overflow_.insert(name).first->c_str();
    }
    // The site of a call from the image, by its return address.
    const char* caller(void* returnAddress) {
        auto at = reinterpret_cast<std::uintptr_t>(returnAddress);
        std::uint32_t known = callerCount_.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < known; ++i) {
            if (callers_[i].first == at) return text(callers_[i].second);
        }
        const char* site = textOf("called from " + placeName(returnAddress));
        std::uint32_t n = number(site);
        std::lock_guard lock(mutex_);
        std::uint32_t count = callerCount_.load(std::memory_order_relaxed);
        if (n != 0 && count < kCallers) {
            callers_[count] = {at, n};
            callerCount_.store(count + 1, std::memory_order_release);
        }
        return site;
    }

  private:
    static constexpr std::uint32_t kCapacity = 4096;  // places: a few per kind of record
    static constexpr std::uint32_t kCallers = 64;     // call sites of the image's platform layer

    std::mutex mutex_;
    std::map<std::string, std::uint32_t> numbers_;
    std::set<std::string> overflow_;
    std::unique_ptr<const std::string* []> names_ { new const std::string*[kCapacity] };
    std::atomic<std::uint32_t> count_{0};
    std::pair<std::uintptr_t, std::uint32_t> callers_[kCallers] = {};
    std::atomic<std::uint32_t> callerCount_{0};
};

Sites& sites() {
    static Sites* instance = new Sites;  // for the life of the process, like the images
    return *instance;
}

#define PE_CALL_SITE sites().caller(__builtin_return_address(0))

// ---- Locks: the kernel's critical section is the lock -----------------------------------------
// The kernel keeps its marks in the first two words of the section (five words) as it does in a
// LockRecord; the third word holds the number of the lock's class name.
std::uint32_t* words(void* section) {
    return static_cast<std::uint32_t*>(section);
}

const char* lockClassOf(void* section) {
    if (!section) return "a null lock";
    std::uint32_t* w = words(section);
    if (w[0] == kLockLive || w[0] == kLockDeleted) {
        if (const char* name = sites().text(w[2])) return name;
    }
    return sites().textOf(placeName(section));  // never initialised here
}

PE_CALLBACK void InitializeCriticalSection(void* section) {
    if (!section) {
        LockInitAt(nullptr, "InitializeCriticalSection");
        return;
    }
    std::string place = placeName(section);
    std::uint32_t number = sites().number(place);
    LockInitAt(static_cast<LockRecord*>(section), sites().textOf(place));
    words(section)[2] = number;
}
PE_CALLBACK void DeleteCriticalSection(void* section) {
    LockDeleteAt(static_cast<LockRecord*>(section), lockClassOf(section));
}
PE_CALLBACK void EnterCriticalSection(void* section) {
    LockEnterAt(static_cast<LockRecord*>(section), lockClassOf(section));
}
PE_CALLBACK void LeaveCriticalSection(void* section) {
    LockLeaveAt(static_cast<LockRecord*>(section), lockClassOf(section));
}

// ---- Events, waits, time, errors ---------------------------------------------------------------
// The host kernel's events reset themselves when a wait ends; manual-reset and named events
// have no stand-in.
PE_CALLBACK HANDLE CreateEventW(void* attributes, int manualReset, int initialState,
                                const WCHAR* name) {
    (void)attributes;
    if (manualReset || name) {
        zan::host::chargeCall();
        SetError(kErrorNotSupported);
        return nullptr;
    }
    const char* site = PE_CALL_SITE;
    HANDLE event = EventCreateAt(site);
    if (event && initialState) kernel().setEvent(event, site);
    return event;
}
PE_CALLBACK int EventModifyBinding(HANDLE event, DWORD function) {
    return EventModifyAt(event, function, PE_CALL_SITE);
}
PE_CALLBACK DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForEventAt(handle, milliseconds, PE_CALL_SITE);
}
PE_CALLBACK void Sleep(DWORD milliseconds) {
    SleepMs(milliseconds);
}
PE_CALLBACK DWORD GetTickCount() {
    return TickCountMs();
}
PE_CALLBACK void SetLastError(DWORD code) {
    SetError(code);
}
PE_CALLBACK DWORD GetLastError() {
    return GetError();
}
PE_CALLBACK int CloseHandle(HANDLE object) {
    if (CloseObject(object)) return 1;
    SetError(ERROR_INVALID_HANDLE);
    return 0;
}

// ---- The local heap -----------------------------------------------------------------------------
// Every block is fixed; a zero-filled one serves LMEM_FIXED as well. The target has no moveable
// blocks either.
PE_CALLBACK HANDLE LocalAlloc(DWORD flags, DWORD bytes) {
    if (flags & ~(kLmemZeroInit | kLmemMoveable)) {
        zan::host::chargeCall();
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & kLmemMoveable) {
        zan::host::chargeCall();
        SetError(kErrorNotSupported);
        return nullptr;
    }
    void* block = AllocZeroed(bytes);
    if (!block) SetError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}
// Null when freed; the block itself when it was none of the heap's.
PE_CALLBACK HANDLE LocalFree(HANDLE block) {
    if (!block) return nullptr;
    zan::host::chargeCall();
    if (!device().memory().free(block)) {
        kernel().reportMisuse("LocalFree of a block the heap did not hand out", PE_CALL_SITE);
        SetError(ERROR_INVALID_HANDLE);
        return block;
    }
    return nullptr;
}

// ---- Interlocked operations: one CPU, and no call inside switches threads --------------------
PE_CALLBACK LONG InterlockedIncrement(LONG* value) {
    return AtomicIncrement(value);
}
PE_CALLBACK LONG InterlockedDecrement(LONG* value) {
    return AtomicDecrement(value);
}
PE_CALLBACK LONG InterlockedExchange(LONG* target, LONG value) {
    return static_cast<LONG>(
        AtomicExchange(reinterpret_cast<DWORD*>(target), static_cast<DWORD>(value)));
}
PE_CALLBACK LONG InterlockedCompareExchange(LONG* destination, LONG exchange, LONG comperand) {
    LONG old = *destination;
    if (old == comperand) *destination = exchange;
    return old;
}

// ---- Threads and the library
// --------------------------------------------------------------------- The routine is the image's
// own (cdecl, as ThreadRoutine is); it starts on a stack the kernel aligned. The thread's number is
// its handle's.
PE_CALLBACK HANDLE CreateThread(void* attributes, DWORD stackSize, ThreadRoutine start,
                                void* parameter, DWORD flags, DWORD* threadId) {
    (void)attributes;
    (void)stackSize;
    if (flags & kCreateSuspended) {
        zan::host::chargeCall();
        SetError(kErrorNotSupported);
        return nullptr;
    }
    HANDLE thread = ThreadCreate(start, parameter);
    if (!thread) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (threadId) *threadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(thread));
    return thread;
}
PE_CALLBACK int DisableThreadLibraryCalls(HANDLE module) {
    DisableThreadNotifications(module);
    return 1;
}

// ---- Registry: HKEY_LOCAL_MACHINE or an open key and a path below it ---------------------------
// The path of subKey below key as the host layer takes it (from HKLM), or false for a key that is
// neither HKLM nor open.
bool fullPath(REGKEY key, const WCHAR* subKey, std::u16string* path) {
    std::u16string below = subKey ? std::u16string(wview(subKey)) : std::u16string();
    if (reinterpret_cast<std::uintptr_t>(key) == kHkeyLocalMachine) {
        *path = below;
        return true;
    }
    std::string keyPath;
    auto handle = static_cast<Registry::Handle>(reinterpret_cast<std::uintptr_t>(key));
    if (device().registry().handlePath(handle, &keyPath) != 0) return false;
    *path = toWide(keyPath);
    if (!below.empty()) *path += u"\\" + below;
    return true;
}

PE_CALLBACK LONG RegOpenKeyExW(REGKEY key, const WCHAR* subKey, DWORD options, DWORD desired,
                               REGKEY* result) {
    (void)options;
    (void)desired;
    std::u16string path;
    if (!fullPath(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    return KeyOpen(wptr(path), result);
}
PE_CALLBACK LONG RegCreateKeyExW(REGKEY key, const WCHAR* subKey, DWORD reserved, WCHAR* className,
                                 DWORD options, DWORD desired, void* attributes, REGKEY* result,
                                 DWORD* disposition) {
    (void)reserved;
    (void)className;
    (void)options;
    (void)desired;
    (void)attributes;
    std::u16string path;
    if (!fullPath(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    return KeyCreate(wptr(path), result, disposition);
}
PE_CALLBACK LONG RegQueryValueExW(REGKEY key, const WCHAR* name, DWORD* reserved, DWORD* type,
                                  BYTE* data, DWORD* size) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    return KeyQueryValue(key, name, type, data, size);
}
PE_CALLBACK LONG RegSetValueExW(REGKEY key, const WCHAR* name, DWORD reserved, DWORD type,
                                const BYTE* data, DWORD size) {
    (void)reserved;
    return KeySetValue(key, name, type, data, size);
}
PE_CALLBACK LONG RegDeleteValueW(REGKEY key, const WCHAR* name) {
    return KeyDeleteValue(key, name);
}
// Keys have no class names here: a class buffer gets an empty one.
PE_CALLBACK LONG RegEnumKeyExW(REGKEY key, DWORD index, WCHAR* name, DWORD* nameLength,
                               DWORD* reserved, WCHAR* className, DWORD* classLength,
                               void* lastWriteTime) {
    (void)lastWriteTime;
    if (reserved) return ERROR_INVALID_PARAMETER;
    LONG result = KeyEnumSubkey(key, index, name, nameLength);
    if (result == ERROR_SUCCESS && classLength) {
        if (className && *classLength > 0) className[0] = 0;
        *classLength = 0;
    }
    return result;
}
PE_CALLBACK LONG RegCloseKey(REGKEY key) {
    return KeyClose(key);
}

// ---- Device manager, interrupts, installable handlers, caller buffers --------------------------
PE_CALLBACK REGKEY OpenDeviceKeyBinding(const WCHAR* activeKey) {
    return OpenDeviceKey(activeKey);
}
PE_CALLBACK HANDLE ActivateDevice(const WCHAR* deviceKey, DWORD clientInfo) {
    return DeviceActivate(deviceKey, clientInfo);
}
PE_CALLBACK int InterruptInitialize(DWORD sysIntr, HANDLE event, void* data, DWORD size) {
    return IntrInit(sysIntr, event, data, size);
}
PE_CALLBACK void InterruptDone(DWORD sysIntr) {
    IntrDone(sysIntr);
}
PE_CALLBACK void InterruptDisable(DWORD sysIntr) {
    IntrDisable(sysIntr);
}
PE_CALLBACK HANDLE LoadIntChainHandler(const WCHAR* fileName, const WCHAR* functionName,
                                       std::uint32_t irqWord) {
    return IsrChainLoad(fileName, functionName, irqWord & 0xFF);  // a BYTE
}
// The handler's requests give no byte count back here; *returned stays 0.
PE_CALLBACK int KernelLibIoControl(HANDLE library, DWORD code, void* input, DWORD inputSize,
                                   void* output, DWORD outputSize, DWORD* returned) {
    if (returned) *returned = 0;
    return IsrControl(library, code, input, inputSize, output, outputSize);
}
PE_CALLBACK LONG CeOpenCallerBuffer(void** marshalled, void* callerPointer, DWORD size,
                                    DWORD descriptor, int forceDuplicate) {
    (void)forceDuplicate;
    return CallerBufferOpen(marshalled, callerPointer, size, descriptor);
}
PE_CALLBACK LONG CeCloseCallerBuffer(void* marshalled, void* callerPointer, DWORD size,
                                     DWORD descriptor) {
    CallerBufferClose(marshalled, callerPointer, size, descriptor);
    return 0;  // S_OK
}

// ---- Debug output ----------------------------------------------------------------------------
PE_CALLBACK void OutputDebugStringW(const WCHAR* text) {
    DebugOut(L"%s", text);
}

// ---- The C runtime routines the core library exports ----------------------------------------
PE_CALLBACK void* memcpyBinding(void* destination, const void* source, std::size_t size) {
    return std::memcpy(destination, source, size);
}
PE_CALLBACK void* memmoveBinding(void* destination, const void* source, std::size_t size) {
    return std::memmove(destination, source, size);
}
PE_CALLBACK void* memsetBinding(void* destination, int value, std::size_t size) {
    return std::memset(destination, value, size);
}
// The target's printf goes to the debug serial port; a program's output here goes to stdout.
PE_CALLBACK int printfBinding(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int written = std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
    return written;
}

// ---- The driver kit ----------------------------------------------------------------------------
// A register address below 0x10000 is a port, any other a mapped address: the host bus takes both.
PE_CALLBACK BYTE READ_PORT_UCHAR(BYTE* port) {
    return PortRead8(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(port)));
}
PE_CALLBACK void WRITE_PORT_UCHAR(BYTE* port, std::uint32_t valueWord) {
    PortWrite8(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(port)),
               static_cast<BYTE>(valueWord));
}
// A LARGE_INTEGER by value: its low and high words on the stack.
PE_CALLBACK std::uint32_t HalTranslateBusAddress(DWORD interfaceType, DWORD busNumber, DWORD busLow,
                                                 DWORD busHigh, DWORD* addressSpace,
                                                 PhysicalAddress* translated) {
    return TranslateBusAddress(interfaceType, busNumber, PhysicalAddress{busLow, busHigh},
                               addressSpace, translated)
               ? 1
               : 0;
}
PE_CALLBACK void* MmMapIoSpace(DWORD physicalLow, DWORD physicalHigh, DWORD bytes,
                               std::uint32_t cacheWord) {
    return MapIoSpace(PhysicalAddress{physicalLow, physicalHigh}, bytes,
                      static_cast<BYTE>(cacheWord) != 0);
}
PE_CALLBACK DWORD DDKReg_GetWindowInfo(REGKEY key, WindowInfo* info) {
    return static_cast<DWORD>(ReadWindowInfo(key, info));
}

void* address(auto function) {
    return reinterpret_cast<void*>(function);
}

const Binding kSystemBindings[] = {
    {"coredll.dll", "InitializeCriticalSection", address(&InitializeCriticalSection)},
    {"coredll.dll", "DeleteCriticalSection", address(&DeleteCriticalSection)},
    {"coredll.dll", "EnterCriticalSection", address(&EnterCriticalSection)},
    {"coredll.dll", "LeaveCriticalSection", address(&LeaveCriticalSection)},
    {"coredll.dll", "CreateEventW", address(&CreateEventW)},
    {"coredll.dll", "EventModify", address(&EventModifyBinding)},
    {"coredll.dll", "WaitForSingleObject", address(&WaitForSingleObject)},
    {"coredll.dll", "Sleep", address(&Sleep)},
    {"coredll.dll", "GetTickCount", address(&GetTickCount)},
    {"coredll.dll", "SetLastError", address(&SetLastError)},
    {"coredll.dll", "GetLastError", address(&GetLastError)},
    {"coredll.dll", "CloseHandle", address(&CloseHandle)},
    {"coredll.dll", "LocalAlloc", address(&LocalAlloc)},
    {"coredll.dll", "LocalFree", address(&LocalFree)},
    {"coredll.dll", "InterlockedIncrement", address(&InterlockedIncrement)},
    {"coredll.dll", "InterlockedDecrement", address(&InterlockedDecrement)},
    {"coredll.dll", "InterlockedExchange", address(&InterlockedExchange)},
    {"coredll.dll", "InterlockedCompareExchange", address(&InterlockedCompareExchange)},
    {"coredll.dll", "CreateThread", address(&CreateThread)},
    {"coredll.dll", "DisableThreadLibraryCalls", address(&DisableThreadLibraryCalls)},
    {"coredll.dll", "RegOpenKeyExW", address(&RegOpenKeyExW)},
    {"coredll.dll", "RegCreateKeyExW", address(&RegCreateKeyExW)},
    {"coredll.dll", "RegQueryValueExW", address(&RegQueryValueExW)},
    {"coredll.dll", "RegSetValueExW", address(&RegSetValueExW)},
    {"coredll.dll", "RegDeleteValueW", address(&RegDeleteValueW)},
    {"coredll.dll", "RegEnumKeyExW", address(&RegEnumKeyExW)},
    {"coredll.dll", "RegCloseKey", address(&RegCloseKey)},
    {"coredll.dll", "OpenDeviceKey", address(&OpenDeviceKeyBinding)},
    {"coredll.dll", "ActivateDevice", address(&ActivateDevice)},
    {"coredll.dll", "InterruptInitialize", address(&InterruptInitialize)},
    {"coredll.dll", "InterruptDone", address(&InterruptDone)},
    {"coredll.dll", "InterruptDisable", address(&InterruptDisable)},
    {"coredll.dll", "LoadIntChainHandler", address(&LoadIntChainHandler)},
    {"coredll.dll", "KernelLibIoControl", address(&KernelLibIoControl)},
    {"coredll.dll", "CeOpenCallerBuffer", address(&CeOpenCallerBuffer)},
    {"coredll.dll", "CeCloseCallerBuffer", address(&CeCloseCallerBuffer)},
    {"coredll.dll", "OutputDebugStringW", address(&OutputDebugStringW)},
    {"coredll.dll", "memcpy", address(&memcpyBinding)},
    {"coredll.dll", "memmove", address(&memmoveBinding)},
    {"coredll.dll", "memset", address(&memsetBinding)},
    {"coredll.dll", "printf", address(&printfBinding)},
    {"ceddk.dll", "READ_PORT_UCHAR", address(&READ_PORT_UCHAR)},
    {"ceddk.dll", "WRITE_PORT_UCHAR", address(&WRITE_PORT_UCHAR)},
    {"ceddk.dll", "READ_REGISTER_UCHAR", address(&READ_PORT_UCHAR)},
    {"ceddk.dll", "WRITE_REGISTER_UCHAR", address(&WRITE_PORT_UCHAR)},
    {"ceddk.dll", "HalTranslateBusAddress", address(&HalTranslateBusAddress)},
    {"ceddk.dll", "MmMapIoSpace", address(&MmMapIoSpace)},
    {"ceddk.dll", "DDKReg_GetWindowInfo", address(&DDKReg_GetWindowInfo)},
};

bool sameLibrary(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::span<const Binding> systemBindings() {
    return kSystemBindings;
}

ImportResolver resolverOver(std::vector<std::span<const Binding>> tables) {
    return [tables = std::move(tables)](std::string_view library, std::string_view name) -> void* {
        for (std::span<const Binding> table : tables) {
            for (const Binding& b : table) {
                if (b.name == name && sameLibrary(b.library, library)) return b.address;
            }
        }
        return nullptr;
    };
}

std::string placeName(const void* address) {
    if (const Image* image = LoadedImages::containing(address)) {
        std::uint32_t rva = image->rvaOf(address);
        std::string section = image->sectionOf(rva);
        return image->name() + "+" + hex(rva) + (section.empty() ? "" : " (" + section + ")");
    }
    if (Device::exists()) {
        if (auto block = device().memory().blockContaining(address)) {
            return "heap block of " + std::to_string(block->size) + " bytes +" +
                   hex(reinterpret_cast<std::uintptr_t>(address) -
                       reinterpret_cast<std::uintptr_t>(block->start));
        }
    }
    return hex(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace zan::sim::pe
