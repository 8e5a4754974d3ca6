#include "ceapp/pe_bindings.h"

// Last, so that its macros meet none of the simulator's names.
#include <windows.h>

namespace zan::ceapp {

namespace {

using sim::pe::Binding;
using sim::pe::bindingOf;

const Binding kApplicationBindings[] = {
    {"coredll.dll", "CreateFileW", bindingOf<&CreateFileW>()},
    {"coredll.dll", "ReadFile", bindingOf<&ReadFile>()},
    {"coredll.dll", "WriteFile", bindingOf<&WriteFile>()},
    {"coredll.dll", "DeviceIoControl", bindingOf<&DeviceIoControl>()},
    {"coredll.dll", "CloseHandle", bindingOf<&CloseHandle>()},
    {"coredll.dll", "GetLastError", bindingOf<&GetLastError>()},
    {"coredll.dll", "SetLastError", bindingOf<&SetLastError>()},
    {"coredll.dll", "GetCommState", bindingOf<&GetCommState>()},
    {"coredll.dll", "SetCommState", bindingOf<&SetCommState>()},
    {"coredll.dll", "GetCommTimeouts", bindingOf<&GetCommTimeouts>()},
    {"coredll.dll", "SetCommTimeouts", bindingOf<&SetCommTimeouts>()},
    {"coredll.dll", "GetCommMask", bindingOf<&GetCommMask>()},
    {"coredll.dll", "SetCommMask", bindingOf<&SetCommMask>()},
    {"coredll.dll", "WaitCommEvent", bindingOf<&WaitCommEvent>()},
    {"coredll.dll", "ClearCommError", bindingOf<&ClearCommError>()},
    {"coredll.dll", "PurgeComm", bindingOf<&PurgeComm>()},
    {"coredll.dll", "EscapeCommFunction", bindingOf<&EscapeCommFunction>()},
    {"coredll.dll", "GetCommModemStatus", bindingOf<&GetCommModemStatus>()},
    {"coredll.dll", "GetCommProperties", bindingOf<&GetCommProperties>()},
    {"coredll.dll", "SetupComm", bindingOf<&SetupComm>()},
    {"coredll.dll", "TransmitCommChar", bindingOf<&TransmitCommChar>()},
    {"coredll.dll", "SetCommBreak", bindingOf<&SetCommBreak>()},
    {"coredll.dll", "ClearCommBreak", bindingOf<&ClearCommBreak>()},
    {"coredll.dll", "Sleep", bindingOf<&Sleep>()},
    {"coredll.dll", "GetTickCount", bindingOf<&GetTickCount>()},
    // Threads, events and waits: a program's handles are ceapp's objects, which its waits and
    // CloseHandle know (a thread handle can be waited on).
    {"coredll.dll", "CreateThread", bindingOf<&CreateThread>()},
    {"coredll.dll", "CreateEventW", bindingOf<&CreateEventW>()},
    {"coredll.dll", "EventModify", bindingOf<&EventModify>()},
    {"coredll.dll", "WaitForSingleObject", bindingOf<&WaitForSingleObject>()},
    {"coredll.dll", "InterlockedIncrement", bindingOf<&InterlockedIncrement>()},
    {"coredll.dll", "InterlockedDecrement", bindingOf<&InterlockedDecrement>()},
    {"coredll.dll", "InterlockedExchange", bindingOf<&InterlockedExchange>()},
    {"coredll.dll", "InterlockedCompareExchange", bindingOf<&InterlockedCompareExchange>()},
    // Critical sections are the system's: those name a lock's class by where it lives, as for
    // the driver, where ceapp's would name every lock after this table's one caller.
};

}  // namespace

std::span<const Binding> applicationBindings() {
    return kApplicationBindings;
}

sim::pe::ImportResolver programResolver() {
    return sim::pe::resolverOver({applicationBindings(), sim::pe::systemBindings()});
}

}  // namespace zan::ceapp
