// Serial control requests on an open handle: the platform's serial control codes, the
// process-exit notification and the refused power codes.
#include "serial/serial_ioctl.h"

#include "serial/serial_receive.h"
#include "serial/serial_transmit.h"
#include "uart/uart.h"
#include "uart/uart_registers.h"

namespace {

const DWORD ACCESS_READ_WRITE = ACCESS_READ | ACCESS_WRITE;

// Requests and records travel in the caller's buffers, which need not be aligned.
DWORD ReadWord(const BYTE* input) {
    DWORD value;
    MemCopy(&value, input, sizeof value);
    return value;
}

void WriteWord(BYTE* output, DWORD value) {
    MemCopy(output, &value, sizeof value);
}

int HasInput(const BYTE* input, DWORD inputSize, DWORD needed) {
    return input != 0 && inputSize >= needed;
}

int HasOutput(const BYTE* output, DWORD outputSize, const DWORD* actual, DWORD needed) {
    return output != 0 && actual != 0 && outputSize >= needed;
}

// DTR and RTS by the new settings. The two handshake lines are reconciled differently: DTR is
// raised whenever it had been dropped, RTS only once the ring is no longer above three quarters
// full. Either way a line raised over a full ring drops again with the next byte received.
void ReconcileHandshakeLines(SerialPort* port) {
    const DCB* dcb = &port->PortDcb;
    const DWORD dtr = dcb->fDtrControl;
    const DWORD rts = dcb->fRtsControl;

    if (dtr == DTR_CONTROL_DISABLE) UartClearDtr(port);
    if (dtr == DTR_CONTROL_ENABLE) UartSetDtr(port);
    if (rts == RTS_CONTROL_DISABLE) UartClearRts(port);
    if (rts == RTS_CONTROL_ENABLE) UartSetRts(port);
    // RTS toggle, and the DTR mode 3 that has no meaning, keep the level that programming the
    // line gives them, high, whether or not the line was programmed; a toggled RTS keeps it
    // until the end of the next write.
    if (dtr > DTR_CONTROL_HANDSHAKE) UartSetDtr(port);
    if (rts == RTS_CONTROL_TOGGLE) UartSetRts(port);

    if (dtr == DTR_CONTROL_HANDSHAKE) {
        if (FlowStateTest(port, DtrDropped)) {
            FlowStateClear(port, DtrDropped);
            UartSetDtr(port);
        } else if (RingAboveDropLevel(port, RxCount(port))) {
            FlowStateSet(port, DtrDropped);
            UartClearDtr(port);
        } else {
            UartSetDtr(port);
        }
    }
    if (rts == RTS_CONTROL_HANDSHAKE) {
        if (FlowStateTest(port, RtsDropped)) {
            if (RingAboveDropLevel(port, RxCount(port))) {
                UartClearRts(port);
            } else {
                FlowStateClear(port, RtsDropped);
                UartSetRts(port);
            }
        } else {
            UartSetRts(port);
        }
    }
}

// XON/XOFF recognition by the new settings. TxHeld can only have come from XON/XOFF flow
// control; once that is off nothing could ever clear it, so the hold ends with it.
void ReconcileSoftFlow(SerialPort* port) {
    if (port->PortDcb.fOutX || port->PortDcb.fInX) {
        FlowStateSet(port, SoftFlow);
        return;
    }
    const int wasHeld = FlowStateTest(port, TxHeld);
    FlowStateClear(port, SoftFlow | TxHeld);
    if (wasHeld) UartKickTransmit(port);
}

struct MaskUnion {
    DWORD Bits;
};

void AddWaitMask(SerialOpen* handle, void* context) {
    static_cast<MaskUnion*>(context)->Bits |= handle->WaitMask;
}

// The refused power codes and every code outside the table.
DWORD Refuse() {
    return FailWith(ERROR_INVALID_PARAMETER);
}

// --- The requests, as SerialRequests serves them ----------------------------------------------
// Each gets an input of at least its row's InputSize and an output of at least its OutputSize.

DWORD ServeSetBreakOn(SerialOpen* handle, const BYTE*, BYTE*) {
    UartSetBreak(handle->Port);
    return 1;
}
DWORD ServeSetBreakOff(SerialOpen* handle, const BYTE*, BYTE*) {
    UartClearBreak(handle->Port);
    return 1;
}

// Under handshake control the line belongs to the receive path.
DWORD ServeSetDtr(SerialOpen* handle, const BYTE*, BYTE*) {
    if (handle->Port->PortDcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return Refuse();
    UartSetDtr(handle->Port);
    return 1;
}
DWORD ServeClearDtr(SerialOpen* handle, const BYTE*, BYTE*) {
    if (handle->Port->PortDcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return Refuse();
    UartClearDtr(handle->Port);
    return 1;
}
DWORD ServeSetRts(SerialOpen* handle, const BYTE*, BYTE*) {
    if (handle->Port->PortDcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return Refuse();
    UartSetRts(handle->Port);
    return 1;
}
DWORD ServeClearRts(SerialOpen* handle, const BYTE*, BYTE*) {
    if (handle->Port->PortDcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return Refuse();
    UartClearRts(handle->Port);
    return 1;
}

// Acts as if XOFF had been received and sent; no character goes out.
DWORD ServeSetXoff(SerialOpen* handle, const BYTE*, BYTE*) {
    SerialPort* port = handle->Port;
    if (FlowStateTest(port, SoftFlow)) FlowStateSet(port, TxHeld | XoffSent);
    return 1;
}
DWORD ServeSetXon(SerialOpen* handle, const BYTE*, BYTE*) {
    SerialPort* port = handle->Port;
    if (FlowStateTest(port, SoftFlow)) {
        const int wasHeld = FlowStateTest(port, TxHeld);
        FlowStateClear(port, TxHeld | XoffSent);
        // A write held by the hold resumes now rather than at its timeout.
        if (wasHeld) UartKickTransmit(port);
    }
    return 1;
}

DWORD ServeGetWaitMask(SerialOpen* handle, const BYTE*, BYTE* output) {
    WriteWord(output, handle->WaitMask);
    return 1;
}
DWORD ServeSetWaitMask(SerialOpen* handle, const BYTE* input, BYTE*) {
    return SetWaitMask(handle, ReadWord(input));
}
// A 0 from the wait sets no further error code; actual is written whatever the result.
DWORD ServeWaitOnMask(SerialOpen* handle, const BYTE*, BYTE* output) {
    DWORD events = 0;
    const int result = WaitCommEvents(handle, &events);
    WriteWord(output, events);
    return result;
}

DWORD ServeGetCommStatus(SerialOpen* handle, const BYTE*, BYTE* output) {
    GetCommStatus(handle->Port, output);
    return 1;
}
DWORD ServeGetModemStatus(SerialOpen* handle, const BYTE*, BYTE* output) {
    DWORD modemStatus = 0;
    UartGetModemStatus(handle->Port, &modemStatus);
    WriteWord(output, modemStatus);
    return 1;
}
DWORD ServeGetProperties(SerialOpen* handle, const BYTE*, BYTE* output) {
    COMMPROP properties;
    MemFill(&properties, 0, sizeof properties);
    UartGetProperties(handle->Port, &properties);
    MemCopy(output, &properties, SERIAL_PROPERTIES_SIZE);
    return 1;
}

DWORD ServeSetTimeouts(SerialOpen* handle, const BYTE* input, BYTE*) {
    MemCopy(&handle->Port->PortTimeouts, input, SERIAL_TIMEOUTS_SIZE);
    return 1;
}
DWORD ServeGetTimeouts(SerialOpen* handle, const BYTE*, BYTE* output) {
    MemCopy(output, &handle->Port->PortTimeouts, SERIAL_TIMEOUTS_SIZE);
    return 1;
}

DWORD ServePurge(SerialOpen* handle, const BYTE* input, BYTE*) {
    return PurgePort(handle->Port, ReadWord(input));
}
// The ring has a fixed size and there is no transmit queue.
DWORD ServeSetQueueSize(SerialOpen*, const BYTE*, BYTE*) {
    return 1;
}
DWORD ServeImmediateChar(SerialOpen* handle, const BYTE* input, BYTE*) {
    return SendImmediate(handle->Port, input[0]);
}

DWORD ServeGetDcb(SerialOpen* handle, const BYTE*, BYTE* output) {
    MemCopy(output, &handle->Port->PortDcb, SERIAL_DCB_SIZE);
    return 1;
}
DWORD ServeSetDcb(SerialOpen* handle, const BYTE* input, BYTE*) {
    DCB dcb;
    MemCopy(&dcb, input, SERIAL_DCB_SIZE);
    if (!ApplyDcb(handle->Port, &dcb, 1)) return Refuse();
    return 1;
}

// No infrared on this port; the last error is left as it was.
DWORD ServeEnableIr(SerialOpen*, const BYTE*, BYTE*) {
    return 0;
}
DWORD ServeDisableIr(SerialOpen*, const BYTE*, BYTE*) {
    return 1;
}

DWORD ServeRefused(SerialOpen*, const BYTE*, BYTE*) {
    return Refuse();
}

// --- The walk ----------------------------------------------------------------------------------

int NeedsAccess(const SerialRequest* request) {
    return request == 0 || request->NeedsAccess;
}

// The size checks of the request's row, then the request; inside SerialHandleEnter.
DWORD ServeRequest(SerialOpen* handle, const SerialRequest* request, const BYTE* input,
                   DWORD inputSize, BYTE* output, DWORD outputSize, DWORD* actual) {
    if (request == 0) return Refuse();
    if (request->InputSize != 0 && !HasInput(input, inputSize, request->InputSize)) {
        return Refuse();
    }
    if (request->OutputSize != 0 && !HasOutput(output, outputSize, actual, request->OutputSize)) {
        return Refuse();
    }
    const DWORD result = request->Serve(handle, input, output);
    if (request->OutputSize != 0) *actual = request->OutputSize;
    return result;
}

}  // namespace

#define SERIAL_REQUEST_ROW(code, needsAccess, inputSize, outputSize, serve) \
    {code, needsAccess, inputSize, outputSize, serve},
const SerialRequest SerialRequests[] = {SERIAL_REQUEST_LIST(SERIAL_REQUEST_ROW)};
#undef SERIAL_REQUEST_ROW
const DWORD SerialRequestCount = sizeof(SerialRequests) / sizeof(SerialRequests[0]);

const SerialRequest* FindSerialRequest(DWORD code) {
    for (DWORD i = 0; i < SerialRequestCount; ++i) {
        if (SerialRequests[i].Code == code) return &SerialRequests[i];
    }
    return 0;
}

STREAM_ENTRY DWORD COM_IOControl(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual) {
    SerialOpen* handle = SerialOpenFromContext(openContext);
    if (handle == 0 || handle->Port == 0) return 0;
    SerialPort* port = handle->Port;
    if (port->OpenHandles == 0) {
        return FailWith(ERROR_INVALID_HANDLE);
    }

    if (code == IOCTL_PSL_NOTIFY) {
        // Only the record's first two words are looked at: its size and its flags.
        if (HasInput(input, inputSize, 2 * SERIAL_WORD_SIZE) &&
            ReadWord(input) == PSL_NOTIFY_RECORD_SIZE &&
            ReadWord(input + SERIAL_WORD_SIZE) == PSL_NOTIFY_PROCESS_EXITING) {
            AbortOpenHandle(handle);
        }
        return 1;
    }

    // A code outside the table needs access too: a handle without it learns nothing more.
    const SerialRequest* request = FindSerialRequest(code);
    if (NeedsAccess(request) && (handle->Access & ACCESS_READ_WRITE) == 0) {
        return FailWith(ERROR_INVALID_ACCESS);
    }

    SerialHandleEnter(handle);
    const DWORD result =
        ServeRequest(handle, request, input, inputSize, output, outputSize, actual);
    SerialHandleLeave(handle);  // the handle may be gone from here on
    return result;
}

int ApplyDcb(SerialPort* port, const DCB* dcb, int store) {
    if (!store) return UartApplyLineSettings(port, dcb);

    UartHw* uart = port->Uart;
    // Serialises set-line-settings requests, so that PortDcb always matches the UART. RxLock
    // comes first: what the receive FIFO holds is taken into the ring before it is cleared.
    LockEnter(&port->RxLock);
    LockEnter(&uart->RegisterLock);
    int applied = 1;
    // Settings that leave the line as it is reprogram nothing: the FIFOs and what they hold stay,
    // and only the handshake lines and XON/XOFF follow the new settings.
    if (!UartLineUnchanged(port, &port->PortDcb, dcb)) {
        uart->KeepReceived = 1;
        // Programming clears the transmit FIFO: bytes a write has handed to the UART go out
        // first, at the settings they were sent with.
        UartDrainTransmitter(port, &port->PortDcb);
        const BYTE mcrBefore = uart->McrShadow;
        applied = UartApplyLineSettings(port, dcb);
        if (!applied) {
            // The refused apply left the UART half programmed with its interrupts off; put the
            // settings that were in force back, and the modem-control lines as they were.
            UartApplyLineSettings(port, &port->PortDcb);
            if ((mcrBefore & MCR_DTR) == 0) UartClearDtr(port);
            if ((mcrBefore & MCR_RTS) == 0) UartClearRts(port);
        }
        uart->KeepReceived = 0;
    }
    if (applied) {
        MemCopy(&port->PortDcb, dcb, sizeof(DCB));
        ReconcileHandshakeLines(port);
        ReconcileSoftFlow(port);
    }
    LockLeave(&uart->RegisterLock);
    LockLeave(&port->RxLock);
    return applied;
}

int WaitCommEvents(SerialOpen* handle, DWORD* events) {
    *events = 0;
    SerialPort* port = handle->Port;
    if (port == 0 || port->OpenHandles == 0) {
        return FailWith(ERROR_INVALID_HANDLE);
    }
    if (handle->WaitMask == 0) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }

    SerialHandleEnter(handle);
    handle->AbortWait = 0;
    while (port->OpenHandles != 0) {
        LockEnter(&handle->HandleLock);
        EventModify(handle->WaitEvent, EVENT_RESET);
        const DWORD posted = AtomicExchange(&handle->PendingEvents, 0);
        if ((posted & handle->WaitMask) != 0) {
            // Posted bits outside the mask are dropped.
            *events = posted & handle->WaitMask;
            LockLeave(&handle->HandleLock);
            break;
        }
        LockLeave(&handle->HandleLock);
        WaitForEvent(handle->WaitEvent, WAIT_FOREVER);
        if (handle->AbortWait) {
            *events = 0;
            break;
        }
    }
    const int stillOpen = port->OpenHandles != 0;
    SerialHandleLeave(handle);

    if (stillOpen) return 1;
    *events = 0;
    return FailWith(ERROR_INVALID_HANDLE);
}

int SetWaitMask(SerialOpen* handle, DWORD mask) {
    SerialPort* port = handle->Port;
    LockEnter(&handle->HandleLock);
    handle->WaitMask = mask;
    handle->AbortWait = 1;  // a wait in progress on this handle returns with no events
    EventModify(handle->WaitEvent, EVENT_SET);
    LockLeave(&handle->HandleLock);

    // The union is recomputed under EventListLock, which comes before HandleLock and so is taken
    // only once the handle's own lock is left. Holding it across the walk and the store keeps two
    // handles changing their masks at once from storing a union that misses the other's mask.
    LockEnter(&port->EventListLock);
    MaskUnion masks;
    masks.Bits = 0;
    ForEachOpenHandle(port, AddWaitMask, &masks);
    port->EventMaskUnion = masks.Bits;
    LockLeave(&port->EventListLock);
    return 1;
}

void GetCommStatus(SerialPort* port, BYTE* status) {
    MemFill(status, 0, SERIAL_COMM_STATUS_SIZE);
    COMSTAT comstat;
    MemFill(&comstat, 0, sizeof comstat);
    const DWORD errors = UartGetCommStatus(port, &comstat);
    comstat.cbInQue = RxCount(port);
    comstat.cbOutQue = port->OutQueueCount;  // the whole write in progress, not what is left
    const DWORD flow = port->FlowState;
    comstat.fXoffHold = (flow & TxHeld) ? 1 : 0;
    comstat.fXoffSent = (flow & XoffSent) ? 1 : 0;
    WriteWord(status, errors);
    MemCopy(status + SERIAL_WORD_SIZE, &comstat, sizeof comstat);
}

int PurgePort(SerialPort* port, DWORD flags) {
    if (flags & PURGE_RXCLEAR) {
        LockEnter(&port->RxLock);
        port->RxRead = port->RxWrite;
        MemFill(port->RxBuffer, 0, port->RxSize);
        LockLeave(&port->RxLock);
        ReceiveRoomMade(port);

        // The ring is empty now: release the flow control whatever the limits say.
        ReleaseSentXoff(port);
        RaiseDroppedHandshakeLines(port);
    }
    if (flags & PURGE_RXABORT) {
        // A read that is waiting returns with what it has.
        FlowStateSet(port, ReadAbort);
        EventModify(port->ReceiveEvent, EVENT_PULSE);
    }
    if (flags & PURGE_TXABORT) {
        FlowStateSet(port, WriteAbort);
        EventModify(port->TransmitDoneEvent, EVENT_SET);
    }
    // PURGE_TXCLEAR: there is no transmit queue to clear.
    return 1;
}
