// The application-facing declarations (ceapp/include) against the driver's own records and
// values: every size, field offset, bit field and constant an application can name must be the
// one the driver reads and writes.
#include <gtest/gtest.h>
#include <pegdser.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/driver_records.h"

namespace zan::test {
namespace {

using Facts = std::map<std::string, std::uint32_t>;

// The bits a bit field takes in its record's flag word: the field set to all ones in a zeroed
// record.
template <class Record>
std::uint32_t bitsOf(void (*setAllOnes)(Record&), std::size_t flagWord) {
    Record r;
    std::memset(&r, 0, sizeof r);
    setAllOnes(r);
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&r) + flagWord, sizeof word);
    return word;
}

Facts applicationFacts() {
    Facts f;
#define FIELD(record, field) f[#record "." #field] = offsetof(record, field)
#define BITS(record, field, flagWord) \
    f[#record "." #field " bits"] = bitsOf<record>([](record& r) { --r.field; }, flagWord)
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
    const std::size_t dcbFlags = offsetof(DCB, BaudRate) + sizeof(DWORD);
    f["DCB flag word"] = dcbFlags;
    BITS(DCB, fBinary, dcbFlags);
    BITS(DCB, fParity, dcbFlags);
    BITS(DCB, fOutxCtsFlow, dcbFlags);
    BITS(DCB, fOutxDsrFlow, dcbFlags);
    BITS(DCB, fDtrControl, dcbFlags);
    BITS(DCB, fDsrSensitivity, dcbFlags);
    BITS(DCB, fTXContinueOnXoff, dcbFlags);
    BITS(DCB, fOutX, dcbFlags);
    BITS(DCB, fInX, dcbFlags);
    BITS(DCB, fErrorChar, dcbFlags);
    BITS(DCB, fNull, dcbFlags);
    BITS(DCB, fRtsControl, dcbFlags);
    BITS(DCB, fAbortOnError, dcbFlags);
    BITS(DCB, fDummy2, dcbFlags);

    f["sizeof COMMTIMEOUTS"] = sizeof(COMMTIMEOUTS);
    FIELD(COMMTIMEOUTS, ReadIntervalTimeout);
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutMultiplier);
    FIELD(COMMTIMEOUTS, ReadTotalTimeoutConstant);
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutMultiplier);
    FIELD(COMMTIMEOUTS, WriteTotalTimeoutConstant);

    f["sizeof COMSTAT"] = sizeof(COMSTAT);
    f["COMSTAT flag word"] = 0;
    FIELD(COMSTAT, cbInQue);
    FIELD(COMSTAT, cbOutQue);
    BITS(COMSTAT, fCtsHold, 0);
    BITS(COMSTAT, fDsrHold, 0);
    BITS(COMSTAT, fRlsdHold, 0);
    BITS(COMSTAT, fXoffHold, 0);
    BITS(COMSTAT, fXoffSent, 0);
    BITS(COMSTAT, fEof, 0);
    BITS(COMSTAT, fTxim, 0);
    // ClearCommError's request carries the error word and then the COMSTAT.
    f["comm status size"] = sizeof(DWORD) + sizeof(COMSTAT);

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
#undef BITS

#define VALUE(name) f[#name] = static_cast<std::uint32_t>(name)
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

TEST(CommApiRecords, EveryRecordFieldAndValueIsTheDriversOwn) {
    Facts driver = driverRecordFacts();
    Facts application = applicationFacts();
    for (const auto& [name, value] : application) {
        auto it = driver.find(name);
        ASSERT_NE(it, driver.end()) << name << " is not published by the driver";
        EXPECT_EQ(value, it->second) << name;
    }
    // The driver publishes nothing an application could not name.
    for (const auto& [name, value] : driver) {
        EXPECT_TRUE(application.count(name)) << name << " is missing from <windows.h>";
    }
}

// The values the platform publishes for what the driver does not define itself.
TEST(CommApiRecords, ApplicationOnlyValuesAreThePlatforms) {
    EXPECT_EQ(GENERIC_READ, 0x80000000u);
    EXPECT_EQ(GENERIC_WRITE, 0x40000000u);
    EXPECT_EQ(OPEN_EXISTING, 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE), 0xFFFFFFFFu);
    struct Escape {
        DWORD function;
        DWORD value;
    } escapes[] = {{SETXOFF, 1}, {SETXON, 2}, {SETRTS, 3},   {CLRRTS, 4},
                   {SETDTR, 5},  {CLRDTR, 6}, {SETBREAK, 8}, {CLRBREAK, 9}};
    for (const Escape& e : escapes) EXPECT_EQ(e.function, e.value);
    EXPECT_EQ(CE_RXOVER, 0x01);
    EXPECT_EQ(CE_BREAK, 0x10);
    EXPECT_EQ(sizeof(TEXT("COM2:")), 12u) << "wide texts are 16-bit";
}

}  // namespace
}  // namespace zan::test
