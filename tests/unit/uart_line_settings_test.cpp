// The UART layer against a scripted register file: the baud table and the card's clock select,
// line format into LCR, refusals that leave the port quiet and the lock free, modem-control
// operations, modem status, properties, binding to the card, and hardware open and close.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/serial_transmit.h"
#include "tests/unit/uart_script.h"
#include "uart/uart.h"

namespace zan::test {
namespace {

// One expected answer of UartLookupBaud: the divisor it returns for a rate and the clock-select
// byte it stores through its pointer.
struct BaudRow {
    DWORD rate;
    WORD divisor;
    BYTE clockSelect;
};

// Up to 115200 the clock select stays 0x00 and the divisor sets the rate; from 230400 on the
// divisor stays 1 and the clock select alone tells the rates apart. Keep the slow rows as
// literals: 115200 / 50 is 2304, yet the expected divisor is 2307, so a formula would not
// reproduce them.
const BaudRow kBaudTable[] = {
    {50, 2307, 0x00},   {75, 1538, 0x00},   {110, 1049, 0x00},  {135, 858, 0x00},
    {150, 769, 0x00},   {300, 384, 0x00},   {600, 192, 0x00},   {1200, 96, 0x00},
    {1800, 64, 0x00},   {2000, 58, 0x00},   {2400, 48, 0x00},   {3600, 32, 0x00},
    {4800, 24, 0x00},   {7200, 16, 0x00},   {9600, 12, 0x00},   {12800, 9, 0x00},
    {14400, 8, 0x00},   {19200, 6, 0x00},   {23040, 5, 0x00},   {28800, 4, 0x00},
    {38400, 3, 0x00},   {57600, 2, 0x00},   {115200, 1, 0x00},  {230400, 1, 0x10},
    {403200, 1, 0x20},  {460800, 1, 0x30},  {806400, 1, 0x40},  {921600, 1, 0x50},
    {1500000, 1, 0x60}, {3000000, 1, 0x70}, {6000000, 1, 0x80},
};

TEST(UartBaudTable, EveryListedRateHasItsDivisorAndClockSelect) {
    for (const BaudRow& row : kBaudTable) {
        // 0xEE appears in no row, so a lookup that left the byte unwritten would fail even where
        // 0x00 is expected.
        BYTE clockSelect = 0xEE;
        EXPECT_EQ(UartLookupBaud(row.rate, &clockSelect), row.divisor) << row.rate;
        EXPECT_EQ(clockSelect, row.clockSelect) << row.rate;
    }
}

TEST(UartBaudTable, RatesOutsideTheTableGiveDivisorZero) {
    // 134, 9601 and 115201 sit one off a listed rate, which shows that the lookup matches exactly
    // and does not round to a neighbour. A miss must still store 0x00 over the 0xEE.
    for (DWORD rate : {0u, 134u, 256000u, 9601u, 115201u, 12000000u, 0xFFFFFFFFu}) {
        BYTE clockSelect = 0xEE;
        EXPECT_EQ(UartLookupBaud(rate, &clockSelect), 0) << rate;
        EXPECT_EQ(clockSelect, 0x00) << rate;
    }
}

class UartLineSettingsTest : public UartUnitTest {};

TEST_F(UartLineSettingsTest, ApplyProgramsDivisorAndClockSelectInsideTheLatchSequence) {
    SerialPort* port = makeOpenPort();
    // Each rate after a faster one: the clock select must go back down too.
    for (DWORD rate : {6000000u, 50u, 921600u, 2000u, 230400u, 57600u, 460800u, 115200u}) {
        // Clears only the logs; the registers keep what the previous rate left, so a clock select
        // that is not rewritten shows up below.
        regs_->clearLog();
        DCB d = dcb(rate);
        int result = -1;
        run([&] { result = UartApplyLineSettings(port, &d); });
        ASSERT_EQ(result, 1) << rate;
        BYTE expectedSelect = 0;
        // The expectation comes from the lookup itself: this test checks that the values reach the
        // registers, while the table test pins the values.
        WORD expectedDivisor = UartLookupBaud(rate, &expectedSelect);
        EXPECT_EQ(regs_->divisor(), expectedDivisor) << rate;
        EXPECT_EQ(regs_->clockSelect, expectedSelect) << rate;
        EXPECT_FALSE(regs_->dlab()) << rate;

        // The clock select goes to offset 7 while DLAB is set, after DLM and before LCR is
        // restored.
        int dlm = -1, select = -1, restore = -1;
        // dlm and select end at the last matching write, restore at the first LCR write with bit 7
        // clear after the select. An access is logged before it takes effect, so that LCR write
        // still carries dlab = true and has to be recognised by its value.
        for (int i = 0; i < static_cast<int>(regs_->log.size()); ++i) {
            const RegisterAccess& a = regs_->log[i];
            if (a.write && a.offset == 1 && a.dlab) dlm = i;
            if (a.write && a.offset == 7 && a.dlab) select = i;
            if (a.write && a.offset == 3 && !(a.value & 0x80) && select >= 0 && restore < 0) {
                restore = i;
            }
        }
        EXPECT_GE(dlm, 0) << rate;
        EXPECT_GT(select, dlm) << rate;
        EXPECT_GT(restore, select) << rate;
    }
}

struct FormatRow {
    BYTE byteSize, parity, stopBits;
    BYTE lcr;
};

// LCR holds the word length in bits 0-1, the stop bits in bit 2 and the parity in bits 3-5. Six
// bits, mark parity and 1.5 stop bits give 0x01 | 0x28 | 0x04 = 0x2D. ONE5STOPBITS and TWOSTOPBITS
// both set bit 2.
TEST_F(UartLineSettingsTest, LineFormatGoesIntoLcr) {
    SerialPort* port = makeOpenPort();
    const FormatRow rows[] = {
        {8, NOPARITY, ONESTOPBIT, 0x03},     {7, EVENPARITY, ONESTOPBIT, 0x1A},
        {5, ODDPARITY, TWOSTOPBITS, 0x0C},   {6, MARKPARITY, ONE5STOPBITS, 0x2D},
        {8, SPACEPARITY, TWOSTOPBITS, 0x3F}, {7, NOPARITY, ONE5STOPBITS, 0x06},
    };
    for (const FormatRow& row : rows) {
        DCB d = dcb(9600, row.byteSize, row.parity, row.stopBits);
        int result = -1;
        run([&] { result = UartApplyLineSettings(port, &d); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(regs_->lcr, row.lcr) << int(row.byteSize) << int(row.parity) << int(row.stopBits);
        EXPECT_EQ(port->Uart->LcrShadow, row.lcr);
    }
}

// The first format leaves LCR at 0x07, so reaching 0x1A requires the old stop bit to be cleared,
// not just new bits ORed in. Break is bit 6 and is no part of the format: 0x1A | 0x40 = 0x5A must
// survive another apply.
TEST_F(UartLineSettingsTest, SevenEvenOneAfterEightNoneTwoKeepsABreakThatWasSet) {
    SerialPort* port = makeOpenPort();
    DCB first = dcb(9600, 8, NOPARITY, TWOSTOPBITS);
    DCB second = dcb(9600, 7, EVENPARITY, ONESTOPBIT);
    run([&] {
        ASSERT_EQ(UartApplyLineSettings(port, &first), 1);
        ASSERT_EQ(UartApplyLineSettings(port, &second), 1);
    });
    EXPECT_EQ(regs_->lcr, 0x1A);
    run([&] {
        UartSetBreak(port);
        ASSERT_EQ(UartApplyLineSettings(port, &second), 1);
    });
    EXPECT_EQ(regs_->lcr, 0x5A);
}

TEST_F(UartLineSettingsTest, FormatOutsideTheTableIsRefusedBeforeAnyLineRegisterIsWritten) {
    SerialPort* port = makeOpenPort();
    DCB good = dcb(19200, 8, NOPARITY, ONESTOPBIT);
    run([&] { ASSERT_EQ(UartApplyLineSettings(port, &good), 1); });
    // Each entry has one field out of range (size 9, size 4, parity 5, stop bits 3) and a valid
    // rate of 9600. That rate's divisor is 12, so finding 6 afterwards proves the 19200 setting
    // was left alone.
    const DCB bad[] = {dcb(9600, 9), dcb(9600, 4), dcb(9600, 8, 5), dcb(9600, 8, NOPARITY, 3)};
    for (const DCB& d : bad) {
        regs_->clearLog();
        int result = -1;
        run([&] { result = UartApplyLineSettings(port, &d); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(regs_->lcr, 0x03);
        EXPECT_EQ(regs_->divisor(), 6);
        // The good apply left IER at 0x0F, so a refusal does have one effect: interrupts are off
        // until a later apply succeeds.
        EXPECT_EQ(regs_->ier, 0x00);
        EXPECT_EQ(regs_->writes(3), 0u);
        EXPECT_EQ(regs_->writes(4), 0u);
        // The lock is free: another thread takes it at once.
        sim::Nanos before = kernel().now();
        // run() uses a fresh simulated thread, so a lock still held by the refused call would make
        // this one wait and virtual time would move on.
        run([&] {
            LockEnter(&port->Uart->RegisterLock);
            LockLeave(&port->Uart->RegisterLock);
        });
        EXPECT_LT(kernel().now() - before, sim::kMillisecond);
    }
}

// Unlike a bad format, a bad rate is refused only after the format has been written: LCR becomes
// 0x02 | 0x08 = 0x0A for seven bits and odd parity, while the divisor stays at 3 from 38400.
TEST_F(UartLineSettingsTest, RefusedRateKeepsTheNewFormatAndTheOldDivisorWithInterruptsOff) {
    SerialPort* port = makeOpenPort();
    DCB good = dcb(38400, 8, NOPARITY, ONESTOPBIT);
    DCB badRate = dcb(134, 7, ODDPARITY, ONESTOPBIT);
    int result = -1;
    run([&] {
        ASSERT_EQ(UartApplyLineSettings(port, &good), 1);
        result = UartApplyLineSettings(port, &badRate);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(regs_->lcr, 0x0A);
    EXPECT_EQ(regs_->mcr, 0x0B);
    EXPECT_EQ(regs_->ier, 0x00);
    EXPECT_EQ(regs_->divisor(), 3);
}

TEST_F(UartLineSettingsTest, ApplyResetsTheFifosTenMillisecondsApartThenEnablesTheLine) {
    SerialPort* port = makeOpenPort();
    DCB d = dcb(9600);
    run([&] { ASSERT_EQ(UartApplyLineSettings(port, &d), 1); });
    // The log has not been cleared since the port was made, so this also requires that creating
    // and opening the port write nothing to FCR.
    ASSERT_EQ(regs_->fcr, (std::vector<std::uint8_t>{0x00, 0x0F}));
    sim::Nanos off = 0, on = 0;
    for (const auto& a : regs_->log) {
        // Picks the variable to assign by the value written: 0x00 stamps off, anything else stamps
        // on.
        if (a.write && a.offset == 2) (a.value == 0 ? off : on) = a.at;
    }
    EXPECT_GE(on - off, 10 * sim::kMillisecond);
    EXPECT_LT(on - off, 11 * sim::kMillisecond);
    EXPECT_EQ(regs_->ierWrites.front(), 0x00);
    EXPECT_EQ(regs_->ier, 0x0F);
    EXPECT_EQ(regs_->mcr, 0x0B);
    EXPECT_EQ(port->Uart->IerShadow, 0x0F);
    EXPECT_EQ(port->Uart->FcrShadow, 0x0F);
}

TEST_F(UartLineSettingsTest, PortWithoutUartBaseIsRefusedWithoutTouchingAddressZero) {
    SerialPort* port = makeOpenPort();
    port->UartBase = 0;
    regs_->clearLog();
    // Watches the whole bus, because accesses computed from base 0 would miss the scripted UART at
    // kBase and never appear in its own log.
    device().bus().setLogging(true);
    DCB d = dcb(9600);
    int result = -1;
    run([&] { result = UartApplyLineSettings(port, &d); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(device().bus().log().empty());
}

// One operation on MCR (offset 4) or LCR (offset 3), with the register's value before the call and
// the value expected after it.
struct LineOpRow {
    void (*op)(SerialPort*);
    std::uint32_t offset;
    std::uint8_t before;
    std::uint8_t after;
};

TEST_F(UartLineSettingsTest, ModemControlAndBreakChangeOneBitOfWhatTheRegisterHolds) {
    SerialPort* port = makeOpenPort();
    const LineOpRow rows[] = {
        {UartSetDtr, 4, 0x0A, 0x0B},   {UartClearDtr, 4, 0x0B, 0x0A},
        {UartSetRts, 4, 0x09, 0x0B},   {UartClearRts, 4, 0x0B, 0x09},
        {UartSetBreak, 3, 0x1A, 0x5A}, {UartClearBreak, 3, 0x5B, 0x1B},
    };
    for (const LineOpRow& row : rows) {
        // The shadow says otherwise: the operation must start from the register.
        port->Uart->McrShadow = 0x00;
        // With the shadows at zero, an operation working from them would give itself away:
        // UartSetDtr would write 0x01 instead of turning 0x0A into 0x0B. Afterwards the shadow
        // must match the register again.
        port->Uart->LcrShadow = 0x00;
        (row.offset == 4 ? regs_->mcr : regs_->lcr) = row.before;
        run([&] { row.op(port); });
        EXPECT_EQ(row.offset == 4 ? regs_->mcr : regs_->lcr, row.after);
        EXPECT_EQ(row.offset == 4 ? port->Uart->McrShadow : port->Uart->LcrShadow, row.after);
    }
}

// Only the upper four MSR bits reach the caller, ORed into what the word already held: 0x93 gives
// 0x90 in an empty word and 0x91 in one holding 0x01. MsrLast keeps the whole byte, change flags
// included.
TEST_F(UartLineSettingsTest, ModemStatusOrsTheLineBitsIntoTheCallersWord) {
    SerialPort* port = makeOpenPort();
    regs_->msr = 0x90 | 0x03;  // DCD and CTS high, two change flags
    DWORD zero = 0, other = 0x1;
    run([&] {
        UartGetModemStatus(port, &zero);
        UartGetModemStatus(port, &other);
    });
    EXPECT_EQ(zero, 0x90u);
    EXPECT_EQ(other, 0x91u);
    EXPECT_EQ(port->Uart->MsrLast, 0x93);
    regs_->msr = 0x60;
    DWORD word = 0;
    run([&] { UartGetModemStatus(port, &word); });
    EXPECT_EQ(word, DWORD(MS_DSR_ON | MS_RING_ON));
}

TEST_F(UartLineSettingsTest, PropertiesAreExactlyTheTableWithZerosElsewhere) {
    SerialPort* port = makeOpenPort();
    COMMPROP p;
    // The 0x77 fill exposes any field the call leaves unset; since memcmp compares every byte, the
    // whole structure has to be cleared, padding too.
    std::memset(&p, 0x77, sizeof p);
    run([&] { UartGetProperties(port, &p); });
    COMMPROP expected;
    std::memset(&expected, 0, sizeof expected);
    expected.wPacketLength = 0xFFFF;
    expected.wPacketVersion = 0xFFFF;
    expected.dwServiceMask = 1;
    expected.dwMaxTxQueue = 16;
    expected.dwMaxRxQueue = 16;
    expected.dwMaxBaud = 0x00020000;
    expected.dwProvSubType = 1;
    expected.dwProvCapabilities = 0x1FF;
    expected.dwSettableParams = 0x7F;
    // Bits 0-14 are all set except 0x4, BAUD_134_5, in line with the lookup refusing 134. 0x20000
    // and 0x40000 are 115200 and 57600, and 0x10000000 is BAUD_USER, which covers rates without a
    // flag of their own.
    expected.dwSettableBaud = 0x10067FFB;  // the rates the port accepts
    expected.wSettableData = 0x000F;
    expected.wSettableStopParity = 0x1F05;
    EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
}

// A card takes four ports. The refused fifth must leave its Uart null and the attached count at 4.
TEST_F(UartLineSettingsTest, PortsTakeConsecutivePositionsAndAFifthIsRefused) {
    SerialPort ports[5];
    std::memset(ports, 0, sizeof ports);
    int results[5] = {};
    run([&] {
        for (int i = 0; i < 5; ++i) results[i] = UartCreate(L"Drivers\\Active\\60", &ports[i]);
    });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(ports[i].PortIndex, i);
        EXPECT_EQ(ports[i].Card, card_);
    }
    EXPECT_EQ(results[4], 0);
    EXPECT_EQ(ports[4].Uart, nullptr);
    EXPECT_EQ(card_->AttachedSerialCount, 4u);
    run([&] {
        // Includes the refused port, so UartDestroy has to accept a record whose Uart is null; the
        // memory check then shows that everything allocated was released.
        for (auto& p : ports) UartDestroy(&p);
    });
    EXPECT_EQ(device().memory().outstanding(), 0u);
}

TEST_F(UartLineSettingsTest, ClientInfoMissingShortOrZeroIsRefusedWithNothingKept) {
    device().registry().setDword("Drivers\\Active\\61", "ClientInfo", 0);
    device().registry().setBinary("Drivers\\Active\\62", "ClientInfo", {1, 2});
    device().registry().setText("Drivers\\Active\\63", "Key", "Nothing");
    // In order: a zero value, a two-byte value too short for a DWORD, a key without ClientInfo,
    // and a key that was never created.
    for (const WCHAR* key : {L"Drivers\\Active\\61", L"Drivers\\Active\\62", L"Drivers\\Active\\63",
                             L"Drivers\\Active\\64"}) {
        SerialPort port;
        std::memset(&port, 0, sizeof port);
        int result = -1;
        run([&] { result = UartCreate(key, &port); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(port.Uart, nullptr);
        EXPECT_EQ(port.Card, nullptr);
    }
    EXPECT_EQ(card_->AttachedSerialCount, 0u);
    EXPECT_EQ(device().memory().outstanding(), 0u);
}

// Hardware opens are counted. makeOpenPort did the first and this test adds a second, so the first
// close returns 0 and changes nothing, the second returns 0 and quiets the UART, and a third finds
// nothing open and returns -1.
TEST_F(UartLineSettingsTest, LastCloseQuietsTheUartUnlessPowerWasCycled) {
    SerialPort* port = makeOpenPort();
    DCB d = dcb(9600);
    int results[3] = {};
    run([&] {
        ASSERT_EQ(UartApplyLineSettings(port, &d), 1);
        UartOpen(port);  // a second hardware open
        results[0] = UartClose(port);
    });
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(regs_->ier, 0x0F);  // still open once
    run([&] {
        results[1] = UartClose(port);
        results[2] = UartClose(port);
    });
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(regs_->ier, 0x00);
    EXPECT_EQ(regs_->mcr, 0x00);
    EXPECT_EQ(port->Uart->IerShadow, 0x00);  // IER's one writer keeps its shadow true
    EXPECT_EQ(port->Uart->McrShadow, 0x0B);  // the MCR shadow keeps its value

    // Power cycled while open: the last close writes nothing; the next first open clears it.
    run([&] {
        UartOpen(port);
        ASSERT_EQ(UartApplyLineSettings(port, &d), 1);
        UartPowerUp(port);
        // Drops the writes made by the apply, so the counts below cover the close alone.
        regs_->clearLog();
        UartClose(port);
    });
    EXPECT_EQ(regs_->writes(1), 0u);
    EXPECT_EQ(regs_->writes(4), 0u);
    // This open follows a last close, so it counts as a first open and resets PowerUpSeen;
    // otherwise the power-cycle mark would carry over into the next session.
    run([&] { UartOpen(port); });
    EXPECT_EQ(port->Uart->PowerUpSeen, 0u);
}

TEST_F(UartLineSettingsTest, KickTogglesTransmitEnableAndLeavesAClosedPortQuiet) {
    SerialPort* port = makeOpenPort();
    DCB d = dcb(9600);
    run([&] { ASSERT_EQ(UartApplyLineSettings(port, &d), 1); });
    regs_->clearLog();
    run([&] { UartKickTransmit(port); });
    // 0x0D is 0x0F without bit 1, the transmitter-empty interrupt enable. Setting that bit again
    // while the transmitter is empty makes a 16550 raise the interrupt anew, so both writes are
    // needed, in this order.
    EXPECT_EQ(regs_->ierWrites, (std::vector<std::uint8_t>{0x0D, 0x0F}));
    run([&] { UartClose(port); });
    regs_->clearLog();
    // The only open has been closed, so a kick must write nothing at all: even one IER write could
    // turn interrupts back on for a port nobody has open.
    run([&] { UartKickTransmit(port); });
    EXPECT_TRUE(regs_->ierWrites.empty());
    EXPECT_EQ(regs_->ier, 0x00);
}

}  // namespace
}  // namespace zan::test
