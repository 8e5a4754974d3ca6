// Receive path: one byte per received-data interrupt from the UART into the ring, under the
// receive-side line settings and flow control; COM_Read from the ring to the caller under the
// read timeouts, releasing the flow control as the ring drains.
#include "serial/serial_receive.h"

#include "serial/serial_transmit.h"
#include "uart/uart.h"
#include "uart/uart_registers.h"

namespace {

// Once a byte has come, each wait may last the interval and 8 byte times of the multiplier.
const DWORD READ_GAP_BYTES = 8;

int RingBelowRaiseLevel(const SerialPort* port, DWORD count) {
    return count * 2 < port->RxSize;
}

void ReleaseFlowControl(SerialPort* port) {
    DWORD count = RxCount(port);
    if (port->PortDcb.XoffLim < port->RxSize - count) ReleaseSentXoff(port);
    if (RingBelowRaiseLevel(port, count)) RaiseDroppedHandshakeLines(port);
}

// --- The steps of COM_Read ----------------------------------------------------------------------

// The read's limits, worked out once per read. A limit that passes the largest finite wait is
// no limit at all (WAIT_FOREVER), never what is left of it after a 32-bit wrap.
struct ReadLimits {
    int AtOnce;   // ReadIntervalTimeout MAXDWORD: no wait once a byte has come, nor without Total
    DWORD Total;  // the whole read; 0: none
    DWORD Gap;    // each wait once a byte has come: interval + 8 x multiplier; WAIT_FOREVER: none
};

ReadLimits ReadLimitsFor(const COMMTIMEOUTS* timeouts, DWORD length) {
    ReadLimits limits;
    DWORD multiplier = timeouts->ReadTotalTimeoutMultiplier;
    if (multiplier == MAXDWORD) {
        limits.Total = timeouts->ReadTotalTimeoutConstant;
        multiplier = 0;  // nor does it lengthen the gap
    } else {
        limits.Total = TotalTimeoutMs(multiplier, length, timeouts->ReadTotalTimeoutConstant);
    }
    const DWORD interval = timeouts->ReadIntervalTimeout;
    limits.AtOnce = interval == MAXDWORD;
    limits.Gap = interval == 0 || interval == MAXDWORD
                     ? WAIT_FOREVER
                     : TotalTimeoutMs(multiplier, READ_GAP_BYTES, interval);
    return limits;
}

// Copies what the ring holds up to its end, at most length bytes, under RxLock; an emptied ring
// starts again at index 0. Gives the bytes copied.
DWORD TakeFromRing(SerialPort* port, BYTE* out, DWORD length) {
    LockEnter(&port->RxLock);
    DWORD n = port->RxSize - port->RxRead;
    DWORD count = RxCount(port);
    if (count < n) n = count;
    if (length < n) n = length;
    MemCopy(out, port->RxBuffer + port->RxRead, n);
    DWORD next = port->RxRead + n;
    port->RxRead = next >= port->RxSize ? 0 : next;
    if (RxCount(port) == 0) {
        port->RxRead = 0;
        port->RxWrite = 0;
    }
    LockLeave(&port->RxLock);
    return n;
}

// Waits for the receive path within the limits, got bytes in and *waited ms spent so far. 0 when
// the read ends here: a limit is reached, a receive abort was asked for, or the last handle
// closed (last error 6).
int WaitForMore(SerialPort* port, const ReadLimits& limits, DWORD got, DWORD* waited) {
    if (limits.AtOnce && (limits.Total == 0 || got > 0)) return 0;
    DWORD wait = WAIT_FOREVER;
    if (limits.Total != 0 && limits.Total != WAIT_FOREVER) {
        if (*waited >= limits.Total) return 0;
        wait = limits.Total - *waited;
    }
    if (got > 0 && limits.Gap < wait) wait = limits.Gap;
    DWORD start = TickCountMs();
    if (WaitForEvent(port->ReceiveEvent, wait) == WAIT_TIMED_OUT) return 0;
    const DWORD elapsed = TickCountMs() - start;
    *waited = elapsed < MAXDWORD - *waited ? *waited + elapsed : MAXDWORD;
    if (FlowStateTest(port, ReadAbort)) return 0;
    if (port->OpenHandles == 0) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

}  // namespace

int RingAboveDropLevel(const SerialPort* port, DWORD count) {
    return count * 4 > port->RxSize * 3;
}

void ReleaseSentXoff(SerialPort* port) {
    const DCB* dcb = &port->PortDcb;
    if (!dcb->fInX || !FlowStateTest(port, XoffSent)) return;
    FlowStateClear(port, dcb->fTXContinueOnXoff ? XoffSent : (XoffSent | TxHeld));
    SendImmediate(port, static_cast<BYTE>(dcb->XonChar));
}

void RaiseDroppedHandshakeLines(SerialPort* port) {
    const DCB* dcb = &port->PortDcb;
    if (FlowStateTest(port, RtsDropped) && dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) {
        FlowStateClear(port, RtsDropped);
        UartSetRts(port);
    }
    if (FlowStateTest(port, DtrDropped) && dcb->fDtrControl == DTR_CONTROL_HANDSHAKE) {
        FlowStateClear(port, DtrDropped);
        UartSetDtr(port);
    }
}

DWORD RxCount(const SerialPort* port) {
    DWORD read = port->RxRead;
    DWORD write = port->RxWrite;
    return write >= read ? write - read : port->RxSize - read + write;
}

DWORD RxContiguousRoom(const SerialPort* port) {
    DWORD read = port->RxRead;
    DWORD write = port->RxWrite;
    if (read == 0) return port->RxSize - write - 1;
    if (read > write) return read - write - 1;
    return port->RxSize - write;
}

void ReceiveRoomMade(SerialPort* port) {
    if (port->Uart && port->Uart->ReceiveMasked) UartUnmaskReceive(port);
}

namespace {

// What became of one byte taken from the UART; the events are posted once RxLock is left.
struct ReceivedByte {
    int Stored;
    int EventCharSeen;
    int ResumeTransmit;
};

// The receive-side flow control by the fill a byte found: DTR and RTS under handshake drop above
// three quarters, XOFF goes out once no more than XoffLim bytes are free.
void HoldBackThePeer(SerialPort* port, DWORD count) {
    const DCB* dcb = &port->PortDcb;
    if (dcb->fDtrControl == DTR_CONTROL_HANDSHAKE && !FlowStateTest(port, DtrDropped) &&
        RingAboveDropLevel(port, count)) {
        FlowStateSet(port, DtrDropped);
        UartClearDtr(port);
    }
    if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE && !FlowStateTest(port, RtsDropped) &&
        RingAboveDropLevel(port, count)) {
        FlowStateSet(port, RtsDropped);
        UartClearRts(port);
    }
    if (dcb->fInX && !FlowStateTest(port, XoffSent) && dcb->XoffLim >= port->RxSize - count) {
        SendImmediate(port, static_cast<BYTE>(dcb->XoffChar));
        FlowStateSet(port, XoffSent);
        if (!dcb->fTXContinueOnXoff) FlowStateSet(port, TxHeld);
    }
}

// Keeps or drops b under the receive-side line settings, stores it and runs the flow checks.
// parityError: the UART flagged this very byte. Called under RxLock with room in the ring.
ReceivedByte KeepByte(SerialPort* port, BYTE b, int parityError) {
    const DCB* dcb = &port->PortDcb;
    ReceivedByte result = {0, 0, 0};
    if (dcb->fDsrSensitivity && !(port->Uart->MsrLast & MSR_DSR)) return result;
    if (b == 0 && dcb->fNull) return result;
    // The DCB's characters are the platform's plain char, signed here: compared as bytes, so
    // that a character of 0x80 or above still matches.
    if (parityError && dcb->fErrorChar && dcb->fParity) {
        b = static_cast<BYTE>(dcb->ErrorChar);
    } else if (b == static_cast<BYTE>(dcb->EvtChar)) {
        result.EventCharSeen = 1;
    }
    if (FlowStateTest(port, SoftFlow)) {
        if (b == static_cast<BYTE>(dcb->XoffChar)) {
            FlowStateSet(port, TxHeld);
        } else if (b == static_cast<BYTE>(dcb->XonChar) && FlowStateTest(port, TxHeld)) {
            FlowStateClear(port, TxHeld);
            result.ResumeTransmit = 1;
        }
    }
    port->RxBuffer[port->RxWrite] = b;
    result.Stored = 1;

    HoldBackThePeer(port, RxCount(port));  // the fill as it was before this byte
    DWORD next = port->RxWrite + 1;
    port->RxWrite = next >= port->RxSize ? 0 : next;
    return result;
}

// After RxLock is left.
void ReportReceivedByte(SerialPort* port, const ReceivedByte& byte) {
    // A received XON ends the hold, but the held transmitter has no interrupt pending.
    if (byte.ResumeTransmit) UartKickTransmit(port);
    if (byte.EventCharSeen && port->Uart->EventCallback) {
        port->Uart->EventCallback(port, EV_RXFLAG);
    }
    if (byte.Stored) {
        EventModify(port->ReceiveEvent, EVENT_SET);
        PostPortEvents(port, EV_RXCHAR);
    }
}

}  // namespace

void ReceiveInterrupt(SerialPort* port) {
    LockEnter(&port->RxLock);
    DWORD room = RxContiguousRoom(port);
    BYTE lsr = PortRead8(port->UartBase + UART_LSR);
    if (room == 0) {
        if (!(lsr & LSR_DATA_READY)) {
            PortRead8(port->UartBase + UART_RBR);
        } else {
            // The byte stays in the UART; its interrupt would call back at once for ever, so
            // it is masked until COM_Read makes room.
            UartMaskReceive(port);
        }
        LockLeave(&port->RxLock);
        return;
    }
    if (!(lsr & LSR_DATA_READY)) {
        PortRead8(port->UartBase + UART_RBR);
        LockLeave(&port->RxLock);
        return;
    }
    BYTE b = PortRead8(port->UartBase + UART_RBR);
    // The LSR read just now flags the byte at the top of the FIFO, the one taken.
    ReceivedByte byte = KeepByte(port, b, (lsr & LSR_PARITY) != 0);
    LockLeave(&port->RxLock);
    ReportReceivedByte(port, byte);
}

void ReceiveParityErrorByte(SerialPort* port, BYTE b) {
    LockEnter(&port->RxLock);
    ReceivedByte byte = {0, 0, 0};
    // A full ring has no place for it; the error itself is reported as CE_RXPARITY.
    if (RxContiguousRoom(port) != 0) byte = KeepByte(port, b, 1);
    LockLeave(&port->RxLock);
    ReportReceivedByte(port, byte);
}

int ReceiveByteBeforeFifoClear(SerialPort* port, BYTE b, int parityError) {
    LockEnter(&port->RxLock);  // already the caller's (re-entered): it comes before RegisterLock
    if (RxContiguousRoom(port) == 0) {
        LockLeave(&port->RxLock);
        return 0;
    }
    ReceivedByte byte = KeepByte(port, b, parityError);
    LockLeave(&port->RxLock);
    ReportReceivedByte(port, byte);
    return 1;
}

STREAM_ENTRY DWORD COM_Read(DWORD context, void* buffer, DWORD length) {
    SerialOpen* handle = SerialOpenFromContext(context);
    SerialPort* port = handle ? handle->Port : 0;
    if (!port || port->OpenHandles == 0) {
        return FailWith(ERROR_INVALID_HANDLE, SERIAL_TRANSFER_FAILED);
    }
    if (!(handle->Access & ACCESS_READ)) {
        return FailWith(ERROR_INVALID_ACCESS, SERIAL_TRANSFER_FAILED);
    }
    if (!buffer && length != 0) {
        return FailWith(ERROR_INVALID_PARAMETER, SERIAL_TRANSFER_FAILED);
    }
    BYTE* out = static_cast<BYTE*>(buffer);

    SerialHandleEnter(handle);
    LockEnter(&port->ReadLock);
    FlowStateClear(port, ReadAbort);

    const ReadLimits limits = ReadLimitsFor(&port->PortTimeouts, length);
    DWORD got = 0;
    DWORD waited = 0;
    while (length > 0) {
        if (RxCount(port) > 0) {
            DWORD n = TakeFromRing(port, out, length);
            length -= n;
            out += n;
            got += n;
            ReceiveRoomMade(port);
        } else if (!WaitForMore(port, limits, got, &waited)) {
            break;
        }
        ReleaseFlowControl(port);
    }

    LockLeave(&port->ReadLock);
    SerialHandleLeave(handle);
    return got;
}
