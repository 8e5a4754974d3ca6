// Line settings on a port of its own: the handshake lines and XON/XOFF recognition brought in
// line with a new DCB over rings of every fill level, and refused settings that change nothing.
#include <cstring>

#include "tests/support/flag_words.h"
#include "tests/support/published_values.h"
#include "tests/unit/serial_ioctl_fixture.h"

namespace zan::test {
namespace {

// Each test changes settings through setDcb and then reads the port record and the UART model
// directly. Tests start from currentDcb, so fields they do not name keep the values the port
// already had.
class SerialIoctlDcbTest : public SerialPortUnitTest {
  protected:
    // The lines and flow marks as a port that ran in handshake mode could have left them.
    void prepare(DWORD flow, DWORD ringCount) {
        DCB dcb = currentDcb();
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        ASSERT_EQ(setDcb(dcb).result, 1u);
        run([&] {
            // Enable mode leaves the dropped marks alone, so those of the previous case would
            // survive the setDcb above. They are cleared by hand before this case's marks are set,
            // and each marked line is then lowered so that mark and line agree.
            FlowStateClear(port_, DtrDropped | RtsDropped);
            FlowStateSet(port_, flow);
            if (flow & DtrDropped) UartClearDtr(port_);
            if (flow & RtsDropped) UartClearRts(port_);
        });
        fillRing(ringCount);
    }
};

TEST_F(SerialIoctlDcbTest, HandshakeLinesFollowTheNewSettingsAndTheRingFill) {
    // The modes are the platform's numbers: 0 disable, 1 enable, 2 handshake and, for RTS, 3
    // toggle. The ring limit is three quarters of 2048, so 1536 is the last count that is not
    // above it and 1537 the first that is.
    struct Case {
        const char* name;
        DWORD dtrMode, rtsMode, flowBefore, ring;
        bool dtr, rts;
        DWORD flowAfter;  // DtrDropped and RtsDropped
    };
    const DWORD both = DtrDropped | RtsDropped;
    // In handshake mode the two lines differ. DTR already dropped rises whatever the ring holds,
    // while DTR still high drops above 1536. RTS already dropped rises only at 1536 or below,
    // while RTS still high stays high even at 2000. So with both dropped and 1600 bytes, DTR rises
    // and RTS stays low. Disable and enable set the lines without regard to ring or marks.
    const Case cases[] = {
        {"dropped DTR rises over a full ring, dropped RTS stays low", 2, 2, both, 1600, true, false,
         RtsDropped},
        {"both dropped, ring drained to three quarters: both rise", 2, 2, both, 1536, true, true,
         0},
        {"DTR not dropped, ring above three quarters: DTR drops", 2, 1, 0, 1537, false, true,
         DtrDropped},
        {"DTR not dropped, ring at three quarters: DTR high", 2, 1, 0, 1536, true, true, 0},
        {"RTS not dropped, full ring: RTS high", 1, 2, 0, 2000, true, true, 0},
        {"RTS dropped, ring above three quarters: RTS stays low", 1, 2, RtsDropped, 1537, true,
         false, RtsDropped},
        {"RTS dropped, ring at three quarters: RTS rises", 1, 2, RtsDropped, 1536, true, true, 0},
        {"empty ring, nothing dropped: both high", 2, 2, 0, 0, true, true, 0},
        {"disable lowers both and keeps the marks", 0, 0, both, 1600, false, false, both},
        {"enable raises both and keeps the marks", 1, 1, both, 1600, true, true, both},
        {"toggle leaves RTS as the apply left it", 1, 3, 0, 0, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before currentDcb, because it stores a DCB of its own with both lines in
        // enable mode.
        prepare(c.flowBefore, c.ring);
        DCB dcb = currentDcb();
        dcb.fDtrControl = c.dtrMode;
        dcb.fRtsControl = c.rtsMode;
        IoctlOutcome o = setDcb(dcb);
        ASSERT_EQ(o.result, 1u);
        EXPECT_EQ(dtrHigh(), c.dtr);
        EXPECT_EQ(rtsHigh(), c.rts);
        // Masked to the two marks, since FlowState also carries other bits such as SoftFlow and
        // TxHeld.
        EXPECT_EQ(port_->FlowState & both, c.flowAfter);
        EXPECT_EQ(RxCount(port_), c.ring) << "applying settings keeps the ring";
        EXPECT_EQ(std::memcmp(&port_->PortDcb, &dcb, sizeof dcb), 0);
    }
}

TEST_F(SerialIoctlDcbTest, SoftwareFlowRecognitionFollowsOutXAndInX) {
    struct Case {
        DWORD flags;
        bool softFlow;
    };
    // Either flag is enough to turn recognition on. The case with neither runs last, when SoftFlow
    // is already set, so it shows the bit being cleared and not merely left at zero.
    for (const Case& c : {Case{pub::DCB_fOutX, true}, Case{pub::DCB_fInX, true},
                          Case{pub::DCB_fOutX | pub::DCB_fInX, true}, Case{0, false}}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        DCB dcb = currentDcb();
        // Both flags are cleared first, so a flag from the previous case does not linger; the
        // other flags of the word stay as they were.
        setFlagWord(dcb, (flagWord(dcb) & ~DWORD(pub::DCB_fOutX | pub::DCB_fInX)) | c.flags);
        ASSERT_EQ(setDcb(dcb).result, 1u);
        EXPECT_EQ(FlowStateTest(port_, SoftFlow), c.softFlow);
    }
}

TEST_F(SerialIoctlDcbTest, TurningSoftwareFlowOffEndsAnXoffHold) {
    DCB dcb = currentDcb();
    dcb.fOutX = 1;
    ASSERT_EQ(setDcb(dcb).result, 1u);
    run([&] { FlowStateSet(port_, TxHeld); });  // as a received XOFF leaves it

    // Keeping XON/XOFF keeps the hold: only an XON ends it.
    ASSERT_EQ(setDcb(dcb).result, 1u);
    EXPECT_TRUE(FlowStateTest(port_, TxHeld));

    dcb.fOutX = 0;
    ASSERT_EQ(setDcb(dcb).result, 1u);
    // With recognition off, a received XON is ordinary data, so a hold left in place would stop
    // transmission for good.
    EXPECT_FALSE(FlowStateTest(port_, TxHeld)) << "nothing could clear the hold any more";
    // Bit 1 of the interrupt enable register is the transmitter-empty interrupt, which starts the
    // sending of waiting data again.
    EXPECT_EQ(uart_->ier() & 0x02, 0x02) << "the transmitter is armed again";
}

TEST_F(SerialIoctlDcbTest, RefusedSettingsLeaveThePortAsItWas) {
    // A distinctive state first: 19200 baud 7E1, DTR off, break on, a ring holding data.
    DCB good = currentDcb();
    good.BaudRate = 19200;
    good.ByteSize = 7;
    good.Parity = EVENPARITY;
    good.StopBits = ONESTOPBIT;
    good.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_EQ(setDcb(good).result, 1u);
    ASSERT_EQ(request(IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0).result, 1u);
    fillRing(40);
    // 0x5A is break 0x40, even parity 0x18 and 7 data bits 0x02, with one stop bit adding nothing.
    // The divisor is 115200 / 19200 = 6.
    ASSERT_EQ(uart_->lcr(), 0x5A);
    ASSERT_EQ(uart_->divisor(), 6);

    struct Case {
        const char* name;
        void (*spoil)(DCB&);
    };
    // Most format values sit just past the accepted range or far beyond it: data bits run from 5
    // to 8, parity from 0 to 4 and stop bits from 0 to 2. The 255 rows catch a check that tests
    // one neighbouring value instead of the range.
    const Case cases[] = {
        {"ByteSize 4", [](DCB& d) { d.ByteSize = 4; }},
        {"ByteSize 9", [](DCB& d) { d.ByteSize = 9; }},
        {"ByteSize 0", [](DCB& d) { d.ByteSize = 0; }},
        {"ByteSize 255", [](DCB& d) { d.ByteSize = 255; }},
        {"Parity 5", [](DCB& d) { d.Parity = 5; }},
        {"Parity 255", [](DCB& d) { d.Parity = 255; }},
        {"StopBits 3", [](DCB& d) { d.StopBits = 3; }},
        {"StopBits 255", [](DCB& d) { d.StopBits = 255; }},
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
        {"rate 134", [](DCB& d) { d.BaudRate = 134; }},
        {"rate 256000", [](DCB& d) { d.BaudRate = 256000; }},
        {"rate 0xFFFFFFFF", [](DCB& d) { d.BaudRate = 0xFFFFFFFFu; }},
        {"new format with a bad rate",
         [](DCB& d) {
             // The format is valid and only the rate is refused, so this fails if the line control
             // register is written before the rate has been checked.
             d.ByteSize = 5;
             d.Parity = MARKPARITY;
             d.BaudRate = 134;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DCB bad = good;
        // Every other field changed too, so that a partial store would show.
        setFlagWord(bad, 0xFFFFFFFFu);
        bad.XonLim = 1;
        bad.XoffLim = 2;
        bad.XonChar = 'a';
        // Applied last, so that none of the changes above can overwrite the value that makes the
        // settings invalid.
        c.spoil(bad);
        const Snapshot before = snapshot();
        IoctlOutcome o = setDcb(bad);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
        // The byte count still holds the fixture's preset, so a refusal does not write it. The
        // last error is preset the same way, so the code checked above was really set by this
        // request.
        EXPECT_EQ(o.actual, kSentinel);
        EXPECT_TRUE(snapshot() == before);
        EXPECT_EQ(uart_->ier(), 0x0F) << "the port still raises its interrupts";
        EXPECT_EQ(uart_->lcr(), 0x5A);
        EXPECT_EQ(uart_->divisor(), 6);
        EXPECT_FALSE(dtrHigh());
        EXPECT_TRUE(rtsHigh());
    }
}

// Only settings that change the line reprogram the UART (and so clear its FIFOs): the rate, the
// data bits, the parity or the stop bits, or any settings once a power-up notification may have
// cost the registers what was programmed. The rest changes the handshake lines and XON/XOFF only.
TEST_F(SerialIoctlDcbTest, OnlyANewLineOrAPowerUpReprogramsTheUart) {
    // powerUp sends the power-up notification before the settings are applied; reprograms is
    // whether the UART must then be written again.
    struct Case {
        const char* name;
        void (*change)(DCB&);
        bool powerUp;
        bool reprograms;
    };
    const Case cases[] = {
        {"the same settings", [](DCB&) {}, false, false},
        {"RTS/CTS",
         [](DCB& d) {
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         },
         false, false},
        {"XON/XOFF and its characters",
         [](DCB& d) {
             d.fOutX = 1;
             d.fInX = 1;
             d.XonChar = 0x91;
             d.XoffLim = 300;
         },
         false, false},
        {"DTR handshake, event and error characters",
         [](DCB& d) {
             d.fDtrControl = DTR_CONTROL_HANDSHAKE;
             d.EvtChar = 'x';
             d.ErrorChar = '?';
         },
         false, false},
        {"a new rate", [](DCB& d) { d.BaudRate = 19200; }, false, true},
        {"7 data bits", [](DCB& d) { d.ByteSize = 7; }, false, true},
        {"even parity", [](DCB& d) { d.Parity = EVENPARITY; }, false, true},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, false, true},
        {"the same settings after a power-up", [](DCB&) {}, true, true},
    };
    const DCB start = currentDcb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the port back to the common start, which may itself reprogram the UART. It runs
        // before logging begins, so that traffic is not counted.
        ASSERT_EQ(setDcb(start).result, 1u);
        // Must follow the setDcb above: that call would otherwise reprogram the UART on account of
        // the power-up and leave nothing for the measured one to do.
        if (c.powerUp) run([&] { COM_PowerUp(reinterpret_cast<DWORD>(port_)); });
        DCB dcb = start;
        c.change(dcb);
        device().bus().log().clear();
        device().bus().setLogging(true);
        ASSERT_EQ(setDcb(dcb).result, 1u);
        device().bus().setLogging(false);
        int fcrWrites = 0, lcrWrites = 0;
        for (const auto& a : device().bus().log()) {
            // A write at offset 2 reaches the FIFO control register and one at offset 3 the line
            // control register. Reads are left out because offset 2 read is the interrupt
            // identification.
            if (a.write && a.address == kUartBase + 2) ++fcrWrites;
            if (a.write && a.address == kUartBase + 3) ++lcrWrites;
        }
        // A reprogramming writes FIFO control exactly twice. For line control only the presence of
        // writes is checked, so their number may change.
        EXPECT_EQ(fcrWrites, c.reprograms ? 2 : 0);
        EXPECT_EQ(lcrWrites > 0, c.reprograms);
        // Interrupts must be fully enabled again after a reprogramming, and untouched without one.
        EXPECT_EQ(uart_->ier(), 0x0F);
        // Read back through the control request, so the settings are seen to be stored even when
        // the UART was not written.
        DCB back = currentDcb();
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    }
}

TEST_F(SerialIoctlDcbTest, FieldsTheUartDoesNotCheckAreStoredAsGiven) {
    DCB dcb = currentDcb();
    dcb.DCBlength = 0;
    dcb.XonLim = 0xFFFF;
    dcb.XoffLim = 0;
    dcb.wReserved = 0x1234;
    dcb.wReserved1 = 0x5678;
    // The top bit lies in the DCB's reserved flags; it has to come back as well, so the flag word
    // is stored whole.
    setFlagWord(dcb, flagWord(dcb) | (0x80000000u | pub::DCB_fAbortOnError));
    dcb.StopBits = TWOSTOPBITS;
    // Rates are not refused simply for being high: this one is taken, while the lower 256000 is
    // refused in the test above.
    dcb.BaudRate = 6000000;
    ASSERT_EQ(setDcb(dcb).result, 1u);
    DCB back = currentDcb();
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
}

// The platform's published rate flags of COMMPROP::dwSettableBaud and the rates they stand for.
struct RateFlag {
    DWORD flag;
    DWORD rate;  // 0: no single rate (134.5 baud, programmable rates)
};
// Each flag is a single bit, so the loop below can test them one by one and join them into the set
// of published flags.
constexpr RateFlag kRateFlags[] = {
    {0x00000001, 75},     {0x00000002, 110},    {0x00000004, 0},     {0x00000008, 150},
    {0x00000010, 300},    {0x00000020, 600},    {0x00000040, 1200},  {0x00000080, 1800},
    {0x00000100, 2400},   {0x00000200, 4800},   {0x00000400, 7200},  {0x00000800, 9600},
    {0x00001000, 14400},  {0x00002000, 19200},  {0x00004000, 38400}, {0x00008000, 56000},
    {0x00010000, 128000}, {0x00020000, 115200}, {0x00040000, 57600}, {0x10000000, 0},
};

TEST_F(SerialIoctlDcbTest, EveryRateThePropertiesAdvertiseIsAccepted) {
    COMMPROP p;
    ASSERT_EQ(request(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p).result, 1u);
    DWORD known = 0;
    for (const RateFlag& f : kRateFlags) {
        // Joined before the skip, so that flags not advertised, or without a single rate, still
        // count as published in the check at the end.
        known |= f.flag;
        if (!(p.dwSettableBaud & f.flag) || f.rate == 0) continue;
        SCOPED_TRACE(f.rate);
        DCB dcb = currentDcb();
        dcb.BaudRate = f.rate;
        IoctlOutcome o = setDcb(dcb);
        EXPECT_EQ(o.result, 1u);
        EXPECT_EQ(currentDcb().BaudRate, f.rate);
    }
    EXPECT_EQ(p.dwSettableBaud & ~known, 0u) << "only published flags";
    // The programmable flag stands for rates without a flag of their own, such as the 6000000
    // accepted above.
    EXPECT_NE(p.dwSettableBaud & 0x10000000u, 0u) << "the table's other rates";
}

}  // namespace
}  // namespace zan::test
