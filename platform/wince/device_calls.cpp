// Interrupt, installable-handler, device-activation and library services of the platform
// interface.
#include "platform/wince/ce_api.h"

int IntrInit(DWORD sysIntr, HANDLE event, void* data, DWORD size) {
    return InterruptInitialize(sysIntr, event, data, size) ? 1 : 0;
}

void IntrDone(DWORD sysIntr) {
    InterruptDone(sysIntr);
}

void IntrDisable(DWORD sysIntr) {
    InterruptDisable(sysIntr);
}

HANDLE IsrChainLoad(const WCHAR* library, const WCHAR* entry, DWORD irq) {
    if (!library || !entry || irq > 0xFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return LoadIntChainHandler(library, entry, static_cast<BYTE>(irq));
}

int IsrControl(HANDLE handler, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize) {
    DWORD returned = 0;
    return KernelLibIoControl(handler, code, const_cast<void*>(input), inputSize, output,
                              outputSize, &returned)
               ? 1
               : 0;
}

// The device manager keeps the client word as the active key's "ClientInfo" and runs the
// device's _Init before returning. Earlier releases reported failure with
// INVALID_HANDLE_VALUE, this one with null: both come back as null.
HANDLE DeviceActivate(const WCHAR* keyPath, DWORD clientWord) {
    if (!keyPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HANDLE device = ActivateDevice(keyPath, clientWord);
    return device == INVALID_HANDLE_VALUE ? 0 : device;
}

void DisableThreadNotifications(HANDLE module) {
    DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(module));
}
