// The published values against the platform's reference pages: every control code, bit and record
// layout the driver shares with applications, one table per set. The driver's control codes are
// its own; its records and their values are the SDK's (here the project's stand-in,
// sdk/include). The expected numbers come from tests/support/published_values.h, written out
// literally, so two values swapped in a header fail here even though the driver would agree with
// itself.
#include "tests/support/published_values.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "parallel/parallel_port.h"
#include "parallel/printing.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "tests/support/flag_words.h"

namespace zan::test {
namespace {

// One row of a table of plain values. Both sides are widened to 64 bits, so flags, sizes and
// offsets of different types can share one table without losing bits.
struct Pin {
    const char* name;
    std::uint64_t driver;
    std::uint64_t published;
};

// A mismatch does not stop the loop, so one run names every wrong row of the table.
void expectPinned(const std::vector<Pin>& pins) {
    for (const Pin& p : pins) {
        EXPECT_EQ(p.driver, p.published) << p.name;
    }
}

// A control code in two independent forms: the published number written out whole, and the
// function number from which the same code can be built again.
struct Code {
    const char* name;
    DWORD driver;
    pub::Word published;
    pub::Word function;
};

// Device type and method apply to the whole table, so codes that differ in either need a call of
// their own. The access part is FILE_ANY_ACCESS for every code checked here.
void expectCodes(const std::vector<Code>& codes, pub::Word deviceType, pub::Word method) {
    for (const Code& c : codes) {
        EXPECT_EQ(c.driver, c.published) << c.name;
        // This checks the expected number itself: a slip in the literal table would otherwise look
        // like a fault of the driver. In the usual layout of control codes the function number
        // stands above two method bits, so neighbouring functions give codes 4 apart.
        EXPECT_EQ(c.published, pub::ctlCode(deviceType, c.function, method, pub::FILE_ANY_ACCESS))
            << c.name;
    }
}

// The function numbers run from 1 to 23 without a gap, and all are buffered. A new code needs its
// row here with its literal number, since nothing in the test notices a code that has no row.
TEST(PublishedValues, SerialControlCodes) {
    expectCodes(
        {
            {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, pub::IOCTL_SERIAL_SET_BREAK_ON, 1},
            {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, pub::IOCTL_SERIAL_SET_BREAK_OFF, 2},
            {"SET_DTR", IOCTL_SERIAL_SET_DTR, pub::IOCTL_SERIAL_SET_DTR, 3},
            {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, pub::IOCTL_SERIAL_CLR_DTR, 4},
            {"SET_RTS", IOCTL_SERIAL_SET_RTS, pub::IOCTL_SERIAL_SET_RTS, 5},
            {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, pub::IOCTL_SERIAL_CLR_RTS, 6},
            {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, pub::IOCTL_SERIAL_SET_XOFF, 7},
            {"SET_XON", IOCTL_SERIAL_SET_XON, pub::IOCTL_SERIAL_SET_XON, 8},
            {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, pub::IOCTL_SERIAL_GET_WAIT_MASK, 9},
            {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, pub::IOCTL_SERIAL_SET_WAIT_MASK, 10},
            {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, pub::IOCTL_SERIAL_WAIT_ON_MASK, 11},
            {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, pub::IOCTL_SERIAL_GET_COMMSTATUS, 12},
            {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, pub::IOCTL_SERIAL_GET_MODEMSTATUS,
             13},
            {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, pub::IOCTL_SERIAL_GET_PROPERTIES, 14},
            {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, pub::IOCTL_SERIAL_SET_TIMEOUTS, 15},
            {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, pub::IOCTL_SERIAL_GET_TIMEOUTS, 16},
            {"PURGE", IOCTL_SERIAL_PURGE, pub::IOCTL_SERIAL_PURGE, 17},
            {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, pub::IOCTL_SERIAL_SET_QUEUE_SIZE, 18},
            {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, pub::IOCTL_SERIAL_IMMEDIATE_CHAR, 19},
            {"GET_DCB", IOCTL_SERIAL_GET_DCB, pub::IOCTL_SERIAL_GET_DCB, 20},
            {"SET_DCB", IOCTL_SERIAL_SET_DCB, pub::IOCTL_SERIAL_SET_DCB, 21},
            {"ENABLE_IR", IOCTL_SERIAL_ENABLE_IR, pub::IOCTL_SERIAL_ENABLE_IR, 22},
            {"DISABLE_IR", IOCTL_SERIAL_DISABLE_IR, pub::IOCTL_SERIAL_DISABLE_IR, 23},
        },
        pub::FILE_DEVICE_SERIAL_PORT, pub::METHOD_BUFFERED);
}

// The function numbers start at 1 again, so they overlap with the serial ones: 1 is SET_TIMEOUTS
// here but SET_BREAK_ON there. Only the device type in the upper half keeps such codes apart,
// which is why it takes part in the check.
TEST(PublishedValues, ParallelControlCodes) {
    expectCodes(
        {
            {"SET_TIMEOUTS", IOCTL_PARALLEL_SET_TIMEOUTS, pub::IOCTL_PARALLEL_SET_TIMEOUTS, 1},
            {"GET_TIMEOUTS", IOCTL_PARALLEL_GET_TIMEOUTS, pub::IOCTL_PARALLEL_GET_TIMEOUTS, 2},
            {"GET_DEVICE_ID", IOCTL_PARALLEL_GET_DEVICE_ID, pub::IOCTL_PARALLEL_GET_DEVICE_ID, 3},
            {"WRITE", IOCTL_PARALLEL_WRITE, pub::IOCTL_PARALLEL_WRITE, 4},
            {"ECP_CHANNEL_READ", IOCTL_PARALLEL_ECP_CHANNEL_READ,
             pub::IOCTL_PARALLEL_ECP_CHANNEL_READ, 5},
            {"STATUS", IOCTL_PARALLEL_STATUS, pub::IOCTL_PARALLEL_STATUS, 6},
        },
        pub::FILE_DEVICE_PARALLEL_PORT, pub::METHOD_BUFFERED);
}

TEST(PublishedValues, ProcessExitAndPowerCodes) {
    // This code has a device type of its own and METHOD_NEITHER, which leaves 3 in the two lowest
    // bits where the buffered codes have 0.
    expectCodes({{"PSL_NOTIFY", IOCTL_PSL_NOTIFY, pub::IOCTL_PSL_NOTIFY, 255}},
                pub::FILE_DEVICE_PSL, pub::METHOD_NEITHER);
    // The power functions start at 0x400, and the table goes from there to 0x402; the numbers are
    // not consecutive as in the serial and parallel sets.
    expectCodes(
        {
            {"POWER_CAPABILITIES", IOCTL_POWER_CAPABILITIES, pub::IOCTL_POWER_CAPABILITIES, 0x400},
            {"POWER_GET", IOCTL_POWER_GET, pub::IOCTL_POWER_GET, 0x402},
            {"POWER_SET", IOCTL_POWER_SET, pub::IOCTL_POWER_SET, 0x403},
        },
        pub::FILE_DEVICE_POWER, pub::METHOD_BUFFERED);
    // These two are a size and a reason value, not control codes, so they are compared directly
    // and not built from parts.
    expectPinned({
        {"notify record size", PSL_NOTIFY_RECORD_SIZE, pub::PSL_NOTIFY_RECORD_SIZE},
        {"process exiting", PSL_NOTIFY_PROCESS_EXITING, pub::DLL_PROCESS_EXITING},
    });
}

// The event bits are combined in one mask, so a wrong bit would report a different event to the
// application, with no error to show for it.
TEST(PublishedValues, CommEventBits) {
    expectPinned({
        {"EV_RXCHAR", EV_RXCHAR, pub::kEV_RXCHAR},
        {"EV_RXFLAG", EV_RXFLAG, pub::kEV_RXFLAG},
        {"EV_TXEMPTY", EV_TXEMPTY, pub::kEV_TXEMPTY},
        {"EV_CTS", EV_CTS, pub::kEV_CTS},
        {"EV_DSR", EV_DSR, pub::kEV_DSR},
        {"EV_RLSD", EV_RLSD, pub::kEV_RLSD},
        {"EV_BREAK", EV_BREAK, pub::kEV_BREAK},
        {"EV_ERR", EV_ERR, pub::kEV_ERR},
        {"EV_RING", EV_RING, pub::kEV_RING},
    });
}

// The line errors are flags that can be reported together in one word; the parallel port's values
// of the same CE_ family have their own table further down.
TEST(PublishedValues, LineErrorBits) {
    expectPinned({
        {"CE_OVERRUN", CE_OVERRUN, pub::kCE_OVERRUN},
        {"CE_RXPARITY", CE_RXPARITY, pub::kCE_RXPARITY},
        {"CE_FRAME", CE_FRAME, pub::kCE_FRAME},
    });
}

TEST(PublishedValues, ModemStatusBits) {
    expectPinned({
        {"MS_CTS_ON", MS_CTS_ON, pub::kMS_CTS_ON},
        {"MS_DSR_ON", MS_DSR_ON, pub::kMS_DSR_ON},
        {"MS_RING_ON", MS_RING_ON, pub::kMS_RING_ON},
        {"MS_RLSD_ON", MS_RLSD_ON, pub::kMS_RLSD_ON},
    });
}

// An application may join these flags in one purge request. Swapping an abort with a clear, or the
// two directions, would still be a valid request, so only the literal numbers reveal it.
TEST(PublishedValues, PurgeFlags) {
    expectPinned({
        {"PURGE_TXABORT", PURGE_TXABORT, pub::kPURGE_TXABORT},
        {"PURGE_RXABORT", PURGE_RXABORT, pub::kPURGE_RXABORT},
        {"PURGE_TXCLEAR", PURGE_TXCLEAR, pub::kPURGE_TXCLEAR},
        {"PURGE_RXCLEAR", PURGE_RXCLEAR, pub::kPURGE_RXCLEAR},
    });
}

TEST(PublishedValues, ParallelCommErrorValues) {
    expectPinned({
        {"CE_PTO", CE_PTO, pub::kCE_PTO},
        {"CE_IOE", CE_IOE, pub::kCE_IOE},
        {"CE_DNS", CE_DNS, pub::kCE_DNS},
        {"CE_OOP", CE_OOP, pub::kCE_OOP},
        {"CE_MODE", CE_MODE, pub::kCE_MODE},
    });
}

// The offsets jump from BaudRate at 4 to wReserved at 12 because the flag word lies at 8; its bit
// fields have no offset that offsetof could give and are tested separately. The last member begins
// at 26 and the size is 28, which leaves no padding at the end. The widths of XonLim and XoffLim
// are pinned because they are two-byte members among four-byte and one-byte ones.
TEST(PublishedValues, DcbOffsetsAndSize) {
    expectPinned({
        {"size", sizeof(DCB), 28},
        {"DCBlength", offsetof(DCB, DCBlength), 0},
        {"BaudRate", offsetof(DCB, BaudRate), 4},
        {"wReserved", offsetof(DCB, wReserved), 12},
        {"XonLim", offsetof(DCB, XonLim), 14},
        {"XoffLim", offsetof(DCB, XoffLim), 16},
        {"ByteSize", offsetof(DCB, ByteSize), 18},
        {"Parity", offsetof(DCB, Parity), 19},
        {"StopBits", offsetof(DCB, StopBits), 20},
        {"XonChar", offsetof(DCB, XonChar), 21},
        {"XoffChar", offsetof(DCB, XoffChar), 22},
        {"ErrorChar", offsetof(DCB, ErrorChar), 23},
        {"EofChar", offsetof(DCB, EofChar), 24},
        {"EvtChar", offsetof(DCB, EvtChar), 25},
        {"wReserved1", offsetof(DCB, wReserved1), 26},
        {"XonLim width", sizeof(DCB::XonLim), 2},
        {"XoffLim width", sizeof(DCB::XoffLim), 2},
    });
}

// A bit field set to all ones by its name in a zeroed record: the bytes that change, as the
// published bits of the record's flag word.
struct BitField {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The untyped record
    // lets one row type serve both DCB and COMSTAT; the function casts it back, so it must be
    // given the record it was made for.
    void (*setAllOnes)(void* record);
    std::uint32_t published;
};

// The flag word is given as a byte offset, and four bytes are copied there, so it must be at most
// the size of the record less 4. Record has to be a plain structure, since it is cleared and
// compared as bytes.
template <class Record>
void expectBitFields(const std::vector<BitField>& fields, std::size_t flagWord) {
    for (const BitField& f : fields) {
        Record record;
        // Clearing by bytes also sets any padding to zero, which the comparison of the whole
        // record relies on, and gives the field the zero that its setter starts from.
        std::memset(&record, 0, sizeof record);
        f.setAllOnes(&record);
        unsigned char expected[sizeof(Record)] = {};
        // The published bits are stored in the machine's own byte order, the same order in which
        // the record holds its flag word.
        std::memcpy(expected + flagWord, &f.published, sizeof f.published);
        // The whole record is compared, not only the flag word, so a field that lies in another
        // word or reaches into its neighbour fails too.
        EXPECT_EQ(std::memcmp(&record, expected, sizeof record), 0) << f.name;
    }
}

// Taking one from a field that holds zero wraps it to all ones at its own width: a one-bit field
// becomes 1, a two-bit field 3. The macro therefore needs no width, but it works only on a cleared
// field. The field's name also becomes the name shown on failure.
#define ZAN_BIT_FIELD(Record, field, published)                              \
    BitField {                                                               \
#field, [](void* r) { --static_cast<Record*>(r)->field; }, published \
    }

TEST(PublishedValues, DcbBitFieldPositions) {
    // The two control fields are two bits wide, hence the 3 moved to their place. The named fields
    // take bits 0 to 14, and fDummy2 must fill the other 17, so its mask is 0xFFFF8000; together
    // the rows cover all 32 bits.
    expectBitFields<DCB>(
        {
            ZAN_BIT_FIELD(DCB, fBinary, pub::DCB_fBinary),
            ZAN_BIT_FIELD(DCB, fParity, pub::DCB_fParity),
            ZAN_BIT_FIELD(DCB, fOutxCtsFlow, pub::DCB_fOutxCtsFlow),
            ZAN_BIT_FIELD(DCB, fOutxDsrFlow, pub::DCB_fOutxDsrFlow),
            ZAN_BIT_FIELD(DCB, fDtrControl, 3u << pub::DCB_fDtrControlShift),
            ZAN_BIT_FIELD(DCB, fDsrSensitivity, pub::DCB_fDsrSensitivity),
            ZAN_BIT_FIELD(DCB, fTXContinueOnXoff, pub::DCB_fTXContinueOnXoff),
            ZAN_BIT_FIELD(DCB, fOutX, pub::DCB_fOutX),
            ZAN_BIT_FIELD(DCB, fInX, pub::DCB_fInX),
            ZAN_BIT_FIELD(DCB, fErrorChar, pub::DCB_fErrorChar),
            ZAN_BIT_FIELD(DCB, fNull, pub::DCB_fNull),
            ZAN_BIT_FIELD(DCB, fRtsControl, 3u << pub::DCB_fRtsControlShift),
            ZAN_BIT_FIELD(DCB, fAbortOnError, pub::DCB_fAbortOnError),
            ZAN_BIT_FIELD(DCB, fDummy2, 0xFFFF8000u),
        },
        8);
    // The literal table agrees with itself.
    EXPECT_EQ(pub::DCB_fOutX, 0x100u);
    // Bit 9 follows fOutX at bit 8: eight bits come before that one, two of them taken by
    // fDtrControl.
    EXPECT_EQ(pub::DCB_fInX, 0x200u);
    // The shared test header keeps this offset as well, and it must stay equal to the literal 8
    // passed above.
    EXPECT_EQ(kDcbFlagWordOffset, 8u) << "tests/support/flag_words.h";
}

// These are numbers stored in a field, not bits to be joined: the DTR and RTS settings go into the
// two-bit control fields, so none may exceed 3. Parity and stop bits each have a byte of their own
// in the record.
TEST(PublishedValues, DcbFieldValues) {
    expectPinned({
        {"DTR_CONTROL_DISABLE", DTR_CONTROL_DISABLE, pub::kDTR_CONTROL_DISABLE},
        {"DTR_CONTROL_ENABLE", DTR_CONTROL_ENABLE, pub::kDTR_CONTROL_ENABLE},
        {"DTR_CONTROL_HANDSHAKE", DTR_CONTROL_HANDSHAKE, pub::kDTR_CONTROL_HANDSHAKE},
        {"RTS_CONTROL_DISABLE", RTS_CONTROL_DISABLE, pub::kRTS_CONTROL_DISABLE},
        {"RTS_CONTROL_ENABLE", RTS_CONTROL_ENABLE, pub::kRTS_CONTROL_ENABLE},
        {"RTS_CONTROL_HANDSHAKE", RTS_CONTROL_HANDSHAKE, pub::kRTS_CONTROL_HANDSHAKE},
        {"RTS_CONTROL_TOGGLE", RTS_CONTROL_TOGGLE, pub::kRTS_CONTROL_TOGGLE},
        {"NOPARITY", NOPARITY, pub::kNOPARITY},
        {"ODDPARITY", ODDPARITY, pub::kODDPARITY},
        {"EVENPARITY", EVENPARITY, pub::kEVENPARITY},
        {"MARKPARITY", MARKPARITY, pub::kMARKPARITY},
        {"SPACEPARITY", SPACEPARITY, pub::kSPACEPARITY},
        {"ONESTOPBIT", ONESTOPBIT, pub::kONESTOPBIT},
        {"ONE5STOPBITS", ONE5STOPBITS, pub::kONE5STOPBITS},
        {"TWOSTOPBITS", TWOSTOPBITS, pub::kTWOSTOPBITS},
        {"MAXDWORD", MAXDWORD, pub::kMAXDWORD},
    });
}

// Five four-byte members follow one another without a gap, 5 times 4 being 20. Since they all have
// the same type, two of them exchanged would still compile and keep the size; only the offsets
// show it.
TEST(PublishedValues, CommTimeoutsOffsetsAndSize) {
    expectPinned({
        {"size", sizeof(COMMTIMEOUTS), 20},
        {"ReadIntervalTimeout", offsetof(COMMTIMEOUTS, ReadIntervalTimeout), 0},
        {"ReadTotalTimeoutMultiplier", offsetof(COMMTIMEOUTS, ReadTotalTimeoutMultiplier), 4},
        {"ReadTotalTimeoutConstant", offsetof(COMMTIMEOUTS, ReadTotalTimeoutConstant), 8},
        {"WriteTotalTimeoutMultiplier", offsetof(COMMTIMEOUTS, WriteTotalTimeoutMultiplier), 12},
        {"WriteTotalTimeoutConstant", offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant), 16},
    });
}

TEST(PublishedValues, ComstatOffsetsSizeAndBitFields) {
    // The bit fields occupy the first four bytes, so the first member with an offset of its own
    // begins at 4.
    expectPinned({
        {"size", sizeof(COMSTAT), 12},
        {"cbInQue", offsetof(COMSTAT, cbInQue), 4},
        {"cbOutQue", offsetof(COMSTAT, cbOutQue), 8},
    });
    // Seven single bits come first, 0 to 6, and fReserved takes the 25 that remain, which gives
    // 0xFFFFFF80. The flag word is at the start of the record, so its offset is 0.
    expectBitFields<COMSTAT>(
        {
            ZAN_BIT_FIELD(COMSTAT, fCtsHold, pub::COMSTAT_fCtsHold),
            ZAN_BIT_FIELD(COMSTAT, fDsrHold, pub::COMSTAT_fDsrHold),
            ZAN_BIT_FIELD(COMSTAT, fRlsdHold, pub::COMSTAT_fRlsdHold),
            ZAN_BIT_FIELD(COMSTAT, fXoffHold, pub::COMSTAT_fXoffHold),
            ZAN_BIT_FIELD(COMSTAT, fXoffSent, pub::COMSTAT_fXoffSent),
            ZAN_BIT_FIELD(COMSTAT, fEof, pub::COMSTAT_fEof),
            ZAN_BIT_FIELD(COMSTAT, fTxim, pub::COMSTAT_fTxim),
            ZAN_BIT_FIELD(COMSTAT, fReserved, 0xFFFFFF80u),
        },
        0);
}

#undef ZAN_BIT_FIELD

// Two-byte members come in pairs, at 0 and 2 and at 40 and 42, which keeps the four-byte ones
// aligned. The last member ends at 62, and alignment brings the size to 64. An offset cannot show
// the width of that last member, so its width is pinned too, together with those of three others.
TEST(PublishedValues, CommpropOffsetsAndSizes) {
    expectPinned({
        {"size", sizeof(COMMPROP), 64},
        {"wPacketLength", offsetof(COMMPROP, wPacketLength), 0},
        {"wPacketVersion", offsetof(COMMPROP, wPacketVersion), 2},
        {"dwServiceMask", offsetof(COMMPROP, dwServiceMask), 4},
        {"dwReserved1", offsetof(COMMPROP, dwReserved1), 8},
        {"dwMaxTxQueue", offsetof(COMMPROP, dwMaxTxQueue), 12},
        {"dwMaxRxQueue", offsetof(COMMPROP, dwMaxRxQueue), 16},
        {"dwMaxBaud", offsetof(COMMPROP, dwMaxBaud), 20},
        {"dwProvSubType", offsetof(COMMPROP, dwProvSubType), 24},
        {"dwProvCapabilities", offsetof(COMMPROP, dwProvCapabilities), 28},
        {"dwSettableParams", offsetof(COMMPROP, dwSettableParams), 32},
        {"dwSettableBaud", offsetof(COMMPROP, dwSettableBaud), 36},
        {"wSettableData", offsetof(COMMPROP, wSettableData), 40},
        {"wSettableStopParity", offsetof(COMMPROP, wSettableStopParity), 42},
        {"dwCurrentTxQueue", offsetof(COMMPROP, dwCurrentTxQueue), 44},
        {"dwCurrentRxQueue", offsetof(COMMPROP, dwCurrentRxQueue), 48},
        {"dwProvSpec1", offsetof(COMMPROP, dwProvSpec1), 52},
        {"dwProvSpec2", offsetof(COMMPROP, dwProvSpec2), 56},
        {"wcProvChar", offsetof(COMMPROP, wcProvChar), 60},
        {"wPacketLength width", sizeof(COMMPROP::wPacketLength), 2},
        {"wSettableData width", sizeof(COMMPROP::wSettableData), 2},
        {"wSettableStopParity width", sizeof(COMMPROP::wSettableStopParity), 2},
        {"wcProvChar width", sizeof(COMMPROP::wcProvChar), 2},
    });
}

// The sizes used for requests are written as numbers here, not taken with sizeof, so a changed
// record cannot quietly change what a request expects. The comm status is one four-byte word and
// the 12 bytes of a COMSTAT, 16 in all; the other record sizes repeat the 64, 20 and 28 pinned
// above.
TEST(PublishedValues, RequestSizesAreTheRecordSizes) {
    expectPinned({
        {"word", SERIAL_WORD_SIZE, 4},
        {"comm status", SERIAL_COMM_STATUS_SIZE, 4 + 12},
        {"properties", SERIAL_PROPERTIES_SIZE, 64},
        {"timeouts", SERIAL_TIMEOUTS_SIZE, 20},
        {"queue sizes", SERIAL_QUEUE_SIZES_SIZE, 8},
        {"DCB", SERIAL_DCB_SIZE, 28},
    });
}

}  // namespace
}  // namespace zan::test
