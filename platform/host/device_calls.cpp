// Device activation and library notifications of the platform interface, on the simulated
// device manager.
#include <cstdint>

#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/device_manager.h"
#include "sim/wide.h"

// Passes device activation and a library's thread-notification setting to the simulated device
// manager. The call cost is charged just when a simulated thread is current, so both also work
// outside one.
HANDLE DeviceActivate(const WCHAR* keyPath, DWORD clientWord) {
    if (zan::host::kernel().current() >= 0) zan::host::chargeCall();
    if (!keyPath) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The 32-bit handle number is widened into pointer form, not a real address.
    std::uint32_t handle =
        zan::host::device().devices().activate(zan::sim::toUtf8(keyPath), clientWord);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

void DisableThreadNotifications(HANDLE module) {
    if (zan::host::kernel().current() >= 0) zan::host::chargeCall();
    zan::host::device().devices().noteThreadNotificationsDisabled(
        reinterpret_cast<std::uintptr_t>(module));
}
