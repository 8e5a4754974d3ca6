// The platform's serial functions over the simulated device manager's application calls. Each
// function makes the one stream call or control request that the target's core library makes
// for it, with the same buffers and sizes, so results and last errors are the driver's own.
// Checks made here, before the driver is reached, are only those the driver cannot make (a
// missing count pointer, an unknown escape function); docs/applications.md lists them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ceapp/app_objects.h"
#include "ceapp/ce_device.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/kernel.h"
#include "sim/wide.h"

// Last, so that its macros meet none of the simulator's names.
#include <pegdser.h>
#include <windows.h>

namespace {

using zan::ceapp::AppObject;
using zan::ceapp::CallActivity;
using zan::ceapp::chargeCall;
using zan::ceapp::device;
using zan::ceapp::handleWord;
using zan::ceapp::ObjectTable;
using zan::ceapp::setError;
using zan::sim::Device;

// A call on a port handle: the device manager's handle of the port the application handle
// names (0, which the device manager refuses with 6, when it names no port), and the call named
// in reports while it runs.
class PortCall {
  public:
    PortCall(const char* function, HANDLE h)
        : device_(zan::ceapp::device(function)),
          object_(ObjectTable::of(device_).find(handleWord(h))),
          activity_(device_.kernel(), function, handleWord(h), object_) {}
    Device& device() { return device_; }
    std::uint32_t port() const {
        return object_ && object_->kind() == AppObject::Kind::Port ? object_->deviceHandle() : 0;
    }

  private:
    Device& device_;
    std::shared_ptr<AppObject> object_;
    CallActivity activity_;
};

// The control request as the core library makes it: the caller's buffers, an actual-size word
// of its own.
BOOL control(const char* function, HANDLE h, DWORD code, const void* in, DWORD inSize, void* out,
             DWORD outSize) {
    std::uint32_t actual = 0;
    PortCall call(function, h);
    return call.device().devices().ioControl(call.port(), code, const_cast<void*>(in), inSize, out,
                                             outSize, &actual)
               ? TRUE
               : FALSE;
}

// EscapeCommFunction's functions and the requests they make.
struct Escape {
    DWORD function;
    DWORD code;
};
const Escape kEscapes[] = {
    {SETXOFF, IOCTL_SERIAL_SET_XOFF},      {SETXON, IOCTL_SERIAL_SET_XON},
    {SETRTS, IOCTL_SERIAL_SET_RTS},        {CLRRTS, IOCTL_SERIAL_CLR_RTS},
    {SETDTR, IOCTL_SERIAL_SET_DTR},        {CLRDTR, IOCTL_SERIAL_CLR_DTR},
    {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON}, {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
};

// The comm-status request's 16 bytes: the error word, then the COMSTAT.
struct CommStatus {
    DWORD errors;
    COMSTAT stat;
};
static_assert(sizeof(CommStatus) == 16);

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    Device& d = device("CreateFile");
    if (!lpFileName) {
        setError(d, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string name = zan::sim::toUtf8(lpFileName);
    std::uint32_t port = d.devices().open(name, static_cast<std::uint32_t>(dwDesiredAccess),
                                          static_cast<std::uint32_t>(dwShareMode));
    if (!port) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(ObjectTable::of(d).add(AppObject::port(port, name)));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
    PortCall call("ReadFile", hFile);
    if (!lpNumberOfBytesRead) {
        setError(call.device(), ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpNumberOfBytesRead = 0;
    std::uint32_t n = call.device().devices().read(
        call.port(), lpBuffer, static_cast<std::uint32_t>(nNumberOfBytesToRead));
    if (n == 0xFFFFFFFFu) return FALSE;
    *lpNumberOfBytesRead = n;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
    PortCall call("WriteFile", hFile);
    if (!lpNumberOfBytesWritten) {
        setError(call.device(), ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpNumberOfBytesWritten = 0;
    std::uint32_t n = call.device().devices().write(
        call.port(), lpBuffer, static_cast<std::uint32_t>(nNumberOfBytesToWrite));
    if (n == 0xFFFFFFFFu) return FALSE;
    *lpNumberOfBytesWritten = n;
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED) {
    PortCall call("DeviceIoControl", hDevice);
    // The driver writes a 32-bit word; DWORD is 32 bits here.
    static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
    return call.device().devices().ioControl(
               call.port(), static_cast<std::uint32_t>(dwIoControlCode), lpInBuffer,
               static_cast<std::uint32_t>(nInBufferSize), lpOutBuffer,
               static_cast<std::uint32_t>(nOutBufferSize),
               reinterpret_cast<std::uint32_t*>(lpBytesReturned))
               ? TRUE
               : FALSE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    Device& d = device("CloseHandle");
    std::shared_ptr<AppObject> object = ObjectTable::of(d).take(handleWord(hObject));
    if (!object || object->kind() == AppObject::Kind::Port) {
        // A port's close is the driver's; the device manager refuses a handle that names none.
        CallActivity activity(d.kernel(), "CloseHandle", handleWord(hObject), object);
        return d.devices().close(object ? object->deviceHandle() : 0) ? TRUE : FALSE;
    }
    // An event, mutex or thread: the kernel's object goes with its last handle. Closing a
    // thread's handle leaves the thread running.
    chargeCall(d);
    return TRUE;
}

DWORD WINAPI GetLastError(void) {
    return device("GetLastError").kernel().lastError();
}

void WINAPI SetLastError(DWORD dwErrCode) {
    setError(device("SetLastError"), dwErrCode);
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    return control("GetCommState", hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    return control("SetCommState", hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return control("GetCommTimeouts", hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts,
                   sizeof(COMMTIMEOUTS));
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return control("SetCommTimeouts", hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts,
                   sizeof(COMMTIMEOUTS), nullptr, 0);
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    return control("GetCommMask", hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask,
                   sizeof(DWORD));
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return control("SetCommMask", hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof dwEvtMask,
                   nullptr, 0);
}

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED) {
    return control("WaitCommEvent", hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask,
                   sizeof(DWORD));
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    CommStatus status;
    std::memset(&status, 0, sizeof status);
    if (!control("ClearCommError", hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status,
                 sizeof status)) {
        return FALSE;
    }
    if (lpErrors) *lpErrors = status.errors;
    if (lpStat) *lpStat = status.stat;
    return TRUE;
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return control("PurgeComm", hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof dwFlags, nullptr, 0);
}

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    for (const Escape& e : kEscapes) {
        if (e.function == dwFunc) {
            return control("EscapeCommFunction", hFile, e.code, nullptr, 0, nullptr, 0);
        }
    }
    setError(device("EscapeCommFunction"), ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    return control("GetCommModemStatus", hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0,
                   lpModemStat, sizeof(DWORD));
}

BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    return control("GetCommProperties", hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp,
                   sizeof(COMMPROP));
}

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    DWORD sizes[2] = {dwInQueue, dwOutQueue};
    return control("SetupComm", hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, sizeof sizes, nullptr,
                   0);
}

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar) {
    return control("TransmitCommChar", hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, 1, nullptr, 0);
}

BOOL WINAPI SetCommBreak(HANDLE hFile) {
    return control("SetCommBreak", hFile, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0);
}

BOOL WINAPI ClearCommBreak(HANDLE hFile) {
    return control("ClearCommBreak", hFile, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    zan::sim::Kernel& kernel = device("Sleep").kernel();
    if (dwMilliseconds == 0) {
        kernel.yield();
    } else {
        kernel.sleep(zan::sim::Nanos(dwMilliseconds) * zan::sim::kMillisecond);
    }
}

DWORD WINAPI GetTickCount(void) {
    Device& d = device("GetTickCount");
    chargeCall(d);
    return d.kernel().tickCountMs();
}

}  // extern "C"
