// Line and modem status: the UART's line-status and modem-status interrupts become comm events
// and error flags; the comm-status report hands the gathered errors on and clears them.
#include "serial/serial_records.h"
#include "uart/uart.h"
#include "uart/uart_registers.h"

void UartReportLineStatus(SerialPort* port, BYTE lsr) {
    UartHw* uart = port->Uart;
    DWORD events = 0;
    if (lsr & LSR_ERROR_MASK) {
        // The CE_* flags have the values of their LSR bits.
        AtomicOr(&uart->LineErrors, lsr & (CE_OVERRUN | CE_RXPARITY | CE_FRAME));
        events = EV_ERR;
    }
    if (lsr & LSR_BREAK) events |= EV_BREAK;
    if (events && uart->EventCallback) uart->EventCallback(port, events);
}

void UartLineStatusInterrupt(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    BYTE lsr = PortRead8(port->UartBase + UART_LSR);
    uart->LsrLast = lsr;
    int errorChar = 0;
    BYTE bad = 0;
    if (lsr & LSR_ERROR_MASK) {
        // The errors belong to the byte at the top of the FIFO. With the error character on,
        // that byte is taken out before the clear so that ErrorChar keeps its place.
        const DCB* dcb = &port->PortDcb;
        if ((lsr & LSR_PARITY) && (lsr & LSR_DATA_READY) && dcb->fErrorChar && dcb->fParity) {
            bad = PortRead8(port->UartBase + UART_RBR);
            errorChar = 1;
        }
        // The FIFO's content is suspect after an error: clear the receive FIFO, FIFOs stay on.
        PortWrite8(port->UartBase + UART_FCR, FCR_CLEAR_RX);
    }
    UartReportLineStatus(port, lsr);
    LockLeave(&uart->RegisterLock);
    // The ring's lock comes before RegisterLock. Only this thread takes bytes, so none can
    // come between the clear and this store.
    if (errorChar) ReceiveParityErrorByte(port, bad);
}

void UartModemStatusInterrupt(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    BYTE msr = PortRead8(port->UartBase + UART_MSR);
    uart->MsrLast = msr;
    DWORD events = 0;
    if (msr & MSR_DELTA_CTS) events |= EV_CTS;
    if (msr & MSR_DELTA_DSR) events |= EV_DSR;
    if (msr & MSR_TRAILING_RI) events |= EV_RING;
    if (msr & MSR_DELTA_DCD) events |= EV_RLSD;
    if (events && uart->EventCallback) uart->EventCallback(port, events);
    // A transmission held by CTS or DSR output flow control goes on when its line is back: the
    // transmit handler returned without data and no transmit interrupt is pending.
    int resume = 0;
    if (uart->CtsHold && (msr & MSR_CTS)) {
        uart->CtsHold = 0;
        resume = 1;
    }
    if (uart->DsrHold && (msr & MSR_DSR)) {
        uart->DsrHold = 0;
        resume = 1;
    }
    if (resume) UartKickTransmit(port);
    LockLeave(&uart->RegisterLock);
}

DWORD UartGetCommStatus(SerialPort* port, COMSTAT* status) {
    UartHw* uart = port->Uart;
    DWORD errors = AtomicExchange(&uart->LineErrors, 0);
    if (!status) return 0xFFFFFFFFu;
    uart->CommStat.fCtsHold = uart->CtsHold ? 1 : 0;
    uart->CommStat.fDsrHold = uart->DsrHold ? 1 : 0;
    uart->CommStat.cbInQue = 0;
    uart->CommStat.cbOutQue = 0;
    *status = uart->CommStat;
    return errors;
}
