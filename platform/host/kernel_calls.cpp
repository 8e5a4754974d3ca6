// Kernel services of the platform interface on the simulated kernel.
#include <cstring>
#include <string>

#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/memory.h"

using zan::host::chargeCall;
using zan::host::device;
using zan::host::kernel;
using zan::sim::kMillisecond;

// Gives driver code its locks, events, time, heap, atomics and threads by forwarding to the
// current device's simulated kernel and memory. Calls ending in At also hand the kernel a site
// text naming the place of the call. Many entries charge the call cost before their work; lock
// entry and exit, waits, sleeps, the error word, the memory copies and the atomics add no charge
// here. The atomics depend on that, since a charge between their read and store would let another
// thread in.
void LockInitAt(LockRecord* lock, const char* site) {
    chargeCall();
    kernel().lockInit(lock, site);
}
void LockDeleteAt(LockRecord* lock, const char* site) {
    chargeCall();
    kernel().lockDelete(lock, site);
}
void LockEnterAt(LockRecord* lock, const char* site) {
    kernel().lockEnter(lock, site);
}
void LockLeaveAt(LockRecord* lock, const char* site) {
    kernel().lockLeave(lock, site);
}

HANDLE EventCreateAt(const char* site) {
    chargeCall();
    return kernel().createEvent(site);
}

int EventModifyAt(HANDLE event, DWORD operation, const char* site) {
    chargeCall();
    switch (operation) {
        case EVENT_PULSE:
            return kernel().pulseEvent(event, site) ? 1 : 0;
        case EVENT_RESET:
            return kernel().resetEvent(event, site) ? 1 : 0;
        case EVENT_SET:
            return kernel().setEvent(event, site) ? 1 : 0;
        default:
            // An unknown operation changes no event and returns 0, the same result as a request
            // the kernel turns down.
            kernel().reportMisuse("EventModify with unknown operation " + std::to_string(operation),
                                  site);
            return 0;
    }
}

DWORD WaitForEventAt(HANDLE event, DWORD ms, const char* site) {
    return kernel().waitEvent(event, ms, site);
}

void SleepMs(DWORD ms) {
    if (ms == 0) {
        // A zero sleep yields instead of starting a timed wait.
        kernel().yield();
    } else {
        kernel().sleep(zan::sim::Nanos(ms) * kMillisecond);
    }
}

DWORD TickCountMs(void) {
    chargeCall();
    return kernel().tickCountMs();
}

void SetError(DWORD code) {
    kernel().setLastError(code);
}
DWORD GetError(void) {
    return kernel().lastError();
}

int CloseObject(HANDLE handle) {
    chargeCall();
    return kernel().closeHandle(handle) ? 1 : 0;
}

void* AllocZeroed(DWORD size) {
    chargeCall();
    return device().memory().allocZeroed(size);
}

void FreeMem(void* block) {
    chargeCall();
    // The heap decides whether the block is its own; a refusal is reported and the caller gets no
    // result.
    if (!device().memory().free(block)) {
        kernel().reportMisuse("FreeMem of a block the heap did not hand out", nullptr);
    }
}

void MemCopy(void* destination, const void* source, DWORD size) {
    // Source and destination may overlap. With size 0 neither pointer is used.
    if (size) std::memmove(destination, source, size);
}

void MemFill(void* destination, BYTE value, DWORD size) {
    if (size) std::memset(destination, value, size);
}

// One CPU, and a thread switches only at a platform call: a plain read-modify-write is atomic.
LONG AtomicIncrement(volatile LONG* value) {
    LONG v = *value + 1;
    *value = v;
    return v;
}
LONG AtomicDecrement(volatile LONG* value) {
    LONG v = *value - 1;
    *value = v;
    return v;
}
// Returns the word before the change, unlike the increment and decrement: 4 with bits 1 stores 5
// and returns 4.
DWORD AtomicOr(volatile DWORD* value, DWORD bits) {
    DWORD old = *value;
    *value = old | bits;
    return old;
}
DWORD AtomicExchange(volatile DWORD* value, DWORD new_value) {
    DWORD old = *value;
    *value = new_value;
    return old;
}

HANDLE ThreadCreate(ThreadRoutine routine, void* parameter) {
    chargeCall();
    if (!routine) return nullptr;
    auto& k = kernel();
    // The name comes from the thread count before the spawn, so with three threads present the new
    // one is "thread-3".
    std::string name = "thread-" + std::to_string(k.threads().size());
    // Routine and parameter are captured by value, as the thread may run after this call returns;
    // whatever the parameter points to must live that long. The thread joins the creator's
    // process.
    zan::sim::ThreadId id = k.spawn(
        name, [routine, parameter] { routine(parameter); }, zan::sim::kDefaultPriority,
        k.processOf(k.current()));
    return k.createThreadHandle(id);
}
