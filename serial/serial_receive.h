// Receive path: the UART's received-data interrupt moves bytes, one per call, into the port's
// 2048-byte ring under the receive-side line settings and flow control; COM_Read copies them to
// the caller under the read timeouts and releases the flow control as the ring drains.
#ifndef ZAN_SERIAL_SERIAL_RECEIVE_H
#define ZAN_SERIAL_SERIAL_RECEIVE_H

#include "platform/platform.h"
#include "serial/serial_port.h"

// Bytes read, or 0xFFFFFFFF on refusal (6 bad handle, 12 no read access, 87 null buffer).
STREAM_ENTRY DWORD COM_Read(DWORD handle, void* buffer, DWORD length);

// Called by the interrupt dispatch for identifications 0x4, 0xC and 0xE. Takes at most one byte.
void ReceiveInterrupt(SerialPort* port);

// ReceiveParityErrorByte, the line-status handler's part, is in serial_records.h.

// Bytes in the ring; read without RxLock, so it may be stale.
DWORD RxCount(const SerialPort* port);

// Room for ReceiveInterrupt to store at RxWrite without passing RxRead or the storage's end.
DWORD RxContiguousRoom(const SerialPort* port);

// To be called whenever the ring gained room outside COM_Read (the receive-clear purge): a full
// ring masks the UART's receive interrupt so the interrupt thread does not spin on data it
// cannot take, and this lets the UART deliver again.
void ReceiveRoomMade(SerialPort* port);

// The receive handshakes drop their line while the ring's count bytes are above three quarters
// of its size, and raise it again below one half.
int RingAboveDropLevel(const SerialPort* port, DWORD count);

// Ends an XOFF the port sent under XON/XOFF input flow control: XON goes out, and the
// transmitter, held with the XOFF unless fTXContinueOnXoff, goes on. Nothing when none is out.
void ReleaseSentXoff(SerialPort* port);

// Raises DTR and RTS again where their handshake dropped them (RTS first).
void RaiseDroppedHandshakeLines(SerialPort* port);

#endif  // ZAN_SERIAL_SERIAL_RECEIVE_H
