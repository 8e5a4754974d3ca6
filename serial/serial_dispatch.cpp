// The serial port's interrupt handler as the card's interrupt thread calls it: one interrupt
// identification per call, handed to the receive, transmit, line-status or modem-status
// handler.
#include "serial/serial_dispatch.h"

#include "card/card_interrupt.h"
#include "serial/serial_receive.h"
#include "serial/serial_transmit.h"
#include "uart/uart.h"
#include "uart/uart_registers.h"

void DispatchPortInterrupt(SerialPort* port, BYTE status) {
    if (!port || !port->Card || port->OpenHandles == 0) return;
    switch (status & PORT_STATUS_ID_MASK) {
        case IIR_MODEM_STATUS:
            UartModemStatusInterrupt(port);
            break;
        case IIR_THRE:
            TransmitInterrupt(port);
            break;
        case IIR_RX_DATA:
        case IIR_RX_TIMEOUT:
        case IIR_TIMEOUT_LINE_STATUS:
            ReceiveInterrupt(port);
            break;
        case IIR_LINE_STATUS:
            UartLineStatusInterrupt(port);
            break;
        default:
            break;
    }
}

void AttachPortToDispatch(SerialPort* port) {
    CardAttachPort(port->Card, port->PortIndex, port, DispatchPortInterrupt);
}

void DetachPortFromDispatch(SerialPort* port) {
    CardDetachPort(port->Card, port->PortIndex, port);
}
