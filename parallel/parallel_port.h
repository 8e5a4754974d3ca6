// The LPT stream device: the port context, its configuration from the registry and the entry in
// the system's printer-port list. The IEEE 1284 handshakes are in ieee1284.h, printing and the
// control requests in printing.h.
#ifndef ZAN_PARALLEL_PARALLEL_PORT_H
#define ZAN_PARALLEL_PARALLEL_PORT_H

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

enum {
    LPT_TIMEOUT_COUNT = 5,
    LPT_PATH_CHARS = 260,
    LPT_NAME_CHARS = 16,  // "Name" buffer: 15 characters and the terminator
    LPT_PORT_VALUE_CHARS = 32,
    LPT_LISTED_CHARS = 260,  // buffer for one value of the printer-port list
    LPT_PORT_SLOTS = 9       // "Port1" .. "Port9"
};

// Indices into ParallelPort::Timeouts.
enum {
    LPT_READ_INTERVAL = 0,
    LPT_READ_MULTIPLIER = 1,
    LPT_READ_CONSTANT = 2,
    LPT_WRITE_MULTIPLIER = 3,
    LPT_WRITE_CONSTANT = 4
};

// StatusWord values: the platform's comm-error flags for parallel ports, the SDK's CE_PTO
// (time-out: the printer is busy), CE_IOE (I/O error: the printer signals a fault), CE_DNS (device
// not selected), CE_OOP (out of paper) and CE_MODE (requested mode unsupported).
typedef char ParallelCheckErrors[CE_PTO == 0x0200 && CE_IOE == 0x0400 && CE_DNS == 0x0800 &&
                                         CE_OOP == 0x1000 && CE_MODE == 0x8000
                                     ? 1
                                     : -1];

// Mode values.
const BYTE LPT_MODE_COMPATIBILITY = 0x80;  // forward, idle
const BYTE LPT_MODE_NIBBLE = 0x00;         // a reverse-mode negotiation is in force

// IdRequested while an accepted negotiation asked for the device ID: the termination then
// expects Select low.
const DWORD LPT_ID_REQUESTED = 4;

// Configuration defaults.
const DWORD LPT_DEFAULT_BASE = 0x278;
const DWORD LPT_DEFAULT_LENGTH = 8;
const DWORD LPT_DEFAULT_IRQ = 0;
const DWORD LPT_DEFAULT_ECP_TIMEOUT_MS = 3000;
const DWORD LPT_DEFAULT_ECP_NUM_TIMEOUTS = 2;
const DWORD LPT_DEFAULT_ECP_ENABLE = 1;

const DWORD LPT_OPEN_PAUSE_MS = 1000;
const DWORD LPT_CLOSE_PAUSE_MS = 500;

// The port's device context; LPT_Open hands the same record back as the open handle.
struct ParallelPort {
    DWORD StatusWord;      // last printer condition as a comm-error value, 0 = none
    DWORD Remaining;       // bytes of the running write not yet sent
    DWORD PortBase;        // register base after translation or mapping; 0 when that failed
    DWORD DeviceIdLength;  // IEEE 1284 device-ID bytes held
    BYTE* DeviceId;        // the held device ID (zero-terminated), or null
    DWORD IdRequested;     // LPT_ID_REQUESTED while an accepted negotiation asked for the
                           // device ID, else 0
    BYTE Mode;             // LPT_MODE_COMPATIBILITY or LPT_MODE_NIBBLE
    DWORD Timeouts[LPT_TIMEOUT_COUNT];  // ms: read interval, read multiplier, read constant,
                                        // write multiplier, write constant
    DWORD EcpNumTimeouts;
    DWORD EcpTimeoutMs;
    DWORD EcpEnable;
    LockRecord PortLock;  // guards the registers and Remaining for the whole of each transfer;
                          // created by open, deleted by close
    WCHAR ActiveKeyPath[LPT_PATH_CHARS];
    DWORD IrqNumber;
    DWORD IoLength;
    // One open at a time, and no lock or device ID released under a call still running.
    LockRecord OpenLock;  // guards IsOpen and serialises open and close; lives from init to
                          // deinit
    DWORD IsOpen;         // 1 between a successful LPT_Open and its LPT_Close
    volatile LONG Calls;  // write and control calls in progress; atomic only
};

// Stream entry points.
STREAM_ENTRY DWORD LPT_Init(const WCHAR* activeKeyPath, const void* busContext);
STREAM_ENTRY DWORD LPT_Deinit(DWORD deviceContext);
STREAM_ENTRY DWORD LPT_Open(DWORD deviceContext, DWORD access, DWORD shareMode);
STREAM_ENTRY DWORD LPT_Close(DWORD openContext);
STREAM_ENTRY DWORD LPT_Read(DWORD openContext, void* buffer, DWORD count);
STREAM_ENTRY DWORD LPT_Seek(DWORD openContext, LONG amount, DWORD type);
STREAM_ENTRY DWORD LPT_PowerUp(DWORD deviceContext);
STREAM_ENTRY DWORD LPT_PowerDown(DWORD deviceContext);

// 0, or the failing platform code. Every out value first gets its default.
DWORD Read_Port_Config(const WCHAR* activeKeyPath, DWORD* physicalBase, DWORD* ioLength,
                       DWORD* irqNumber, DWORD* ecpTimeoutMs, DWORD* ecpEnable,
                       DWORD* ecpNumTimeouts);

// Brackets every write and control call: 1 when the port is open and the call may go on, after
// which End_Port_Call must follow; 0 when the port is not open. Close waits for the calls in
// progress before it deletes PortLock.
int Begin_Port_Call(ParallelPort* port);
void End_Port_Call(ParallelPort* port);

// The record behind a device or open context word, or null.
inline ParallelPort* Port_From_Context(DWORD context) {
    return reinterpret_cast<ParallelPort*>(context);
}

// 1 when the port's "Name" is (now) listed under "Printers\Ports", else 0.
int Register_Printer_Port(const WCHAR* activeKeyPath);
// 1 when the port's entry was found and removed, else 0.
int Unregister_Printer_Port(const WCHAR* activeKeyPath);

// ---------------------------------------------------------------------------------------------
// Registry names
// ---------------------------------------------------------------------------------------------
#define LPT_VALUE_NAME L"Name"
#define LPT_VALUE_IRQ L"Irq"
#define LPT_VALUE_IOLEN L"IoLen"
#define LPT_VALUE_ECP_TIMEOUT L"ECPTimeoutMS"
#define LPT_VALUE_ECP_NUM_TIMEOUTS L"ECPNumTimeouts"
#define LPT_VALUE_SYSINTR L"SysIntr"
#define LPT_VALUE_ECP_ENABLE L"ECPEnable"
#define LPT_PRINTER_PORTS_KEY L"Printers\\Ports"
#define LPT_PORT_VALUE_FORMAT L"Port%d"

#endif  // ZAN_PARALLEL_PARALLEL_PORT_H
