// Registry services of the platform interface, all under HKEY_LOCAL_MACHINE, and the device
// manager's registry helpers.
#include "platform/wince/ce_api.h"

typedef char WinceCheckWindowInfo[sizeof(DDKWINDOWINFO) == sizeof(WindowInfo) ? 1 : -1];

LONG KeyOpen(const WCHAR* path, REGKEY* key) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, key);
}

LONG KeyCreate(const WCHAR* path, REGKEY* key, DWORD* disposition) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, REG_OPTION_NON_VOLATILE, 0, 0, key,
                           disposition);
}

LONG KeyQueryValue(REGKEY key, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size) {
    return RegQueryValueExW(key, name, 0, type, data, size);
}

LONG KeySetValue(REGKEY key, const WCHAR* name, DWORD type, const BYTE* data, DWORD size) {
    return RegSetValueExW(key, name, 0, type, data, size);
}

LONG KeyDeleteValue(REGKEY key, const WCHAR* name) {
    return RegDeleteValueW(key, name);
}

LONG KeyEnumSubkey(REGKEY key, DWORD index, WCHAR* name, DWORD* length) {
    return RegEnumKeyExW(key, index, name, length, 0, 0, 0, 0);
}

LONG KeyClose(REGKEY key) {
    return RegCloseKey(key);
}

// Earlier releases reported failure with INVALID_HANDLE_VALUE, this one with null: both come
// back as null.
REGKEY DeviceKeyOpen(const WCHAR* activeKeyPath) {
    REGKEY key = (OpenDeviceKey)(activeKeyPath);
    if (key == reinterpret_cast<REGKEY>(INVALID_HANDLE_VALUE)) return 0;
    return key;
}

LONG ReadWindowInfo(REGKEY deviceKey, WindowInfo* info) {
    return static_cast<LONG>(
        DDKReg_GetWindowInfo(deviceKey, reinterpret_cast<DDKWINDOWINFO*>(info)));
}
