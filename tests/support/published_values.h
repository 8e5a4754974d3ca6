// The platform's published serial and parallel values, written out as the platform's reference
// pages give them: control codes, comm-event, line-error, modem-status and purge bits, the
// parallel comm-error values, and the records DCB, COMMTIMEOUTS, COMSTAT and COMMPROP with
// their offsets. Tests build their requests from these, never from the driver's headers, so a
// value the driver got wrong shows as a failure instead of agreeing with itself. A name the
// SDK's <windows.h> defines as a macro takes a leading k here (EV_RXCHAR is pub::kEV_RXCHAR).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zan::test::pub {

using Word = std::uint32_t;

// CTL_CODE(device type, function, method, access).
constexpr Word ctlCode(Word deviceType, Word function, Word method, Word access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr Word FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr Word FILE_DEVICE_PARALLEL_PORT = 0x16;
constexpr Word FILE_DEVICE_POWER = 0x32;
constexpr Word FILE_DEVICE_PSL = 259;
constexpr Word METHOD_BUFFERED = 0;
constexpr Word METHOD_NEITHER = 3;
constexpr Word FILE_ANY_ACCESS = 0;

// --- Serial control codes: device type 0x1B, functions 1 to 23, buffered, any access --------
constexpr Word IOCTL_SERIAL_SET_BREAK_ON = 0x001B0004;
constexpr Word IOCTL_SERIAL_SET_BREAK_OFF = 0x001B0008;
constexpr Word IOCTL_SERIAL_SET_DTR = 0x001B000C;
constexpr Word IOCTL_SERIAL_CLR_DTR = 0x001B0010;
constexpr Word IOCTL_SERIAL_SET_RTS = 0x001B0014;
constexpr Word IOCTL_SERIAL_CLR_RTS = 0x001B0018;
constexpr Word IOCTL_SERIAL_SET_XOFF = 0x001B001C;
constexpr Word IOCTL_SERIAL_SET_XON = 0x001B0020;
constexpr Word IOCTL_SERIAL_GET_WAIT_MASK = 0x001B0024;
constexpr Word IOCTL_SERIAL_SET_WAIT_MASK = 0x001B0028;
constexpr Word IOCTL_SERIAL_WAIT_ON_MASK = 0x001B002C;
constexpr Word IOCTL_SERIAL_GET_COMMSTATUS = 0x001B0030;
constexpr Word IOCTL_SERIAL_GET_MODEMSTATUS = 0x001B0034;
constexpr Word IOCTL_SERIAL_GET_PROPERTIES = 0x001B0038;
constexpr Word IOCTL_SERIAL_SET_TIMEOUTS = 0x001B003C;
constexpr Word IOCTL_SERIAL_GET_TIMEOUTS = 0x001B0040;
constexpr Word IOCTL_SERIAL_PURGE = 0x001B0044;
constexpr Word IOCTL_SERIAL_SET_QUEUE_SIZE = 0x001B0048;
constexpr Word IOCTL_SERIAL_IMMEDIATE_CHAR = 0x001B004C;
constexpr Word IOCTL_SERIAL_GET_DCB = 0x001B0050;
constexpr Word IOCTL_SERIAL_SET_DCB = 0x001B0054;
constexpr Word IOCTL_SERIAL_ENABLE_IR = 0x001B0058;
constexpr Word IOCTL_SERIAL_DISABLE_IR = 0x001B005C;

// --- Process exit and power management -----------------------------------------------------
constexpr Word IOCTL_PSL_NOTIFY = 0x010303FF;  // device type 259, function 255, method neither
constexpr Word PSL_NOTIFY_RECORD_SIZE = 16;
constexpr Word DLL_PROCESS_EXITING = 4;
constexpr Word IOCTL_POWER_CAPABILITIES = 0x00321000;  // device type 0x32, function 0x400
constexpr Word IOCTL_POWER_GET = 0x00321008;           // function 0x402
constexpr Word IOCTL_POWER_SET = 0x0032100C;           // function 0x403

// --- Parallel control codes: device type 0x16, functions 1 to 6, buffered, any access -------
constexpr Word IOCTL_PARALLEL_SET_TIMEOUTS = 0x00160004;
constexpr Word IOCTL_PARALLEL_GET_TIMEOUTS = 0x00160008;
constexpr Word IOCTL_PARALLEL_GET_DEVICE_ID = 0x0016000C;
constexpr Word IOCTL_PARALLEL_WRITE = 0x00160010;
constexpr Word IOCTL_PARALLEL_ECP_CHANNEL_READ = 0x00160014;
constexpr Word IOCTL_PARALLEL_STATUS = 0x00160018;

// --- Bits ---------------------------------------------------------------------------------
constexpr Word kEV_RXCHAR = 0x0001;
constexpr Word kEV_RXFLAG = 0x0002;
constexpr Word kEV_TXEMPTY = 0x0004;
constexpr Word kEV_CTS = 0x0008;
constexpr Word kEV_DSR = 0x0010;
constexpr Word kEV_RLSD = 0x0020;
constexpr Word kEV_BREAK = 0x0040;
constexpr Word kEV_ERR = 0x0080;
constexpr Word kEV_RING = 0x0100;

constexpr Word kCE_OVERRUN = 0x0002;
constexpr Word kCE_RXPARITY = 0x0004;
constexpr Word kCE_FRAME = 0x0008;
// The parallel port's comm-error values.
constexpr Word kCE_PTO = 0x0200;
constexpr Word kCE_IOE = 0x0400;
constexpr Word kCE_DNS = 0x0800;
constexpr Word kCE_OOP = 0x1000;
constexpr Word kCE_MODE = 0x8000;

constexpr Word kMS_CTS_ON = 0x0010;
constexpr Word kMS_DSR_ON = 0x0020;
constexpr Word kMS_RING_ON = 0x0040;
constexpr Word kMS_RLSD_ON = 0x0080;

constexpr Word kPURGE_TXABORT = 0x0001;
constexpr Word kPURGE_RXABORT = 0x0002;
constexpr Word kPURGE_TXCLEAR = 0x0004;
constexpr Word kPURGE_RXCLEAR = 0x0008;

constexpr Word kMAXDWORD = 0xFFFFFFFF;

// --- DCB, 28 bytes; its bit fields from bit 0 of the word at offset 8 ---------------------
struct DCB {
    std::uint32_t DCBlength;
    std::uint32_t BaudRate;
    std::uint32_t Flags;
    std::uint16_t wReserved;
    std::uint16_t XonLim;
    std::uint16_t XoffLim;
    std::uint8_t ByteSize;
    std::uint8_t Parity;
    std::uint8_t StopBits;
    std::uint8_t XonChar;
    std::uint8_t XoffChar;
    std::uint8_t ErrorChar;
    std::uint8_t EofChar;
    std::uint8_t EvtChar;
    std::uint16_t wReserved1;
};
static_assert(sizeof(DCB) == 28);
static_assert(offsetof(DCB, Flags) == 8 && offsetof(DCB, XonLim) == 14 &&
              offsetof(DCB, XoffLim) == 16 && offsetof(DCB, ByteSize) == 18 &&
              offsetof(DCB, EvtChar) == 25 && offsetof(DCB, wReserved1) == 26);

constexpr Word DCB_fBinary = 1u << 0;
constexpr Word DCB_fParity = 1u << 1;
constexpr Word DCB_fOutxCtsFlow = 1u << 2;
constexpr Word DCB_fOutxDsrFlow = 1u << 3;
constexpr unsigned DCB_fDtrControlShift = 4;  // two bits
constexpr Word DCB_fDsrSensitivity = 1u << 6;
constexpr Word DCB_fTXContinueOnXoff = 1u << 7;
constexpr Word DCB_fOutX = 1u << 8;
constexpr Word DCB_fInX = 1u << 9;
constexpr Word DCB_fErrorChar = 1u << 10;
constexpr Word DCB_fNull = 1u << 11;
constexpr unsigned DCB_fRtsControlShift = 12;  // two bits
constexpr Word DCB_fAbortOnError = 1u << 14;

constexpr Word kDTR_CONTROL_DISABLE = 0;
constexpr Word kDTR_CONTROL_ENABLE = 1;
constexpr Word kDTR_CONTROL_HANDSHAKE = 2;
constexpr Word kRTS_CONTROL_DISABLE = 0;
constexpr Word kRTS_CONTROL_ENABLE = 1;
constexpr Word kRTS_CONTROL_HANDSHAKE = 2;
constexpr Word kRTS_CONTROL_TOGGLE = 3;
constexpr std::uint8_t kNOPARITY = 0;
constexpr std::uint8_t kODDPARITY = 1;
constexpr std::uint8_t kEVENPARITY = 2;
constexpr std::uint8_t kMARKPARITY = 3;
constexpr std::uint8_t kSPACEPARITY = 4;
constexpr std::uint8_t kONESTOPBIT = 0;
constexpr std::uint8_t kONE5STOPBITS = 1;
constexpr std::uint8_t kTWOSTOPBITS = 2;

inline void setDtrControl(DCB* dcb, Word mode) {
    dcb->Flags =
        (dcb->Flags & ~(3u << DCB_fDtrControlShift)) | ((mode & 3) << DCB_fDtrControlShift);
}
inline void setRtsControl(DCB* dcb, Word mode) {
    dcb->Flags =
        (dcb->Flags & ~(3u << DCB_fRtsControlShift)) | ((mode & 3) << DCB_fRtsControlShift);
}
inline Word dtrControl(const DCB& dcb) {
    return (dcb.Flags >> DCB_fDtrControlShift) & 3;
}
inline Word rtsControl(const DCB& dcb) {
    return (dcb.Flags >> DCB_fRtsControlShift) & 3;
}

// --- COMMTIMEOUTS, five words of milliseconds ---------------------------------------------
struct COMMTIMEOUTS {
    std::uint32_t ReadIntervalTimeout;
    std::uint32_t ReadTotalTimeoutMultiplier;
    std::uint32_t ReadTotalTimeoutConstant;
    std::uint32_t WriteTotalTimeoutMultiplier;
    std::uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20);

// --- COMSTAT, 12 bytes; its bit fields from bit 0 of the first word ------------------------
struct COMSTAT {
    std::uint32_t Flags;
    std::uint32_t cbInQue;
    std::uint32_t cbOutQue;
};
static_assert(sizeof(COMSTAT) == 12);
constexpr Word COMSTAT_fCtsHold = 1u << 0;
constexpr Word COMSTAT_fDsrHold = 1u << 1;
constexpr Word COMSTAT_fRlsdHold = 1u << 2;
constexpr Word COMSTAT_fXoffHold = 1u << 3;
constexpr Word COMSTAT_fXoffSent = 1u << 4;
constexpr Word COMSTAT_fEof = 1u << 5;
constexpr Word COMSTAT_fTxim = 1u << 6;

// --- COMMPROP, 64 bytes --------------------------------------------------------------------
struct COMMPROP {
    std::uint16_t wPacketLength;
    std::uint16_t wPacketVersion;
    std::uint32_t dwServiceMask;
    std::uint32_t dwReserved1;
    std::uint32_t dwMaxTxQueue;
    std::uint32_t dwMaxRxQueue;
    std::uint32_t dwMaxBaud;
    std::uint32_t dwProvSubType;
    std::uint32_t dwProvCapabilities;
    std::uint32_t dwSettableParams;
    std::uint32_t dwSettableBaud;
    std::uint16_t wSettableData;
    std::uint16_t wSettableStopParity;
    std::uint32_t dwCurrentTxQueue;
    std::uint32_t dwCurrentRxQueue;
    std::uint32_t dwProvSpec1;
    std::uint32_t dwProvSpec2;
    std::uint16_t wcProvChar[1];
    std::uint16_t wPadding;
};
static_assert(sizeof(COMMPROP) == 64 && offsetof(COMMPROP, dwSettableBaud) == 36 &&
              offsetof(COMMPROP, wcProvChar) == 60);

// Rate flags of COMMPROP::dwMaxBaud and dwSettableBaud.
constexpr Word BAUD_075 = 0x00000001;
constexpr Word BAUD_110 = 0x00000002;
constexpr Word BAUD_134_5 = 0x00000004;
constexpr Word BAUD_150 = 0x00000008;
constexpr Word BAUD_300 = 0x00000010;
constexpr Word BAUD_600 = 0x00000020;
constexpr Word BAUD_1200 = 0x00000040;
constexpr Word BAUD_1800 = 0x00000080;
constexpr Word BAUD_2400 = 0x00000100;
constexpr Word BAUD_4800 = 0x00000200;
constexpr Word BAUD_7200 = 0x00000400;
constexpr Word BAUD_9600 = 0x00000800;
constexpr Word BAUD_14400 = 0x00001000;
constexpr Word BAUD_19200 = 0x00002000;
constexpr Word BAUD_38400 = 0x00004000;
constexpr Word BAUD_56K = 0x00008000;
constexpr Word BAUD_128K = 0x00010000;
constexpr Word BAUD_115200 = 0x00020000;
constexpr Word BAUD_57600 = 0x00040000;
constexpr Word BAUD_USER = 0x10000000;

}  // namespace zan::test::pub
