// Driver-kit bus services of the platform interface: register access, bus-address translation,
// I/O-space mapping and access to callers' buffers.
//
// A register address is one 32-bit word that holds either an x86 I/O port or a mapped virtual
// address. The two never overlap: I/O ports lie below 0x10000 (the processor's whole port
// space), while MmMapIoSpace hands a kernel-mode driver addresses in the kernel's half of the
// address space, far above. So an address below 0x10000 goes to the port instructions and any
// other to a memory access.
#include "platform/wince/ce_api.h"

namespace {

const DWORD IO_PORT_LIMIT = 0x10000;

PHYSICAL_ADDRESS ToLargeInteger(PhysicalAddress address) {
    PHYSICAL_ADDRESS result;
    result.u.LowPart = address.LowPart;
    result.u.HighPart = static_cast<LONG>(address.HighPart);
    return result;
}

}  // namespace

BYTE PortRead8(DWORD port) {
    BYTE* address = reinterpret_cast<BYTE*>(port);
    return port < IO_PORT_LIMIT ? READ_PORT_UCHAR(address) : READ_REGISTER_UCHAR(address);
}

void PortWrite8(DWORD port, BYTE value) {
    BYTE* address = reinterpret_cast<BYTE*>(port);
    if (port < IO_PORT_LIMIT) {
        WRITE_PORT_UCHAR(address, value);
    } else {
        WRITE_REGISTER_UCHAR(address, value);
    }
}

int TranslateBusAddress(DWORD interfaceType, DWORD busNumber, PhysicalAddress busAddress,
                        DWORD* addressSpace, PhysicalAddress* translated) {
    if (!addressSpace || !translated) return 0;
    ULONG space = *addressSpace;
    PHYSICAL_ADDRESS result = ToLargeInteger(*translated);
    if (!HalTranslateBusAddress(static_cast<INTERFACE_TYPE>(interfaceType), busNumber,
                                ToLargeInteger(busAddress), &space, &result)) {
        return 0;
    }
    *addressSpace = space;
    translated->LowPart = result.u.LowPart;
    translated->HighPart = static_cast<DWORD>(result.u.HighPart);
    return 1;
}

void* MapIoSpace(PhysicalAddress physical, DWORD length, int cached) {
    return MmMapIoSpace(ToLargeInteger(physical), length, cached ? TRUE : FALSE);
}

// A null buffer of no bytes is no access at all and needs no marshalling.
LONG CallerBufferOpen(void** mapped, void* callerPointer, DWORD size, DWORD descriptor) {
    const LONG accessDenied = static_cast<LONG>(0x80070005u);
    if (!mapped) return accessDenied;
    *mapped = 0;
    if (!callerPointer) return size == 0 ? 0 : accessDenied;
    return CeOpenCallerBuffer(mapped, callerPointer, size, descriptor, FALSE);
}

void CallerBufferClose(void* mapped, void* callerPointer, DWORD size, DWORD descriptor) {
    if (!mapped || !callerPointer) return;
    CeCloseCallerBuffer(mapped, callerPointer, size, descriptor);
}
