#include "tests/support/driver_records.h"

#include <cstddef>

#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"

namespace zan::test {

std::map<std::string, std::uint32_t> driverRecordFacts() {
    std::map<std::string, std::uint32_t> f;
#define FIELD(record, field) f[#record "." #field] = offsetof(record, field)
    f["sizeof DCB"] = sizeof(DCB);
    FIELD(DCB, DCBlength);
    FIELD(DCB, BaudRate);
    FIELD(DCB, wReserved);
    FIELD(DCB, XonLim);
    FIELD(DCB, XoffLim);
    FIELD(DCB, ByteSize);
    FIELD(DCB, Parity);
    FIELD(DCB, StopBits);
    FIELD(DCB, XonChar);
    FIELD(DCB, XoffChar);
    FIELD(DCB, ErrorChar);
    FIELD(DCB, EofChar);
    FIELD(DCB, EvtChar);
    FIELD(DCB, wReserved1);
    f["DCB flag word"] = offsetof(DCB, Flags);
    f["DCB.fBinary bits"] = DCB_fBinary;
    f["DCB.fParity bits"] = DCB_fParity;
    f["DCB.fOutxCtsFlow bits"] = DCB_fOutxCtsFlow;
    f["DCB.fOutxDsrFlow bits"] = DCB_fOutxDsrFlow;
    f["DCB.fDtrControl bits"] = DCB_fDtrControlMask;
    f["DCB.fDsrSensitivity bits"] = DCB_fDsrSensitivity;
    f["DCB.fTXContinueOnXoff bits"] = DCB_fTXContinueOnXoff;
    f["DCB.fOutX bits"] = DCB_fOutX;
    f["DCB.fInX bits"] = DCB_fInX;
    f["DCB.fErrorChar bits"] = DCB_fErrorChar;
    f["DCB.fNull bits"] = DCB_fNull;
    f["DCB.fRtsControl bits"] = DCB_fRtsControlMask;
    f["DCB.fAbortOnError bits"] = DCB_fAbortOnError;
    f["DCB.fDummy2 bits"] = DCB_fDummy2Mask;

    f["sizeof COMMTIMEOUTS"] = sizeof(COMMTIMEOUTS);
    FIELD(COMMTIMEOUTS, ReadIntervalTimeout);
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutMultiplier);
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutConstant);
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutMultiplier);
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutConstant);

    f["sizeof COMSTAT"] = sizeof(COMSTAT);
    f["COMSTAT flag word"] = offsetof(COMSTAT, Flags);
    FIELD(COMSTAT, cbInQue);
    FIELD(COMSTAT, cbOutQue);
    f["COMSTAT.fCtsHold bits"] = COMSTAT_fCtsHold;
    f["COMSTAT.fDsrHold bits"] = COMSTAT_fDsrHold;
    f["COMSTAT.fRlsdHold bits"] = COMSTAT_fRlsdHold;
    f["COMSTAT.fXoffHold bits"] = COMSTAT_fXoffHold;
    f["COMSTAT.fXoffSent bits"] = COMSTAT_fXoffSent;
    f["COMSTAT.fEof bits"] = COMSTAT_fEof;
    f["COMSTAT.fTxim bits"] = COMSTAT_fTxim;
    f["comm status size"] = SERIAL_COMM_STATUS_SIZE;

    f["sizeof COMMPROP"] = sizeof(COMMPROP);
    FIELD(COMMPROP, wPacketLength);
    FIELD(COMMPROP, wPacketVersion);
    FIELD(COMMPROP, dwServiceMask);
    FIELD(COMMPROP, dwReserved1);
    FIELD(COMMPROP, dwMaxTxQueue);
    FIELD(COMMPROP, dwMaxRxQueue);
    FIELD(COMMPROP, dwMaxBaud);
    FIELD(COMMPROP, dwProvSubType);
    FIELD(COMMPROP, dwProvCapabilities);
    FIELD(COMMPROP, dwSettableParams);
    FIELD(COMMPROP, dwSettableBaud);
    FIELD(COMMPROP, wSettableData);
    FIELD(COMMPROP, wSettableStopParity);
    FIELD(COMMPROP, dwCurrentTxQueue);
    FIELD(COMMPROP, dwCurrentRxQueue);
    FIELD(COMMPROP, dwProvSpec1);
    FIELD(COMMPROP, dwProvSpec2);
    FIELD(COMMPROP, wcProvChar);
#undef FIELD

#define VALUE(name) f[#name] = name
    VALUE(EV_RXCHAR);
    VALUE(EV_RXFLAG);
    VALUE(EV_TXEMPTY);
    VALUE(EV_CTS);
    VALUE(EV_DSR);
    VALUE(EV_RLSD);
    VALUE(EV_BREAK);
    VALUE(EV_ERR);
    VALUE(EV_RING);
    VALUE(CE_OVERRUN);
    VALUE(CE_RXPARITY);
    VALUE(CE_FRAME);
    VALUE(MS_CTS_ON);
    VALUE(MS_DSR_ON);
    VALUE(MS_RING_ON);
    VALUE(MS_RLSD_ON);
    VALUE(PURGE_TXABORT);
    VALUE(PURGE_RXABORT);
    VALUE(PURGE_TXCLEAR);
    VALUE(PURGE_RXCLEAR);
    VALUE(NOPARITY);
    VALUE(ODDPARITY);
    VALUE(EVENPARITY);
    VALUE(MARKPARITY);
    VALUE(SPACEPARITY);
    VALUE(ONESTOPBIT);
    VALUE(ONE5STOPBITS);
    VALUE(TWOSTOPBITS);
    VALUE(DTR_CONTROL_DISABLE);
    VALUE(DTR_CONTROL_ENABLE);
    VALUE(DTR_CONTROL_HANDSHAKE);
    VALUE(RTS_CONTROL_DISABLE);
    VALUE(RTS_CONTROL_ENABLE);
    VALUE(RTS_CONTROL_HANDSHAKE);
    VALUE(RTS_CONTROL_TOGGLE);
    VALUE(MAXDWORD);
    VALUE(ERROR_INVALID_HANDLE);
    VALUE(ERROR_INVALID_ACCESS);
    VALUE(ERROR_INVALID_PARAMETER);
    VALUE(ERROR_OPEN_FAILED);
    VALUE(IOCTL_SERIAL_SET_BREAK_ON);
    VALUE(IOCTL_SERIAL_SET_BREAK_OFF);
    VALUE(IOCTL_SERIAL_SET_DTR);
    VALUE(IOCTL_SERIAL_CLR_DTR);
    VALUE(IOCTL_SERIAL_SET_RTS);
    VALUE(IOCTL_SERIAL_CLR_RTS);
    VALUE(IOCTL_SERIAL_SET_XOFF);
    VALUE(IOCTL_SERIAL_SET_XON);
    VALUE(IOCTL_SERIAL_GET_WAIT_MASK);
    VALUE(IOCTL_SERIAL_SET_WAIT_MASK);
    VALUE(IOCTL_SERIAL_WAIT_ON_MASK);
    VALUE(IOCTL_SERIAL_GET_COMMSTATUS);
    VALUE(IOCTL_SERIAL_GET_MODEMSTATUS);
    VALUE(IOCTL_SERIAL_GET_PROPERTIES);
    VALUE(IOCTL_SERIAL_SET_TIMEOUTS);
    VALUE(IOCTL_SERIAL_GET_TIMEOUTS);
    VALUE(IOCTL_SERIAL_PURGE);
    VALUE(IOCTL_SERIAL_SET_QUEUE_SIZE);
    VALUE(IOCTL_SERIAL_IMMEDIATE_CHAR);
    VALUE(IOCTL_SERIAL_GET_DCB);
    VALUE(IOCTL_SERIAL_SET_DCB);
    VALUE(IOCTL_SERIAL_ENABLE_IR);
    VALUE(IOCTL_SERIAL_DISABLE_IR);
#undef VALUE
    return f;
}

}  // namespace zan::test
