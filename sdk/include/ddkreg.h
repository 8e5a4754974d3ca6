/* Stand-in for the SDK's driver-kit registry helpers (see windows.h beside it): a device key's
 * bus, interface and windows, read by DDKReg_GetWindowInfo of ceddk.dll. */
#ifndef ZAN_SDK_DDKREG_H
#define ZAN_SDK_DDKREG_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_DEVICE_WINDOWS 6

typedef struct _DEVICEWINDOW {
    DWORD dwBase;
    DWORD dwLen;
} DEVICEWINDOW, *PDEVICEWINDOW;

/* The caller presets cbSize to the record's size, 116 bytes. */
typedef struct _DDKWINDOWINFO {
    DWORD cbSize;
    DWORD dwBusNumber;
    DWORD dwInterfaceType;
    DWORD dwNumIoWindows;
    DEVICEWINDOW ioWindows[MAX_DEVICE_WINDOWS];
    DWORD dwNumMemWindows;
    DEVICEWINDOW memWindows[MAX_DEVICE_WINDOWS];
} DDKWINDOWINFO, *PDDKWINDOWINFO;
typedef char ZanSdkCheckWindowInfo[sizeof(DDKWINDOWINFO) == 116 ? 1 : -1];

DWORD WINAPI DDKReg_GetWindowInfo(HKEY hk, PDDKWINDOWINFO pWindowInfo);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_SDK_DDKREG_H */
