// A small stream driver for the device manager's tests. Its TST_* entry points log every call
// with DebugOut, and its device key steers it:
//   "InitResult"  dword: what TST_Init gives (default: a fresh device context)
//   "Nested"      text:  a device key that TST_Init activates from inside itself
//   "OpenError"   dword: TST_Open sets this last error and fails
//   "InitSleepMs" dword: TST_Init sleeps this long first
// Device contexts count up from 0xC000 across the process.
#include <cstdint>

#include "platform/platform.h"

namespace {

DWORD g_next_device = 0xC000;

// What each device context was told by its key at _Init.
struct DeviceConfig {
    DWORD context;
    DWORD openError;
    DWORD opens;
};
DeviceConfig g_devices[64];
DWORD g_device_count = 0;

DeviceConfig* configOf(DWORD context) {
    for (DWORD i = 0; i < g_device_count; ++i) {
        if (g_devices[i].context == context) return &g_devices[i];
    }
    return nullptr;
}

// A dword of the device key, or fallback.
DWORD deviceDword(const WCHAR* activeKey, const WCHAR* name, DWORD fallback, bool* found) {
    *found = false;
    REGKEY key = OpenDeviceKey(activeKey);
    if (!key) return fallback;
    DWORD value = 0, size = sizeof value;
    if (KeyQueryValue(key, name, nullptr, reinterpret_cast<BYTE*>(&value), &size) == 0) {
        *found = true;
        fallback = value;
    }
    KeyClose(key);
    return fallback;
}

// The active key's "Name" and "ClientInfo" as the driver sees them during its _Init.
void logActiveKey(const WCHAR* activeKey, const void* busContext) {
    WCHAR name[32] = {0};
    DWORD client = 0xFFFFFFFF;
    REGKEY key = 0;
    if (KeyOpen(activeKey, &key) == 0) {
        DWORD size = sizeof name - sizeof(WCHAR);
        if (KeyQueryValue(key, L"Name", nullptr, reinterpret_cast<BYTE*>(name), &size) != 0) {
            name[0] = 0;
        }
        size = sizeof client;
        KeyQueryValue(key, L"ClientInfo", nullptr, reinterpret_cast<BYTE*>(&client), &size);
        KeyClose(key);
    }
    DebugOut(L"TST_Init %s name=%s client=%x bus=%x\n", activeKey, name, client,
             static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(busContext)));
}

}  // namespace

STREAM_ENTRY int DllEntry(HANDLE module, DWORD reason, void*) {
    DebugOut(L"DllEntry reason=%u\n", reason);
    if (reason == DLL_PROCESS_ATTACH) DisableThreadNotifications(module);
    return 1;
}

STREAM_ENTRY DWORD TST_Init(const WCHAR* activeKey, const void* busContext) {
    logActiveKey(activeKey, busContext);
    bool found = false;
    DWORD sleep = deviceDword(activeKey, L"InitSleepMs", 0, &found);
    if (sleep) SleepMs(sleep);
    DWORD result = deviceDword(activeKey, L"InitResult", 0, &found);
    if (!found) result = g_next_device++;
    DWORD openError = deviceDword(activeKey, L"OpenError", 0, &found);
    if (result && g_device_count < 64)
        g_devices[g_device_count++] = DeviceConfig{result, openError, 0};

    REGKEY key = OpenDeviceKey(activeKey);
    WCHAR nested[128] = {0};
    DWORD size = sizeof nested - sizeof(WCHAR);
    bool hasNested =
        key && KeyQueryValue(key, L"Nested", nullptr, reinterpret_cast<BYTE*>(nested), &size) == 0;
    if (key) KeyClose(key);
    if (hasNested) {
        HANDLE inner = DeviceActivate(nested, result);
        DebugOut(L"TST_Init nested %s gave %x\n", nested,
                 static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(inner)));
    }
    DebugOut(L"TST_Init done %s gives %x\n", activeKey, result);
    return result;
}

STREAM_ENTRY DWORD TST_Deinit(DWORD device) {
    DebugOut(L"TST_Deinit %x\n", device);
    return 1;
}

// Open contexts are the device context followed by three hex digits counting its opens, so a
// test can tell which device and which open a call came through.
STREAM_ENTRY DWORD TST_Open(DWORD device, DWORD access, DWORD share) {
    DebugOut(L"TST_Open %x access=%x share=%x\n", device, access, share);
    DeviceConfig* config = configOf(device);
    if (!config) return 0;
    if (config->openError) {
        SetError(config->openError);
        return 0;
    }
    return (device << 12) | config->opens++;
}

STREAM_ENTRY DWORD TST_Close(DWORD open) {
    DebugOut(L"TST_Close %x\n", open);
    return 1;
}

STREAM_ENTRY DWORD TST_Read(DWORD open, void* buffer, DWORD count) {
    DebugOut(L"TST_Read %x count=%u\n", open, count);
    if (count) static_cast<BYTE*>(buffer)[0] = 'R';
    return count;
}

STREAM_ENTRY DWORD TST_Write(DWORD open, const void*, DWORD count) {
    DebugOut(L"TST_Write %x count=%u\n", open, count);
    return count;
}

STREAM_ENTRY DWORD TST_Seek(DWORD open, LONG amount, DWORD type) {
    DebugOut(L"TST_Seek %x amount=%d type=%u\n", open, amount, type);
    return 7;
}

STREAM_ENTRY DWORD TST_IOControl(DWORD open, DWORD code, BYTE* input, DWORD inputSize, BYTE*,
                                 DWORD outputSize, DWORD* actual) {
    DWORD first = 0, second = 0;
    if (input && inputSize >= 8) {
        MemCopy(&first, input, 4);
        MemCopy(&second, input + 4, 4);
    }
    DebugOut(L"TST_IOControl %x code=%X in=%u size=%u,%u out=%u\n", open, code, inputSize, first,
             second, outputSize);
    if (actual) *actual = 0;
    return 1;
}

STREAM_ENTRY DWORD TST_PowerUp(DWORD device) {
    DebugOut(L"TST_PowerUp %x\n", device);
    return 1;
}

STREAM_ENTRY DWORD TST_PowerDown(DWORD device) {
    DebugOut(L"TST_PowerDown %x\n", device);
    return 1;
}
