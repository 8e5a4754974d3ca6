/* Stand-in for the SDK's device-manager header (see windows.h beside it): a driver's own device
 * key, and activating a device by its registry key. */
#ifndef ZAN_SDK_DEVLOAD_H
#define ZAN_SDK_DEVLOAD_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The device key named by the active key an _Init entry receives. */
HKEY WINAPI OpenDeviceKey(LPCWSTR ActiveKey);
/* Loads the device whose key (under HKLM) is lpszDevKey and runs its _Init before returning;
 * dwClientInfo is kept as the active key's "ClientInfo". */
HANDLE WINAPI ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_SDK_DEVLOAD_H */
