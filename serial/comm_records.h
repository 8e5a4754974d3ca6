// The platform's published serial records (DCB, COMMTIMEOUTS, COMSTAT, COMMPROP) with their
// exact layouts, and the comm event, line-error, modem-status and purge bits. The DCB's bit
// fields are kept as one flag word with named bits and accessors, so the layout does not depend
// on how a compiler packs bit fields.
#ifndef ZAN_SERIAL_COMM_RECORDS_H
#define ZAN_SERIAL_COMM_RECORDS_H

#include "platform/platform.h"

#if defined(UNDER_CE)
// The SDK declares these four records too, with bit fields where this driver keeps flag words,
// and defines the constants below as macros of the same values. There the driver's own
// layout-exact records take other names and the SDK's constants stand.
#define DCB CommDcbRecord
#define COMMTIMEOUTS CommTimeoutsRecord
#define COMSTAT CommStatRecord
#define COMMPROP CommPropRecord
typedef char CommCheckSdkValues[EV_RING == 0x0100 && EV_ERR == 0x0080 && CE_FRAME == 0x08 &&
                                        MS_RLSD_ON == 0x80 && PURGE_RXCLEAR == 0x8 &&
                                        SPACEPARITY == 4 && TWOSTOPBITS == 2 &&
                                        DTR_CONTROL_HANDSHAKE == 2 && RTS_CONTROL_TOGGLE == 3 &&
                                        MAXDWORD == 0xFFFFFFFFu
                                    ? 1
                                    : -1];
#endif

// ---------------------------------------------------------------------------------------------
// DCB, 28 bytes
// ---------------------------------------------------------------------------------------------
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD Flags;  // the platform's bit fields, DCB_f* below
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    BYTE XonChar;
    BYTE XoffChar;
    BYTE ErrorChar;
    BYTE EofChar;
    BYTE EvtChar;
    WORD wReserved1;
};
typedef char CommCheckDcb[sizeof(DCB) == 28 ? 1 : -1];

// Bits of DCB::Flags, from bit 0 as the platform declares its bit fields.
enum DcbFlagBits {
    DCB_fBinary = 0x00000001,
    DCB_fParity = 0x00000002,
    DCB_fOutxCtsFlow = 0x00000004,
    DCB_fOutxDsrFlow = 0x00000008,
    DCB_fDtrControlMask = 0x00000030,  // two bits, DTR_CONTROL_*
    DCB_fDsrSensitivity = 0x00000040,
    DCB_fTXContinueOnXoff = 0x00000080,
    DCB_fOutX = 0x00000100,
    DCB_fInX = 0x00000200,
    DCB_fErrorChar = 0x00000400,
    DCB_fNull = 0x00000800,
    DCB_fRtsControlMask = 0x00003000,  // two bits, RTS_CONTROL_*
    DCB_fAbortOnError = 0x00004000
};
const DWORD DCB_fDummy2Mask = 0xFFFF8000u;  // bits 15..31, reserved
enum { DCB_DTR_CONTROL_SHIFT = 4, DCB_RTS_CONTROL_SHIFT = 12 };

#if !defined(UNDER_CE)
enum DtrControl { DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2 };
enum RtsControl {
    RTS_CONTROL_DISABLE = 0,
    RTS_CONTROL_ENABLE = 1,
    RTS_CONTROL_HANDSHAKE = 2,
    RTS_CONTROL_TOGGLE = 3
};

enum DcbParity { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
enum DcbStopBits { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };
#endif

inline int DcbHas(const DCB* dcb, DWORD bit) {
    return (dcb->Flags & bit) != 0;
}
inline void DcbSet(DCB* dcb, DWORD bit, int on) {
    dcb->Flags = on ? (dcb->Flags | bit) : (dcb->Flags & ~bit);
}
inline DWORD DcbDtrControl(const DCB* dcb) {
    return (dcb->Flags & DCB_fDtrControlMask) >> DCB_DTR_CONTROL_SHIFT;
}
inline void DcbSetDtrControl(DCB* dcb, DWORD mode) {
    dcb->Flags = (dcb->Flags & ~static_cast<DWORD>(DCB_fDtrControlMask)) |
                 ((mode << DCB_DTR_CONTROL_SHIFT) & DCB_fDtrControlMask);
}
inline DWORD DcbRtsControl(const DCB* dcb) {
    return (dcb->Flags & DCB_fRtsControlMask) >> DCB_RTS_CONTROL_SHIFT;
}
inline void DcbSetRtsControl(DCB* dcb, DWORD mode) {
    dcb->Flags = (dcb->Flags & ~static_cast<DWORD>(DCB_fRtsControlMask)) |
                 ((mode << DCB_RTS_CONTROL_SHIFT) & DCB_fRtsControlMask);
}

// ---------------------------------------------------------------------------------------------
// COMMTIMEOUTS, five 32-bit words of milliseconds
// ---------------------------------------------------------------------------------------------
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef char CommCheckTimeouts[sizeof(COMMTIMEOUTS) == 20 ? 1 : -1];

#if !defined(UNDER_CE)
const DWORD MAXDWORD = 0xFFFFFFFFu;
#endif

// ---------------------------------------------------------------------------------------------
// COMSTAT, 12 bytes
// ---------------------------------------------------------------------------------------------
struct COMSTAT {
    DWORD Flags;  // COMSTAT_f* below
    DWORD cbInQue;
    DWORD cbOutQue;
};
typedef char CommCheckComstat[sizeof(COMSTAT) == 12 ? 1 : -1];

enum ComstatFlagBits {
    COMSTAT_fCtsHold = 0x01,
    COMSTAT_fDsrHold = 0x02,
    COMSTAT_fRlsdHold = 0x04,
    COMSTAT_fXoffHold = 0x08,
    COMSTAT_fXoffSent = 0x10,
    COMSTAT_fEof = 0x20,
    COMSTAT_fTxim = 0x40
};

// ---------------------------------------------------------------------------------------------
// COMMPROP, 64 bytes
// ---------------------------------------------------------------------------------------------
struct COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WCHAR wcProvChar[1];
    WORD wPadding;
};
typedef char CommCheckCommprop[sizeof(COMMPROP) == 64 ? 1 : -1];

// ---------------------------------------------------------------------------------------------
// Comm events, line errors, modem status, purge flags
// ---------------------------------------------------------------------------------------------
#if !defined(UNDER_CE)
enum CommEventBits {
    EV_RXCHAR = 0x0001,
    EV_RXFLAG = 0x0002,
    EV_TXEMPTY = 0x0004,
    EV_CTS = 0x0008,
    EV_DSR = 0x0010,
    EV_RLSD = 0x0020,
    EV_BREAK = 0x0040,
    EV_ERR = 0x0080,
    EV_RING = 0x0100
};

enum CommErrorBits { CE_OVERRUN = 0x02, CE_RXPARITY = 0x04, CE_FRAME = 0x08 };

enum ModemStatusBits { MS_CTS_ON = 0x10, MS_DSR_ON = 0x20, MS_RING_ON = 0x40, MS_RLSD_ON = 0x80 };

enum PurgeBits {
    PURGE_TXABORT = 0x1,
    PURGE_RXABORT = 0x2,
    PURGE_TXCLEAR = 0x4,
    PURGE_RXCLEAR = 0x8
};
#endif

#endif  // ZAN_SERIAL_COMM_RECORDS_H
