// The serial port's part of the card's shared interrupt: the handler the card's interrupt thread
// calls with a port's status byte, which picks the port's handler by the interrupt
// identification, and the entering of the port into the card's tables and its removal.
#ifndef ZAN_SERIAL_SERIAL_DISPATCH_H
#define ZAN_SERIAL_SERIAL_DISPATCH_H

#include "platform/platform.h"
#include "serial/serial_records.h"

// Hands one port's interrupt identification (the status byte's low four bits) to its handler:
// receive for 4, 12 and 14, transmit for 2, line status for 6, modem status for 0, nothing for
// any other. Nothing for a null port, a port without card or a port with no open handle.
void DispatchPortInterrupt(SerialPort* port, BYTE status);

// Enters the port, with DispatchPortInterrupt as its handler, at its PortIndex of the card's
// tables. The last step of COM_Init: the interrupt thread may serve the port at once.
void AttachPortToDispatch(SerialPort* port);
// Takes the port out of the card's tables; returns only when no poll pass is using it. Called
// by COM_Deinit before the port is freed.
void DetachPortFromDispatch(SerialPort* port);

#endif  // ZAN_SERIAL_SERIAL_DISPATCH_H
