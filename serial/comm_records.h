// The platform's published serial records (DCB, COMMTIMEOUTS, COMSTAT, COMMPROP) and their values
// (EV_*, CE_*, MS_*, PURGE_*, the DCB's parity, stop-bit and DTR/RTS values, MAXDWORD) are the
// SDK's, from <windows.h> through platform.h: the driver declares none of them and reads and
// writes their bit fields by name. What the serial requests carry is these records' bytes, so
// their layout is pinned here, once, against whichever SDK the build has: the real one on the
// target, the project's stand-in elsewhere.
#ifndef ZAN_SERIAL_COMM_RECORDS_H
#define ZAN_SERIAL_COMM_RECORDS_H

#include <stddef.h>

#include "platform/platform.h"

typedef char CommCheckDcb[sizeof(DCB) == 28 && offsetof(DCB, BaudRate) == 4 &&
                                  offsetof(DCB, wReserved) == 12 && offsetof(DCB, XonLim) == 14 &&
                                  offsetof(DCB, ByteSize) == 18 && offsetof(DCB, XonChar) == 21 &&
                                  offsetof(DCB, EvtChar) == 25 && offsetof(DCB, wReserved1) == 26
                              ? 1
                              : -1];
typedef char CommCheckTimeouts[sizeof(COMMTIMEOUTS) == 20 &&
                                       offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant) == 16
                                   ? 1
                                   : -1];
typedef char CommCheckComstat[sizeof(COMSTAT) == 12 && offsetof(COMSTAT, cbInQue) == 4 &&
                                      offsetof(COMSTAT, cbOutQue) == 8
                                  ? 1
                                  : -1];
typedef char CommCheckCommprop[sizeof(COMMPROP) == 64 && offsetof(COMMPROP, dwMaxBaud) == 20 &&
                                       offsetof(COMMPROP, wSettableData) == 40 &&
                                       offsetof(COMMPROP, dwProvSpec2) == 56 &&
                                       offsetof(COMMPROP, wcProvChar) == 60
                                   ? 1
                                   : -1];
typedef char CommCheckValues[EV_RING == 0x0100 && EV_ERR == 0x0080 && CE_FRAME == 0x08 &&
                                     MS_RLSD_ON == 0x80 && PURGE_RXCLEAR == 0x8 &&
                                     SPACEPARITY == 4 && TWOSTOPBITS == 2 &&
                                     DTR_CONTROL_HANDSHAKE == 2 && RTS_CONTROL_TOGGLE == 3 &&
                                     MAXDWORD == 0xFFFFFFFFu
                                 ? 1
                                 : -1];

#endif  // ZAN_SERIAL_COMM_RECORDS_H
