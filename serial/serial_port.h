// The serial port's life cycle (COM_Init to COM_Deinit, open and close) and the helpers the
// serial units share around their records (serial_records.h).
//
// Lock order of a port, outermost first:
//   OpenListLock -> EventListLock -> HandleLock
//   RegisterLock -> EventListLock -> HandleLock   (status handlers post events under it)
//   ReadLock -> RxLock -> RegisterLock
//   WriteLock -> TxLock -> RegisterLock
//   OpenListLock -> RegisterLock                  (first open, last close)
// FlowLock is innermost: nothing is taken while it is held.
#ifndef ZAN_SERIAL_SERIAL_PORT_H
#define ZAN_SERIAL_SERIAL_PORT_H

#include "platform/platform.h"
#include "serial/serial_records.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

// Stream entry points of the port's life cycle. Pointers travel as 32-bit words.
STREAM_ENTRY DWORD COM_Init(const WCHAR* activeKeyPath, const void* busContext);  // SerialPort*
STREAM_ENTRY DWORD COM_Deinit(DWORD port);
STREAM_ENTRY DWORD COM_Open(DWORD port, DWORD access, DWORD shareMode);  // SerialOpen*
STREAM_ENTRY DWORD COM_Close(DWORD handle);
STREAM_ENTRY DWORD COM_PowerUp(DWORD port);
STREAM_ENTRY DWORD COM_PowerDown(DWORD port);
STREAM_ENTRY DWORD COM_Seek(DWORD handle, LONG amount, DWORD type);

// How the stream entry points fail: the thread's last error, then the failure result (0, or
// SERIAL_TRANSFER_FAILED from COM_Read and COM_Write).
const DWORD SERIAL_TRANSFER_FAILED = 0xFFFFFFFFu;
inline DWORD FailWith(DWORD error, DWORD failure = 0) {
    SetError(error);
    return failure;
}

// multiplier x count + constant ms, the total time-out of a transfer of count bytes: exact while
// it is a finite wait, WAIT_FOREVER once it passes the largest one (0xFFFFFFFE ms). Worked out
// without 64-bit integers, which C++98 lacks.
DWORD TotalTimeoutMs(DWORD multiplier, DWORD count, DWORD constant);

// Wakes every call in progress on the handle and leaves it open with WaitMask 0 (the
// process-exit notification). 1, or 0 with last error 6.
int AbortOpenHandle(SerialOpen* handle);

// Every entry point that works on an open handle brackets its work with these: they count the
// call in BusyCount (what COM_Close waits for), keep the handle's memory alive until the call
// has left even when the handle is closed meanwhile, and let COM_Deinit wait for calls still
// running on handles already closed. Leave touches neither the handle nor the port afterwards.
void SerialHandleEnter(SerialOpen* handle);
void SerialHandleLeave(SerialOpen* handle);

// FlowState changes come from the interrupt thread and from application threads; each change
// is one step under FlowLock so that no thread's bit is lost.
void FlowStateSet(SerialPort* port, DWORD bits);
void FlowStateClear(SerialPort* port, DWORD bits);

// Walks OpenList from the head under EventListLock, the walk that PostPortEvents and the
// set-wait-mask request make without OpenListLock. Take a handle's HandleLock inside the visit
// only (the order is EventListLock before HandleLock).
typedef void (*SerialOpenVisitor)(SerialOpen* handle, void* context);
void ForEachOpenHandle(SerialPort* port, SerialOpenVisitor visit, void* context);

#endif  // ZAN_SERIAL_SERIAL_PORT_H
