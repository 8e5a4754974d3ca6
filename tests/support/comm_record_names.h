// The record fields and published values an application can name, listed once for the two
// sides that compare them: the driver's headers and the application's <windows.h> cannot meet
// in one file, so each side expands these lists with its own FIELD(record, field) or
// VALUE(name).
#pragma once

// Each entry expands to the caller's FIELD(record, field) followed by a semicolon, the last one
// too, so the list is used inside a function body and needs no semicolon after it. With the
// driver's FIELD, the entry for BaudRate becomes f["DCB" "." "BaudRate"] = offsetof(DCB,
// BaudRate), stored under "DCB.BaudRate". The bit fields of DCB and COMSTAT are left out because
// offsetof cannot be applied to a bit field; driverRecordFacts() adds their masks by hand. A field
// added here must exist under the same name on both sides, or the side lacking it no longer
// compiles.
#define ZAN_COMM_RECORD_FIELDS(FIELD)                 \
    FIELD(DCB, DCBlength);                            \
    FIELD(DCB, BaudRate);                             \
    FIELD(DCB, wReserved);                            \
    FIELD(DCB, XonLim);                               \
    FIELD(DCB, XoffLim);                              \
    FIELD(DCB, ByteSize);                             \
    FIELD(DCB, Parity);                               \
    FIELD(DCB, StopBits);                             \
    FIELD(DCB, XonChar);                              \
    FIELD(DCB, XoffChar);                             \
    FIELD(DCB, ErrorChar);                            \
    FIELD(DCB, EofChar);                              \
    FIELD(DCB, EvtChar);                              \
    FIELD(DCB, wReserved1);                           \
    FIELD(COMMTIMEOUTS, ReadIntervalTimeout);         \
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutMultiplier);  \
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutConstant);    \
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutMultiplier); \
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutConstant);   \
    FIELD(COMSTAT, cbInQue);                          \
    FIELD(COMSTAT, cbOutQue);                         \
    FIELD(COMMPROP, wPacketLength);                   \
    FIELD(COMMPROP, wPacketVersion);                  \
    FIELD(COMMPROP, dwServiceMask);                   \
    FIELD(COMMPROP, dwReserved1);                     \
    FIELD(COMMPROP, dwMaxTxQueue);                    \
    FIELD(COMMPROP, dwMaxRxQueue);                    \
    FIELD(COMMPROP, dwMaxBaud);                       \
    FIELD(COMMPROP, dwProvSubType);                   \
    FIELD(COMMPROP, dwProvCapabilities);              \
    FIELD(COMMPROP, dwSettableParams);                \
    FIELD(COMMPROP, dwSettableBaud);                  \
    FIELD(COMMPROP, wSettableData);                   \
    FIELD(COMMPROP, wSettableStopParity);             \
    FIELD(COMMPROP, dwCurrentTxQueue);                \
    FIELD(COMMPROP, dwCurrentRxQueue);                \
    FIELD(COMMPROP, dwProvSpec1);                     \
    FIELD(COMMPROP, dwProvSpec2);                     \
    FIELD(COMMPROP, wcProvChar);

// The caller passes the name of its own one-argument macro, which is expanded once per entry with
// a semicolon after each. A VALUE that applies # to its argument directly gets the name as spelled
// here, even where that name is itself a macro: the driver's side turns the first entry into
// f["EV_RXCHAR"] = EV_RXCHAR, a text key with a number behind it. Handing the argument on to a
// second macro before applying # would put the replaced text into the key instead. Every name must
// be defined wherever the list is expanded, and its value must fit the 32-bit map entry, as
// MAXDWORD just does.
#define ZAN_COMM_PUBLISHED_VALUES(VALUE) \
    VALUE(EV_RXCHAR);                    \
    VALUE(EV_RXFLAG);                    \
    VALUE(EV_TXEMPTY);                   \
    VALUE(EV_CTS);                       \
    VALUE(EV_DSR);                       \
    VALUE(EV_RLSD);                      \
    VALUE(EV_BREAK);                     \
    VALUE(EV_ERR);                       \
    VALUE(EV_RING);                      \
    VALUE(CE_OVERRUN);                   \
    VALUE(CE_RXPARITY);                  \
    VALUE(CE_FRAME);                     \
    VALUE(MS_CTS_ON);                    \
    VALUE(MS_DSR_ON);                    \
    VALUE(MS_RING_ON);                   \
    VALUE(MS_RLSD_ON);                   \
    VALUE(PURGE_TXABORT);                \
    VALUE(PURGE_RXABORT);                \
    VALUE(PURGE_TXCLEAR);                \
    VALUE(PURGE_RXCLEAR);                \
    VALUE(NOPARITY);                     \
    VALUE(ODDPARITY);                    \
    VALUE(EVENPARITY);                   \
    VALUE(MARKPARITY);                   \
    VALUE(SPACEPARITY);                  \
    VALUE(ONESTOPBIT);                   \
    VALUE(ONE5STOPBITS);                 \
    VALUE(TWOSTOPBITS);                  \
    VALUE(DTR_CONTROL_DISABLE);          \
    VALUE(DTR_CONTROL_ENABLE);           \
    VALUE(DTR_CONTROL_HANDSHAKE);        \
    VALUE(RTS_CONTROL_DISABLE);          \
    VALUE(RTS_CONTROL_ENABLE);           \
    VALUE(RTS_CONTROL_HANDSHAKE);        \
    VALUE(RTS_CONTROL_TOGGLE);           \
    VALUE(MAXDWORD);                     \
    VALUE(ERROR_INVALID_HANDLE);         \
    VALUE(ERROR_INVALID_ACCESS);         \
    VALUE(ERROR_INVALID_PARAMETER);      \
    VALUE(ERROR_OPEN_FAILED);            \
    VALUE(IOCTL_SERIAL_SET_BREAK_ON);    \
    VALUE(IOCTL_SERIAL_SET_BREAK_OFF);   \
    VALUE(IOCTL_SERIAL_SET_DTR);         \
    VALUE(IOCTL_SERIAL_CLR_DTR);         \
    VALUE(IOCTL_SERIAL_SET_RTS);         \
    VALUE(IOCTL_SERIAL_CLR_RTS);         \
    VALUE(IOCTL_SERIAL_SET_XOFF);        \
    VALUE(IOCTL_SERIAL_SET_XON);         \
    VALUE(IOCTL_SERIAL_GET_WAIT_MASK);   \
    VALUE(IOCTL_SERIAL_SET_WAIT_MASK);   \
    VALUE(IOCTL_SERIAL_WAIT_ON_MASK);    \
    VALUE(IOCTL_SERIAL_GET_COMMSTATUS);  \
    VALUE(IOCTL_SERIAL_GET_MODEMSTATUS); \
    VALUE(IOCTL_SERIAL_GET_PROPERTIES);  \
    VALUE(IOCTL_SERIAL_SET_TIMEOUTS);    \
    VALUE(IOCTL_SERIAL_GET_TIMEOUTS);    \
    VALUE(IOCTL_SERIAL_PURGE);           \
    VALUE(IOCTL_SERIAL_SET_QUEUE_SIZE);  \
    VALUE(IOCTL_SERIAL_IMMEDIATE_CHAR);  \
    VALUE(IOCTL_SERIAL_GET_DCB);         \
    VALUE(IOCTL_SERIAL_SET_DCB);         \
    VALUE(IOCTL_SERIAL_ENABLE_IR);       \
    VALUE(IOCTL_SERIAL_DISABLE_IR);
