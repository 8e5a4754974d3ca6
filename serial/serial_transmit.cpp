// Transmit path: the caller's buffer goes straight to the UART, up to 8 bytes per transmit-empty
// interrupt, while COM_Write waits under the write timeouts; an immediate character goes out
// ahead of the data with an interrupt of its own.
#include "serial/serial_transmit.h"

#include "uart/uart.h"
#include "uart/uart_registers.h"

int SendImmediate(SerialPort* port, BYTE ch) {
    // Character and flag change together under RegisterLock, as the handler takes them, so a
    // character asked for while the previous one is being written is not lost.
    LockEnter(&port->Uart->RegisterLock);
    port->ImmediateChar = ch;
    port->ImmediatePending = 1;
    UartKickTransmit(port);
    LockLeave(&port->Uart->RegisterLock);
    return 1;
}

void StartTransmit(SerialPort* port) {
    LockEnter(&port->TxLock);
    if (port->OpenHandles == 0) {
        port->TxBuffer = 0;
        port->TxLength = 0;
        port->TxPos = 0;
    }
    if (port->TxBuffer && port->TxPos != port->TxLength) {
        if (port->PortDcb.fRtsControl == RTS_CONTROL_TOGGLE) UartSetRts(port);
        UartKickTransmit(port);
    } else {
        port->TxBuffer = 0;
        port->TxLength = 0;
        port->TxPos = 0;
        EventModify(port->TransmitDoneEvent, EVENT_SET);
    }
    LockLeave(&port->TxLock);
}

int TransmitInterrupt(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    if (port->ImmediatePending) {
        PortWrite8(port->UartBase + UART_THR, port->ImmediateChar);
        port->ImmediatePending = 0;
        port->ImmediateChar = 0;
        LockLeave(&uart->RegisterLock);
        return 0;
    }
    LockLeave(&uart->RegisterLock);

    const DCB* dcb = &port->PortDcb;
    if (FlowStateTest(port, TxHeld)) return 0;
    if (dcb->fOutxCtsFlow && !(uart->MsrLast & MSR_CTS)) {
        uart->CtsHold = 1;
        return 0;
    }
    uart->CtsHold = 0;
    if (dcb->fOutxDsrFlow && !(uart->MsrLast & MSR_DSR)) {
        uart->DsrHold = 1;
        return 0;
    }
    uart->DsrHold = 0;
    if (!port->TxBuffer) return 0;

    LockEnter(&port->TxLock);
    // The write may have ended between the test above and taking the lock.
    if (!port->TxBuffer) {
        LockLeave(&port->TxLock);
        return 0;
    }
    DWORD n = port->TxLength - port->TxPos;
    if (n > TX_BYTES_PER_INTERRUPT) n = TX_BYTES_PER_INTERRUPT;
    for (DWORD i = 0; i < n; ++i) {
        PortWrite8(port->UartBase + UART_THR, port->TxBuffer[port->TxPos + i]);
    }
    port->TxPos += n;
    port->WriteSent += n;
    if (port->TxPos == port->TxLength) {
        EventModify(port->TransmitDoneEvent, EVENT_SET);
    } else {
        UartKickTransmit(port);
    }
    LockLeave(&port->TxLock);
    return 1;
}

STREAM_ENTRY DWORD COM_Write(DWORD context, const void* buffer, DWORD length) {
    SerialOpen* handle = SerialOpenFromContext(context);
    SerialPort* port = handle ? handle->Port : 0;
    if (!port || port->OpenHandles == 0) {
        return FailWith(ERROR_INVALID_HANDLE, SERIAL_TRANSFER_FAILED);
    }
    if (!(handle->Access & ACCESS_WRITE)) {
        return FailWith(ERROR_INVALID_ACCESS, SERIAL_TRANSFER_FAILED);
    }
    void* data = 0;
    if (CallerBufferOpen(&data, const_cast<void*>(buffer), length, CALLER_BUFFER_DESCRIPTOR) < 0 ||
        !data) {
        return 0xFFFFFFFFu;
    }

    SerialHandleEnter(handle);
    LockEnter(&port->WriteLock);

    LockEnter(&port->TxLock);
    FlowStateClear(port, WriteAbort);
    WaitForEvent(port->TransmitDoneEvent, 0);  // takes away a completion left from before
    port->TxBuffer = static_cast<const BYTE*>(data);
    port->TxLength = length;
    port->TxPos = 0;
    port->WriteSent = 0;
    port->OutQueueCount = length;
    EventModify(port->TransmitDoneEvent, EVENT_RESET);
    LockLeave(&port->TxLock);

    StartTransmit(port);

    const COMMTIMEOUTS* timeouts = &port->PortTimeouts;
    DWORD limit = TotalTimeoutMs(timeouts->WriteTotalTimeoutMultiplier, length,
                                 timeouts->WriteTotalTimeoutConstant);
    if (limit == 0) limit = WAIT_FOREVER;
    WaitForEvent(port->TransmitDoneEvent, limit);
    if (!FlowStateTest(port, WriteAbort) && port->OpenHandles == 0) SetError(ERROR_INVALID_HANDLE);

    LockEnter(&port->TxLock);
    // The result is taken here: once WriteLock is left the next write resets WriteSent.
    DWORD sent = port->WriteSent;
    port->TxBuffer = 0;
    port->TxLength = 0;
    port->TxPos = 0;
    port->OutQueueCount = 0;
    LockLeave(&port->TxLock);

    PostPortEvents(port, EV_TXEMPTY);
    if (port->PortDcb.fRtsControl == RTS_CONTROL_TOGGLE) UartClearRts(port);

    LockLeave(&port->WriteLock);
    SerialHandleLeave(handle);
    CallerBufferClose(data, const_cast<void*>(buffer), length, CALLER_BUFFER_DESCRIPTOR);
    return sent;
}
