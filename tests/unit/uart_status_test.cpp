// Line and modem status against a scripted register file: LSR and MSR values become error flags
// and comm events, the status report hands the errors on once, and a transmission held by CTS
// or DSR is restarted when its line comes back.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/flag_words.h"
#include "tests/support/published_values.h"
#include "tests/unit/uart_script.h"
#include "uart/uart.h"

namespace zan::test {
namespace {

// Events the handlers handed to the stream level.
std::vector<DWORD> g_posted;
// The callback type has no room for a context pointer, so the events go into a list shared by the
// whole file, which each test row empties before it runs.
void CapturePosts(SerialPort*, DWORD events) {
    g_posted.push_back(events);
}

class UartStatusTest : public UartUnitTest {
  protected:
    // The list outlives the fixture, so events of an earlier test are dropped first. The callback
    // goes in after the open, which keeps anything posted while opening out of the list.
    SerialPort* openPort() {
        g_posted.clear();
        SerialPort* port = makeOpenPort();
        port->Uart->EventCallback = CapturePosts;
        return port;
    }
};

struct LsrRow {
    std::uint8_t lsr;
    DWORD errors;  // added to LineErrors
    bool clearsFifo;
    DWORD events;  // 0 = no call
};

TEST_F(UartStatusTest, LineStatusBecomesErrorFlagsAndEvents) {
    // 0x1E is 0x02, 0x04, 0x08 and 0x10 together: three error flags share one EV_ERR, and the
    // break adds EV_BREAK. A break alone sets no error flag and leaves the FIFO as it is; 0x61 and
    // 0x80 hold none of these four bits and cause nothing.
    const LsrRow rows[] = {
        {0x02, CE_OVERRUN, true, EV_ERR},
        {0x1E, CE_OVERRUN | CE_RXPARITY | CE_FRAME, true, EV_ERR | EV_BREAK},
        {0x10, 0, false, EV_BREAK},
        {0x61, 0, false, 0},
        {0x0C, CE_RXPARITY | CE_FRAME, true, EV_ERR},
        {0x80, 0, false, 0},
    };
    SerialPort* port = openPort();
    for (const LsrRow& row : rows) {
        // The handler adds to LineErrors, so without this reset a row would also see the flags of
        // the rows before it.
        port->Uart->LineErrors = 0;
        g_posted.clear();
        regs_->clearLog();
        regs_->lsrScript = {row.lsr};
        run([&] { UartLineStatusInterrupt(port); });
        SCOPED_TRACE(int(row.lsr));
        EXPECT_EQ(port->Uart->LsrLast, row.lsr);
        EXPECT_EQ(port->Uart->LineErrors, row.errors);
        EXPECT_EQ(regs_->fcr,
                  row.clearsFifo ? std::vector<std::uint8_t>{0x0B} : std::vector<std::uint8_t>{});
        EXPECT_EQ(port->Uart->FcrShadow, 0x00);  // the FIFO clear is not a new setting
        // A row with no events expects no call at all, which differs from one call with 0.
        const std::vector<DWORD> posted = {row.events};
        EXPECT_EQ(g_posted, row.events ? posted : std::vector<DWORD>());
    }
}

struct MsrRow {
    std::uint8_t msr;
    DWORD events;
};

TEST_F(UartStatusTest, ModemStatusChangesBecomeEventsAndTheLevelsAreKept) {
    // The low four bits say which line changed, the high four give the levels. So 0xF0, all lines
    // high but unchanged, posts nothing, while 0x56 posts DSR and ring for its 0x02 and 0x04.
    const MsrRow rows[] = {
        {0x01, EV_CTS},
        {0x0F, EV_CTS | EV_DSR | EV_RING | EV_RLSD},
        {0xF0, 0},
        {0x28, EV_RLSD},
        {0x56, EV_DSR | EV_RING},
    };
    SerialPort* port = openPort();
    for (const MsrRow& row : rows) {
        g_posted.clear();
        regs_->msr = row.msr;
        run([&] { UartModemStatusInterrupt(port); });
        SCOPED_TRACE(int(row.msr));
        EXPECT_EQ(port->Uart->MsrLast, row.msr);
        const std::vector<DWORD> posted = {row.events};
        EXPECT_EQ(g_posted, row.events ? posted : std::vector<DWORD>());
    }
}

TEST_F(UartStatusTest, ReportHandsTheGatheredErrorsOnOnceAndTheHoldFlags) {
    SerialPort* port = openPort();
    // Two overruns and a framing error gather by OR: 0x02 | 0x02 | 0x08 is the 0x0A expected
    // below.
    regs_->lsrScript = {0x02, 0x02, 0x08};
    run([&] {
        UartLineStatusInterrupt(port);
        UartLineStatusInterrupt(port);
        UartLineStatusInterrupt(port);
    });
    port->Uart->CtsHold = 1;
    COMSTAT first, second;
    // The filler makes a field that the report leaves unwritten show up in the comparisons.
    std::memset(&first, 0xEE, sizeof first);
    std::memset(&second, 0xEE, sizeof second);
    DWORD errors1 = 0, errors2 = 0, errors3 = 0;
    run([&] {
        errors1 = UartGetCommStatus(port, &first);
        errors2 = UartGetCommStatus(port, &second);
        port->Uart->LineErrors = CE_FRAME;
        errors3 = UartGetCommStatus(port, nullptr);
    });
    EXPECT_EQ(errors1, 0x0Au);
    EXPECT_EQ(flagWord(first), DWORD(pub::COMSTAT_fCtsHold));
    EXPECT_EQ(first.cbInQue, 0u);
    EXPECT_EQ(first.cbOutQue, 0u);
    EXPECT_EQ(errors2, 0u);
    EXPECT_EQ(errors3, 0xFFFFFFFFu);
    EXPECT_EQ(port->Uart->LineErrors, 0u);  // taken even without a record
    // The record still holds the CTS flag of the first report, so the exact match below also shows
    // that old flags are cleared.
    port->Uart->CtsHold = 0;
    port->Uart->DsrHold = 1;
    run([&] { UartGetCommStatus(port, &first); });
    EXPECT_EQ(flagWord(first), DWORD(pub::COMSTAT_fDsrHold));
}

struct ResumeRow {
    bool ctsHold, dsrHold;
    std::uint8_t msr;
    bool kicked;
};

TEST_F(UartStatusTest, HeldTransmissionIsKickedWhenItsLineComesBack) {
    // Release goes by level: 0x01 reports a CTS change with CTS still low, so the hold stays. In
    // 0x31 only CTS changed, yet both levels are high, so both holds end with a single kick.
    const ResumeRow rows[] = {
        {true, false, 0x11, true},    // CTS back
        {true, false, 0x01, false},   // CTS changed but still low
        {false, true, 0x22, true},    // DSR back
        {false, false, 0x11, false},  // nothing was held
        {true, true, 0x31, true},
    };
    SerialPort* port = openPort();
    DCB d = dcb(9600);
    run([&] { ASSERT_EQ(UartApplyLineSettings(port, &d), 1); });
    for (const ResumeRow& row : rows) {
        port->Uart->CtsHold = row.ctsHold;
        port->Uart->DsrHold = row.dsrHold;
        regs_->msr = row.msr;
        regs_->clearLog();
        run([&] { UartModemStatusInterrupt(port); });
        SCOPED_TRACE(int(row.msr));
        // The two values differ in bit 1, the transmitter-empty interrupt. Turning it off and on
        // again makes an idle UART raise that interrupt anew, which restarts sending.
        const std::vector<std::uint8_t> kick = {0x0D, 0x0F};
        EXPECT_EQ(regs_->ierWrites, row.kicked ? kick : std::vector<std::uint8_t>());
        EXPECT_EQ(port->Uart->CtsHold != 0, row.ctsHold && !(row.msr & 0x10));
        EXPECT_EQ(port->Uart->DsrHold != 0, row.dsrHold && !(row.msr & 0x20));
    }
}

}  // namespace
}  // namespace zan::test
