// The bring-up program's interface on the target: the device calls of the kernel core library,
// and the program's entry. Run it as "zanbringup [COMn: [LPTn:]]"; it ends with the number of
// failed checks as its exit code.
#if defined(ZAN_CE_OWN_DECLARATIONS)
#include "platform/wince/ce_declarations.h"
#else
#include <windows.h>
#endif

#include "bringup/app_io.h"

namespace {

HANDLE HandleOf(AppDevice device) {
    return reinterpret_cast<HANDLE>(device);
}

// Copies the next blank-separated word of the command line into word; gives the rest.
const WCHAR* NextWord(const WCHAR* text, WCHAR* word, DWORD capacity) {
    while (text && *text == L' ') ++text;
    DWORD n = 0;
    while (text && *text && *text != L' ') {
        if (n + 1 < capacity) word[n++] = *text;
        ++text;
    }
    word[n] = 0;
    return text;
}

void CopyName(WCHAR* destination, const WCHAR* name) {
    while ((*destination++ = *name++) != 0) {
    }
}

}  // namespace

AppDevice AppOpen(const WCHAR* name) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, 0);
    return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<AppDevice>(h);
}

int AppRead(AppDevice device, void* buffer, DWORD count, DWORD* done) {
    return ReadFile(HandleOf(device), buffer, count, done, 0) ? 1 : 0;
}

int AppWrite(AppDevice device, const void* data, DWORD count, DWORD* done) {
    return WriteFile(HandleOf(device), data, count, done, 0) ? 1 : 0;
}

int AppControl(AppDevice device, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize, DWORD* returned) {
    return DeviceIoControl(HandleOf(device), code, const_cast<void*>(input), inputSize, output,
                           outputSize, returned, 0)
               ? 1
               : 0;
}

int AppClose(AppDevice device) {
    return CloseHandle(HandleOf(device)) ? 1 : 0;
}

DWORD AppLastError(void) {
    return GetLastError();
}

DWORD AppTickCount(void) {
    return GetTickCount();
}

void AppSleep(DWORD ms) {
    Sleep(ms);
}

void AppPrintLine(const char* text) {
    WCHAR line[256];
    DWORD n = 0;
    for (; text[n] && n + 1 < sizeof line / sizeof line[0]; ++n) {
        line[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
    }
    line[n] = 0;
    wprintf(L"%s\n", line);
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                              int show) {
    (void)instance;
    (void)previous;
    (void)show;
    WCHAR com[16];
    WCHAR lpt[16];
    const WCHAR* rest = NextWord(commandLine, com, 16);
    NextWord(rest, lpt, 16);
    if (!com[0]) CopyName(com, L"COM2:");
    if (!lpt[0]) CopyName(lpt, L"LPT1:");
    return BringupRun(com, lpt);
}
