// Transmit path: COM_Write hands the caller's buffer to the port and waits while the UART's
// transmit-empty interrupt takes up to 8 bytes at a time straight from it. A single immediate
// character (XON, XOFF, the immediate-character request) goes out ahead of the data.
#ifndef ZAN_SERIAL_SERIAL_TRANSMIT_H
#define ZAN_SERIAL_SERIAL_TRANSMIT_H

#include "platform/platform.h"
#include "serial/serial_port.h"

enum { TX_BYTES_PER_INTERRUPT = 8 };

// Bytes written to the UART, or 0xFFFFFFFF on refusal (6 bad handle, 12 no write access, or no
// error code when the caller's buffer is not accessible).
STREAM_ENTRY DWORD COM_Write(DWORD handle, const void* buffer, DWORD length);

// Called by the interrupt dispatch for identification 0x2. 1 when data bytes were written.
int TransmitInterrupt(SerialPort* port);

// Begins the transmission of the write set up in the port, or completes it when there is
// nothing to send.
void StartTransmit(SerialPort* port);

// Puts ch ahead of any data; a second call before the first character went out replaces it.
int SendImmediate(SerialPort* port, BYTE ch);

#endif  // ZAN_SERIAL_SERIAL_TRANSMIT_H
