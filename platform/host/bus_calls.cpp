// Driver-kit bus services on the simulated I/O bus.
#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/io_bus.h"
#include "sim/memory.h"

using zan::host::chargeCall;
using zan::host::device;
using zan::host::kernel;

// Serves port access, bus address translation, window mapping and caller buffers from the
// simulated device. Port accesses cost one bus cycle and the rest an ordinary call. A port is
// touched before its cycle is charged, and since a charge is a scheduling point, a value read is
// sampled before another thread can run.
BYTE PortRead8(DWORD port) {
    BYTE value = device().bus().read8(port);
    kernel().charge(kernel().timing().busCycle);
    return value;
}

void PortWrite8(DWORD port, BYTE value) {
    device().bus().write8(port, value);
    kernel().charge(kernel().timing().busCycle);
}

int TranslateBusAddress(DWORD interfaceType, DWORD busNumber, PhysicalAddress busAddress,
                        DWORD* addressSpace, PhysicalAddress* translated) {
    chargeCall();
    // The outputs are written on success alone; a refused request leaves both untouched.
    if (interfaceType != BUS_PCI || busNumber != 0 || !addressSpace || !translated) return 0;
    if (busAddress.HighPart != 0) return 0;
    bool isIo = true;
    std::uint32_t address = 0;
    if (!device().bus().translate(busAddress.LowPart, &isIo, &address)) return 0;
    *addressSpace = isIo ? ADDRESS_SPACE_IO : ADDRESS_SPACE_MEMORY;
    translated->LowPart = address;
    translated->HighPart = 0;
    return 1;
}

void* MapIoSpace(PhysicalAddress physical, DWORD length, int cached) {
    chargeCall();
    (void)cached;
    if (physical.HighPart != 0) return nullptr;
    std::uint32_t address = device().bus().mapIoSpace(physical.LowPart, length);
    // The pointer carries the simulated address as a number; the cached flag has no effect.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

LONG CallerBufferOpen(void** mapped, void* callerPointer, DWORD size, DWORD descriptor) {
    chargeCall();
    const LONG kAccessDenied = static_cast<LONG>(0x80070005u);
    if (!mapped) return kAccessDenied;
    *mapped = nullptr;
    if (descriptor != CALLER_BUFFER_DESCRIPTOR) return kAccessDenied;
    // A null pointer of size 0 passes and gives success with a null mapping, so callers must test
    // the result, not the pointer.
    if (!callerPointer && size != 0) return kAccessDenied;
    if (callerPointer && !device().callerBuffers().accessible(callerPointer, size)) {
        return kAccessDenied;
    }
    *mapped = callerPointer;
    return 0;
}

// Releases nothing, because the open handed back the caller's own pointer.
void CallerBufferClose(void* mapped, void* callerPointer, DWORD size, DWORD descriptor) {
    chargeCall();
    (void)mapped;
    (void)callerPointer;
    (void)size;
    (void)descriptor;
}
