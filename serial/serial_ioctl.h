// Serial control requests: COM_IOControl serves the platform's serial control codes, the
// process-exit notification and the refused power codes on an open handle; ApplyDcb sets the
// line settings and brings the handshake lines and XON/XOFF recognition in line with them;
// WaitCommEvents is the wait behind the wait-on-mask request.
//
// Locks taken here, in the port's order: HandleLock alone, then EventListLock (set wait mask);
// RxLock alone (receive-clear purge); RxLock and then RegisterLock for the whole of a storing
// ApplyDcb, across its UART-layer calls, the transmitter drain and the UART's 10 ms reset, so
// that applies are served one at a time and the bytes it takes from the receive FIFO go into
// the ring (their events are posted under both). Every other request calls the UART layer and
// SendImmediate with no lock held, and none is held while a wait on mask waits.
#ifndef ZAN_SERIAL_SERIAL_IOCTL_H
#define ZAN_SERIAL_SERIAL_IOCTL_H

#include "platform/platform.h"
#include "serial/comm_records.h"
#include "serial/serial_port.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

// 1 for success, 0 for failure with the thread's last error: 6 the port has no open handles,
// 12 the code needs read or write access, 87 a refused request. A handle without a port and
// the enable-infrared request give 0 with the last error untouched.
STREAM_ENTRY DWORD COM_IOControl(DWORD handle, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual);

// Applies dcb to the UART. With store set, also keeps it as PortDcb and reconciles DTR, RTS and
// SoftFlow with it. 1, or 0 when the UART refuses the settings: then PortDcb, the lines and the
// flow-control state are unchanged and the UART is back on the previous settings.
int ApplyDcb(SerialPort* port, const DCB* dcb, int store);

// Waits for an event of the handle's WaitMask. 1 with *events the posted bits of the mask; 1 with
// *events 0 when a set-wait-mask request, the process-exit notification or the handle's close
// (while other handles keep the port open) ended the wait; 0 with *events 0 and last error 6
// when the port has no open handles, at the start or once the wait ends, and with last error
// 87 when the mask is 0.
int WaitCommEvents(SerialOpen* handle, DWORD* events);

// The set-wait-mask request: a new WaitMask for the handle, ending a wait in progress on it with
// no events, and a fresh EventMaskUnion for the port. 1.
int SetWaitMask(SerialOpen* handle, DWORD mask);

// The comm-status request: error word and COMSTAT, 16 bytes into status (any alignment).
void GetCommStatus(SerialPort* port, BYTE* status);

// The purge request (PURGE_* bits), served receive-clear, receive-abort, transmit-abort,
// transmit-clear. 1.
int PurgePort(SerialPort* port, DWORD flags);

// ---------------------------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------------------------

// The platform's serial control codes: device type 0x1B, functions 1 to 23, buffered, any
// access.
enum SerialControlCode {
    IOCTL_SERIAL_SET_BREAK_ON = 0x1B0004,
    IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0008,
    IOCTL_SERIAL_SET_DTR = 0x1B000C,
    IOCTL_SERIAL_CLR_DTR = 0x1B0010,
    IOCTL_SERIAL_SET_RTS = 0x1B0014,
    IOCTL_SERIAL_CLR_RTS = 0x1B0018,
    IOCTL_SERIAL_SET_XOFF = 0x1B001C,
    IOCTL_SERIAL_SET_XON = 0x1B0020,
    IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0024,
    IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0028,
    IOCTL_SERIAL_WAIT_ON_MASK = 0x1B002C,
    IOCTL_SERIAL_GET_COMMSTATUS = 0x1B0030,
    IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0034,
    IOCTL_SERIAL_GET_PROPERTIES = 0x1B0038,
    IOCTL_SERIAL_SET_TIMEOUTS = 0x1B003C,
    IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0040,
    IOCTL_SERIAL_PURGE = 0x1B0044,
    IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0048,
    IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B004C,
    IOCTL_SERIAL_GET_DCB = 0x1B0050,
    IOCTL_SERIAL_SET_DCB = 0x1B0054,
    IOCTL_SERIAL_ENABLE_IR = 0x1B0058,
    IOCTL_SERIAL_DISABLE_IR = 0x1B005C
};

// Sent by the system to each handle of a process that exits.
const DWORD IOCTL_PSL_NOTIFY = 0x010303FF;
enum { PSL_NOTIFY_RECORD_SIZE = 16, PSL_NOTIFY_PROCESS_EXITING = 4 };

// Power-management codes, refused.
enum PowerControlCode {
    IOCTL_POWER_CAPABILITIES = 0x321000,
    IOCTL_POWER_GET = 0x321008,
    IOCTL_POWER_SET = 0x32100C
};

// Sizes of what the requests exchange, in bytes.
enum SerialControlSizes {
    SERIAL_WORD_SIZE = 4,          // wait mask, events, modem status, purge flags
    SERIAL_COMM_STATUS_SIZE = 16,  // error word + COMSTAT
    SERIAL_PROPERTIES_SIZE = 64,   // COMMPROP
    SERIAL_TIMEOUTS_SIZE = 20,     // COMMTIMEOUTS
    SERIAL_QUEUE_SIZES_SIZE = 8,   // two words, ignored
    SERIAL_DCB_SIZE = 28
};

// ---------------------------------------------------------------------------------------------
// The request table
// ---------------------------------------------------------------------------------------------

// One row per request; COM_IOControl walks the table. After the process-exit notification, in
// this order the entry point: refuses a handle without read or write access (12) when the row
// needs access, a code outside the table included; counts the call in the handle's BusyCount;
// refuses (87) a code outside the table, an input shorter than InputSize or missing, and an
// output shorter than OutputSize, missing, or without an actual-size word; serves the request;
// and for a row with an output sets *actual to OutputSize, whatever the request's result.
typedef DWORD (*SerialRequestHandler)(SerialOpen* handle, const BYTE* input, BYTE* output);
struct SerialRequest {
    DWORD Code;
    DWORD NeedsAccess;  // 1: the handle needs read or write access
    DWORD InputSize;    // bytes read from the input; 0 = no input
    DWORD OutputSize;   // bytes written to the output and reported in *actual; 0 = no output
    SerialRequestHandler Serve;
};
extern const SerialRequest SerialRequests[];
extern const DWORD SerialRequestCount;
// The row of a code, or null.
const SerialRequest* FindSerialRequest(DWORD code);

// The rows, one line each: code, needs access, input bytes, output bytes, handler. Kept as a
// list so that a reader that cannot link the driver (the fuzzer loads it as a module) walks the
// same rows: ROW(code, needsAccess, inputSize, outputSize, serve) is expanded once per row.
// clang-format off
#define SERIAL_REQUEST_LIST(ROW)                                                                   \
    ROW(IOCTL_SERIAL_SET_BREAK_ON, 1, 0, 0, ServeSetBreakOn)                                       \
    ROW(IOCTL_SERIAL_SET_BREAK_OFF, 1, 0, 0, ServeSetBreakOff)                                     \
    ROW(IOCTL_SERIAL_SET_DTR, 1, 0, 0, ServeSetDtr)                                                \
    ROW(IOCTL_SERIAL_CLR_DTR, 1, 0, 0, ServeClearDtr)                                              \
    ROW(IOCTL_SERIAL_SET_RTS, 1, 0, 0, ServeSetRts)                                                \
    ROW(IOCTL_SERIAL_CLR_RTS, 1, 0, 0, ServeClearRts)                                              \
    ROW(IOCTL_SERIAL_SET_XOFF, 1, 0, 0, ServeSetXoff)                                              \
    ROW(IOCTL_SERIAL_SET_XON, 1, 0, 0, ServeSetXon)                                                \
    ROW(IOCTL_SERIAL_GET_WAIT_MASK, 0, 0, SERIAL_WORD_SIZE, ServeGetWaitMask)                      \
    ROW(IOCTL_SERIAL_SET_WAIT_MASK, 0, SERIAL_WORD_SIZE, 0, ServeSetWaitMask)                      \
    ROW(IOCTL_SERIAL_WAIT_ON_MASK, 0, 0, SERIAL_WORD_SIZE, ServeWaitOnMask)                        \
    ROW(IOCTL_SERIAL_GET_COMMSTATUS, 1, 0, SERIAL_COMM_STATUS_SIZE, ServeGetCommStatus)            \
    ROW(IOCTL_SERIAL_GET_MODEMSTATUS, 0, 0, SERIAL_WORD_SIZE, ServeGetModemStatus)                 \
    ROW(IOCTL_SERIAL_GET_PROPERTIES, 0, 0, SERIAL_PROPERTIES_SIZE, ServeGetProperties)             \
    ROW(IOCTL_SERIAL_SET_TIMEOUTS, 1, SERIAL_TIMEOUTS_SIZE, 0, ServeSetTimeouts)                   \
    ROW(IOCTL_SERIAL_GET_TIMEOUTS, 0, 0, SERIAL_TIMEOUTS_SIZE, ServeGetTimeouts)                   \
    ROW(IOCTL_SERIAL_PURGE, 1, SERIAL_WORD_SIZE, 0, ServePurge)                                    \
    ROW(IOCTL_SERIAL_SET_QUEUE_SIZE, 1, SERIAL_QUEUE_SIZES_SIZE, 0, ServeSetQueueSize)             \
    ROW(IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 1, 0, ServeImmediateChar)                                  \
    ROW(IOCTL_SERIAL_GET_DCB, 1, 0, SERIAL_DCB_SIZE, ServeGetDcb)                                  \
    ROW(IOCTL_SERIAL_SET_DCB, 1, SERIAL_DCB_SIZE, 0, ServeSetDcb)                                  \
    ROW(IOCTL_SERIAL_ENABLE_IR, 1, 0, 0, ServeEnableIr)                                            \
    ROW(IOCTL_SERIAL_DISABLE_IR, 1, 0, 0, ServeDisableIr)                                          \
    ROW(IOCTL_POWER_CAPABILITIES, 0, 0, 0, ServeRefused)                                           \
    ROW(IOCTL_POWER_GET, 0, 0, 0, ServeRefused)                                                    \
    ROW(IOCTL_POWER_SET, 0, 0, 0, ServeRefused)
// clang-format on

#endif  // ZAN_SERIAL_SERIAL_IOCTL_H
