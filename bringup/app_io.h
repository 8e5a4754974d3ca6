// The bring-up program's whole view of the system: what an application does with a device
// (open it by name, read, write, a control request, close), plus the time, a pause and a line
// of output. target_app_io.cpp maps it onto CreateFile, ReadFile, WriteFile, DeviceIoControl
// and CloseHandle on the target; host_app_io.cpp onto the simulated device manager's
// application calls. C++98.
#ifndef ZAN_BRINGUP_APP_IO_H
#define ZAN_BRINGUP_APP_IO_H

#include "platform/platform.h"

typedef struct AppDeviceObject* AppDevice;

AppDevice AppOpen(const WCHAR* name);  // read and write access; null on failure
// Non-zero on success; *done is the bytes moved.
int AppRead(AppDevice device, void* buffer, DWORD count, DWORD* done);
int AppWrite(AppDevice device, const void* data, DWORD count, DWORD* done);
// Non-zero on success; *returned is the output bytes written.
int AppControl(AppDevice device, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize, DWORD* returned);
int AppClose(AppDevice device);
DWORD AppLastError(void);

DWORD AppTickCount(void);  // milliseconds
void AppSleep(DWORD ms);
void AppPrintLine(const char* text);  // one line, without its line end

// The program itself: runs every check on the COM port and the parallel port named, prints one
// line per check and a summary, and gives the number of failed checks.
int BringupRun(const WCHAR* comName, const WCHAR* lptName);

#endif  // ZAN_BRINGUP_APP_IO_H
