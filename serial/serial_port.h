// The serial port's two shared records: SerialPort, one per port, and SerialOpen, one per open
// handle; the FlowState bits; PostPortEvents, through which every source of comm events reaches
// the waiting handles; and the port's life cycle (COM_Init to COM_Deinit, open and close).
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

#include <stddef.h>

#include "platform/platform.h"
#include "serial/comm_records.h"

struct CardContext;
struct UartHw;
struct SerialPort;
struct SerialOpen;

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

// Hands comm events to every open handle whose wait mask meets them. Runs on application
// threads and on the card's interrupt thread, also under RegisterLock.
void PostPortEvents(SerialPort* port, DWORD events);

// Stream entry points of the port's life cycle. Pointers travel as 32-bit words.
STREAM_ENTRY DWORD COM_Init(const WCHAR* activeKeyPath, const void* busContext);  // SerialPort*
STREAM_ENTRY DWORD COM_Deinit(DWORD port);
STREAM_ENTRY DWORD COM_Open(DWORD port, DWORD access, DWORD shareMode);  // SerialOpen*
STREAM_ENTRY DWORD COM_Close(DWORD handle);
STREAM_ENTRY DWORD COM_PowerUp(DWORD port);
STREAM_ENTRY DWORD COM_PowerDown(DWORD port);
STREAM_ENTRY DWORD COM_Seek(DWORD handle, LONG amount, DWORD type);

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

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// FlowState bits.
enum FlowStateBits {
    SoftFlow = 0x02,    // fOutX or fInX: XON and XOFF are recognised
    TxHeld = 0x04,      // data transmission held
    XoffSent = 0x08,    // this side sent XOFF, or set-XOFF was requested
    DtrDropped = 0x10,  // DTR lowered by the DTR handshake
    RtsDropped = 0x20,  // RTS lowered by the RTS handshake
    ReadAbort = 0x40,   // receive abort requested; COM_Read clears it when it starts
    WriteAbort = 0x80   // transmit abort requested; COM_Write clears it when it starts
};

enum { SERIAL_RX_SIZE = 2048, SERIAL_DEFAULT_PRIORITY = 103 };

// Links of the circular, doubly linked OpenList; the head lives in SerialPort.
struct SerialOpenLinks {
    SerialOpenLinks* Next;
    SerialOpenLinks* Previous;
};

struct SerialPort {
    LockRecord WriteLock;      // serialises COM_Write calls
    LockRecord ReadLock;       // serialises COM_Read calls
    HANDLE ReceiveEvent;       // auto-reset; COM_Read waits on it
    HANDLE TransmitDoneEvent;  // auto-reset; COM_Write waits on it
    DWORD Priority;            // "Priority256", default 103
    DWORD OutQueueCount;       // length of the write in progress, 0 between writes
    DWORD WriteSent;           // bytes handed to the UART for the write in progress
    DCB PortDcb;
    COMMTIMEOUTS PortTimeouts;
    DWORD OpenHandles;
    DWORD FlowState;       // FlowStateBits; changed under FlowLock
    DWORD EventMaskUnion;  // OR of the handles' wait masks, as last computed
    volatile DWORD RxRead;
    volatile DWORD RxWrite;
    DWORD RxSize;
    BYTE* RxBuffer;
    LockRecord RxLock;  // guards RxRead, RxWrite and the ring's content
    DWORD TxPos;
    DWORD TxLength;
    const BYTE* TxBuffer;      // the caller's data for the write in progress, or null
    LockRecord TxLock;         // guards TxPos, TxLength, TxBuffer, OutQueueCount and WriteSent
    LockRecord OpenListLock;   // guards OpenList, OpenHandles and AccessOwner
    SerialOpenLinks OpenList;  // newest first
    SerialOpen* AccessOwner;   // the one handle with read or write access, or null
    UartHw* Uart;
    CardContext* Card;
    volatile BYTE ImmediateChar;
    volatile DWORD ImmediatePending;  // 1 while ImmediateChar waits; both under RegisterLock
    BYTE PortIndex;
    DWORD UartBase;
    // This driver's own additions.
    LockRecord FlowLock;        // guards read-modify-write of FlowState; innermost
    LockRecord EventListLock;   // guards OpenList's links for walkers without OpenListLock
    volatile LONG ActiveCalls;  // calls in progress on any handle, closed ones included
};

struct SerialOpen {
    SerialPort* Port;
    DWORD Access;             // ACCESS_READ, ACCESS_WRITE
    DWORD ShareMode;          // stored, no effect
    volatile LONG BusyCount;  // calls in progress; atomic add only
    HANDLE WaitEvent;         // auto-reset; wakes the wait-on-mask request
    DWORD WaitMask;
    volatile DWORD PendingEvents;  // atomic OR and exchange only
    volatile DWORD AbortWait;
    LockRecord HandleLock;  // guards WaitMask, AbortWait, WaitEvent, collecting PendingEvents
    SerialOpenLinks Links;  // place in OpenList
    // This driver's own addition.
    volatile LONG References;  // 1 while open, plus one per call in progress; 0 frees it
};

inline SerialOpen* SerialOpenFromLinks(SerialOpenLinks* links) {
    return reinterpret_cast<SerialOpen*>(reinterpret_cast<char*>(links) -
                                         offsetof(SerialOpen, Links));
}

inline SerialPort* SerialPortFromContext(DWORD context) {
    return reinterpret_cast<SerialPort*>(context);
}
inline SerialOpen* SerialOpenFromContext(DWORD context) {
    return reinterpret_cast<SerialOpen*>(context);
}

inline int FlowStateTest(const SerialPort* port, DWORD bit) {
    return (port->FlowState & bit) != 0;
}

#endif  // ZAN_SERIAL_SERIAL_PORT_H
