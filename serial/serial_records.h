// The records every part of the serial driver shares, and that the UART layer works on:
// SerialPort, one per port; SerialOpen, one per open handle; the FlowState bits; and the two
// routines through which the UART layer's handlers hand their results to the stream level.
// This header includes nothing of the driver above the platform, so that uart/ can see the
// port record without seeing the rest of serial/.
#ifndef ZAN_SERIAL_SERIAL_RECORDS_H
#define ZAN_SERIAL_SERIAL_RECORDS_H

#include <stddef.h>

#include "platform/platform.h"
#include "serial/comm_records.h"

struct CardContext;
struct UartHw;
struct SerialPort;
struct SerialOpen;

// ---------------------------------------------------------------------------------------------
// Interface: what the stream level offers the UART layer's handlers
// ---------------------------------------------------------------------------------------------

// Hands comm events to every open handle whose wait mask meets them. Runs on application
// threads and on the card's interrupt thread, also under RegisterLock. UartOpen installs it as
// the UART layer's EventCallback.
void PostPortEvents(SerialPort* port, DWORD events);

// The receive path's part of the line-status handler for a parity error while fErrorChar and
// fParity are on: b, the byte the UART flagged, read out before the FIFO was cleared, is stored
// as ErrorChar in its own place in the ring, through the same checks as any received byte.
// Called on the interrupt thread with no lock held, before any later byte can be taken.
void ReceiveParityErrorByte(SerialPort* port, BYTE b);

// The receive path's part of reprogramming the line of an open port: b, a byte the UART layer
// takes out of the receive FIFO before the FIFO is cleared, goes into the ring through the same
// checks as any received byte (parityError: the UART flagged it), and its events are posted.
// 0 when the ring has no room for it: the byte is lost, and the caller reports an overrun.
// The caller holds RxLock, and RegisterLock after it.
int ReceiveByteBeforeFifoClear(SerialPort* port, BYTE b, int parityError);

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

#endif  // ZAN_SERIAL_SERIAL_RECORDS_H
