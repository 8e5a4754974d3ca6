// The 16550 model against the data sheet, on a bare event queue: register-action sequences with
// the IIR, LSR, MSR and interrupt line they must give, and the line timing at several rates.
#include "sim/hw/uart16550.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace zan::sim {
namespace {

using namespace uart;

// A UART with the far end of its line: `peer` drives its RX pin, `monitor` decodes its TX pin.
struct Bench {
    EventQueue q;
    SerialWire peer{q, "peer"};  // outlives the UART that listens to it
    Uart16550 uart{q, "u"};
    // The monitor gets its format from here through the lambda below and does not follow the
    // UART's registers: a test that changes the rate or shape and looks at `sent` must set it too,
    // as the timing test does.
    LineFormat monitorFormat = LineFormat::of(9600);
    std::vector<ReceivedChar> sent;  // what left the UART, as the monitor read it
    FrameReceiver monitor{q, [this] { return monitorFormat; },
                          [this](const ReceivedChar& c) { sent.push_back(c); }};
    bool irq = false;

    Bench() {
        uart.connectRx(&peer);
        uart.setInterruptSink([this](bool level) { irq = level; });
        monitor.attach(&uart.txWire());
    }
    void runFor(Nanos d) { q.advanceTo(q.now() + d); }
    // The peer sends one character now; runs until its stop bit has been sampled.
    void receive(std::uint8_t b, std::optional<LineFormat> format = {}, bool badParity = false,
                 bool badStop = false) {
        Frame f;
        f.data = b;
        // With no format given the peer uses the UART's current one, so LCR must be programmed
        // before the call. Starting no earlier than `busyUntil` keeps frames from overlapping when
        // a test receives several bytes in a row.
        f.format = format ? *format : uart.lineFormat();
        f.start = std::max(q.now(), peer.busyUntil());
        f.badParity = badParity;
        f.badStop = badStop;
        peer.send(f);
        // After a stop bit at space the line must return to mark before the next start bit.
        q.advanceTo(badStop ? f.end() + f.format.offset(2) : f.end());
    }
};

// --- Register-action sequences ---------------------------------------------------------------

struct Step {
    enum Op {
        Write,
        Read,
        Receive,
        ReceiveBadParity,
        ReceiveBadStop,
        Wait,
        Irq,
        Cts,
        Dsr,
        Ri,
        Dcd
    };
    Op op;
    std::uint32_t reg = 0;
    // The meaning depends on `op`: the value to write, the value a read must give, the byte on the
    // line, the nanoseconds to wait, or the level of a signal.
    int value = 0;
};
Step W(std::uint32_t reg, int v) {
    return {Step::Write, reg, v};
}
Step R(std::uint32_t reg, int expect) {
    return {Step::Read, reg, expect};
}
Step Rx(int byte) {
    return {Step::Receive, 0, byte};
}
Step RxBadParity(int byte) {
    return {Step::ReceiveBadParity, 0, byte};
}
Step RxBadStop(int byte) {
    return {Step::ReceiveBadStop, 0, byte};
}
// The cast limits a wait to what an int holds, about 2.1 s with 32 bits; the longest one used here
// is ten characters at 9600 baud, about 10.4 ms.
Step WaitNs(Nanos ns) {
    return {Step::Wait, 0, static_cast<int>(ns)};
}
Step Line(bool level) {
    return {Step::Irq, 0, level};
}
Step Cts(bool on) {
    return {Step::Cts, 0, on};
}
Step Dsr(bool on) {
    return {Step::Dsr, 0, on};
}
Step Ri(bool on) {
    return {Step::Ri, 0, on};
}
Step Dcd(bool on) {
    return {Step::Dcd, 0, on};
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Used in failure messages. Registers that share an offset share a name here, so a read of DLL
// shows as RBR and one of CLOCK_SELECT as SCR.
const char* regName(std::uint32_t reg) {
    static const char* names[] = {"RBR", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCR"};
    return names[reg & 7];
}

void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

class RegisterSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(RegisterSequence, GivesTheDataSheetValues) {
    Bench b;
    int index = 0;
    // The steps of a sequence act on one bench, so each builds on the state left by those before.
    // Reads are actions too: IIR gives up a transmitter interrupt, LSR its error bits, MSR its
    // change bits and RBR a byte, so adding or moving a read can change the values expected after
    // it.
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (s.op) {
            case Step::Write:
                b.uart.write8(s.reg, std::uint8_t(s.value));
                break;
            case Step::Read: {
                int got = b.uart.read8(s.reg);
                EXPECT_EQ(got, s.value) << "read of " << regName(s.reg) << " gave 0x" << std::hex
                                        << got << ", expected 0x" << s.value;
                break;
            }
            case Step::Receive:
                b.receive(std::uint8_t(s.value));
                break;
            case Step::ReceiveBadParity:
                b.receive(std::uint8_t(s.value), {}, true);
                break;
            case Step::ReceiveBadStop:
                b.receive(std::uint8_t(s.value), {}, false, true);
                break;
            case Step::Wait:
                b.runFor(Nanos(s.value));
                break;
            case Step::Irq:
                EXPECT_EQ(b.irq, s.value != 0) << "interrupt line";
                break;
            case Step::Cts:
                b.uart.setCts(s.value);
                break;
            case Step::Dsr:
                b.uart.setDsr(s.value);
                break;
            case Step::Ri:
                b.uart.setRi(s.value);
                break;
            case Step::Dcd:
                b.uart.setDcd(s.value);
                break;
        }
    }
}

// Ten bits take 1,041,666.7 ns, rounded up here to the whole nanoseconds the queue counts in. One
// nanosecond less is still inside the frame, which the transmit sequence below relies on.
constexpr Nanos kChar9600 = 1041667;  // 10 bits at 9600 baud

// LSR at rest is 0x60, holding register and shifter both empty. Received data adds 0x01, overrun
// 0x02, parity 0x04, framing 0x08, and 0x80 says that the FIFO holds a byte with an error. In
// ErrorsTravelWithTheirByte, 0xE5 therefore means 'B' is at the top with its parity error; reading
// it clears 0x04, while 0x80 stays, as 'C' still waits behind. In IIR, 0xC0 means FIFOs on, and
// the low bits name the source, with 1 for none. MSR has levels in its high four bits and changes
// in its low four.
INSTANTIATE_TEST_SUITE_P(
    DataSheet, RegisterSequence,
    ::testing::Values(
        Sequence{"ResetValues",
                 {R(IER, 0x00), R(IIR, 0x01), R(LCR, 0x00), R(MCR, 0x00), R(LSR, 0x60),
                  R(MSR, 0x00), W(LCR, 0x80), R(DLL, 12), R(DLM, 0), R(CLOCK_SELECT, 0x00),
                  W(LCR, 0x00), Line(false)}},
        Sequence{"ThreRaisedByEnablingConsumedByIirRead",
                 {W(MCR, MCR_OUT2), Line(false), W(IER, IER_THRE), Line(true), R(IIR, 0x02),
                  Line(false), R(IIR, 0x01),
                  // Rewriting the enable bit that is already set raises nothing...
                  W(IER, IER_THRE), Line(false), R(IIR, 0x01),
                  // ...turning it off and on again does.
                  W(IER, 0), W(IER, IER_THRE), Line(true), R(IIR, 0x02)}},
        Sequence{"ThreClearedByWriteRaisedWhenFifoEmpties",
                 {W(FCR, 0x07), W(MCR, MCR_OUT2), W(LCR, 0x03), W(IER, IER_THRE), Line(true),
                  // The first byte goes straight to the shift register, the second waits.
                  W(THR, 'a'), W(THR, 'b'), Line(false), R(LSR, 0x00), R(IIR, 0xC1),
                  WaitNs(kChar9600 - 1), Line(false), WaitNs(1), Line(true), R(LSR, 0x20),
                  R(IIR, 0xC2), Line(false), WaitNs(kChar9600), R(LSR, 0x60)}},
        Sequence{
            "ThreInterruptNeedsOut2",
            {W(IER, IER_THRE), Line(false), R(IIR, 0x02), W(IER, 0), W(IER, IER_THRE),
             W(MCR, MCR_OUT2), Line(true), W(MCR, 0), Line(false), W(MCR, MCR_OUT2), Line(true)}},
        Sequence{
            "ReceivedDataWithoutFifos",
            {W(LCR, 0x03), W(MCR, MCR_OUT2), W(IER, IER_RX_DATA), Rx(0x41), Line(true),
             R(IIR, 0x04), R(LSR, 0x61), R(RBR, 0x41), Line(false), R(IIR, 0x01), R(LSR, 0x60)}},
        Sequence{"OverrunWithoutFifosKeepsTheHeldByte",
                 {W(LCR, 0x03), Rx(0x11), Rx(0x22), R(LSR, 0x63), R(LSR, 0x61), R(RBR, 0x11),
                  R(LSR, 0x60)}},
        Sequence{"OverrunWithAFullFifoLosesTheNewByte",
                 {W(LCR, 0x03), W(FCR, 0x01), Rx(0),        Rx(1),        Rx(2),      Rx(3),
                  Rx(4),        Rx(5),        Rx(6),        Rx(7),        Rx(8),      Rx(9),
                  Rx(10),       Rx(11),       Rx(12),       Rx(13),       Rx(14),     Rx(15),
                  R(LSR, 0x61), Rx(16),       R(LSR, 0x63), R(LSR, 0x61), R(RBR, 0),  R(RBR, 1),
                  R(RBR, 2),    R(RBR, 3),    R(RBR, 4),    R(RBR, 5),    R(RBR, 6),  R(RBR, 7),
                  R(RBR, 8),    R(RBR, 9),    R(RBR, 10),   R(RBR, 11),   R(RBR, 12), R(RBR, 13),
                  R(RBR, 14),   R(RBR, 15),   R(LSR, 0x60)}},
        Sequence{"ErrorsTravelWithTheirByte",
                 {W(LCR, 0x1B), W(FCR, 0x01), Rx('A'), RxBadParity('B'), RxBadStop('C'), Rx('D'),
                  // A is at the top: clean, but the FIFO holds bytes with errors.
                  R(LSR, 0xE1), R(RBR, 'A'), R(LSR, 0xE5), R(LSR, 0xE1), R(RBR, 'B'), R(LSR, 0xE9),
                  R(RBR, 'C'), R(LSR, 0x61), R(RBR, 'D'), R(LSR, 0x60)}},
        Sequence{
            "LineStatusInterruptClearedByReadingLsr",
            {W(LCR, 0x1B), W(FCR, 0x01), W(MCR, MCR_OUT2), W(IER, IER_LINE_STATUS),
             RxBadParity('x'), Line(true), R(IIR, 0xC6), R(LSR, 0xE5), Line(false), R(IIR, 0xC1)}},
        Sequence{"ModemStatusDeltasClearedOnRead", {W(MCR, MCR_OUT2), W(IER, IER_MODEM_STATUS),
                                                    Cts(true),        Line(true),
                                                    R(IIR, 0x00),     R(MSR, 0x11),
                                                    Line(false),      R(MSR, 0x10),
                                                    Dsr(true),        Dcd(true),
                                                    R(MSR, 0xBA),     Ri(true),
                                                    R(MSR, 0xF0),     Line(false),
                                                    Ri(false),        Line(true),
                                                    R(MSR, 0xB4),     Cts(false),
                                                    Dsr(false),       Dcd(false),
                                                    R(MSR, 0x0B),     R(MSR, 0x00)}},
        Sequence{"PrioritiesLineStatusDataThreModem",
                 {W(LCR, 0x1B), W(MCR, MCR_OUT2), RxBadParity('p'), Cts(true), W(IER, 0x0F),
                  R(IIR, 0x06), R(LSR, 0x65), R(IIR, 0x04), R(RBR, 'p'), R(IIR, 0x02), R(IIR, 0x00),
                  R(MSR, 0x11), R(IIR, 0x01), Line(false)}},
        Sequence{"IerWriteRaisesAPendingSourceAgain",
                 {W(LCR, 0x03), W(MCR, MCR_OUT2), Rx(0x55), Line(false), W(IER, IER_RX_DATA),
                  Line(true), W(IER, 0), Line(false), W(IER, IER_RX_DATA), Line(true)}},
        Sequence{"LoopbackReadsOutputsAndKeepsTheLineAtMark",
                 {W(LCR, 0x03), W(MCR, MCR_LOOPBACK), R(MSR, 0x00),
                  W(MCR, MCR_LOOPBACK | MCR_RTS | MCR_DTR), R(MSR, 0x33),
                  W(MCR, MCR_LOOPBACK | MCR_OUT1 | MCR_OUT2), R(MSR, 0xCB), R(MSR, 0xC0),
                  W(MCR, MCR_LOOPBACK), R(MSR, 0x0C),
                  // The transmitter feeds the receiver inside the chip.
                  W(THR, 0x5A), WaitNs(kChar9600), R(LSR, 0x61), R(RBR, 0x5A)}},
        Sequence{"LoopbackHoldsTheInterruptOffTheBus",
                 {W(MCR, MCR_LOOPBACK | MCR_OUT2), W(IER, IER_THRE), Line(false), W(MCR, MCR_OUT2),
                  Line(true), R(IIR, 0x02)}},
        Sequence{"FifoClearsAndTriggerBits",
                 {W(LCR, 0x03), W(FCR, 0x01), Rx(1), Rx(2), R(LSR, 0x61), W(FCR, 0x03),
                  R(LSR, 0x60), R(IIR, 0xC1), Rx(3), W(FCR, 0x00), R(LSR, 0x60), R(IIR, 0x01),
                  // Without bit 0 the clear bits do nothing; FIFOs stay off.
                  Rx(4), W(FCR, 0x02), R(LSR, 0x61), R(RBR, 4)}},
        Sequence{"DivisorZeroStopsTheLine",
                 {W(LCR, 0x83), W(DLL, 0), W(DLM, 0), W(LCR, 0x03), W(THR, 'z'),
                  WaitNs(10 * kChar9600), R(LSR, 0x00), W(LCR, 0x83), W(DLL, 12), W(LCR, 0x03),
                  R(LSR, 0x20), WaitNs(kChar9600), R(LSR, 0x60)}},
        Sequence{"ClockSelectAndScratchShareOffsetSeven",
                 {W(SCR, 0x5A), W(LCR, 0x80), R(CLOCK_SELECT, 0x00), W(CLOCK_SELECT, 0x30),
                  R(CLOCK_SELECT, 0x30), W(LCR, 0x03), R(SCR, 0x5A), W(SCR, 0xA5), W(LCR, 0x83),
                  R(CLOCK_SELECT, 0x30), W(LCR, 0x03), R(SCR, 0xA5)}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

// --- Receive trigger levels and time-out -------------------------------------------------------

struct TriggerCase {
    // The top two bits pick the level and bit 0 turns the FIFOs on: 0x81 gives 8, 0xC1 gives 14.
    std::uint8_t fcr;
    int level;
};

void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << "FCR 0x" << std::hex << int(c.fcr) << std::dec << ", level " << c.level;
}

class RxTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(RxTrigger, DataInterruptAtTheLevelAndTimeOutBelowIt) {
    Bench b;
    b.uart.write8(LCR, 0x03);
    b.uart.write8(FCR, GetParam().fcr);
    b.uart.write8(MCR, MCR_OUT2);
    b.uart.write8(IER, IER_RX_DATA);
    // Stops one byte short of the level, which for level 1 means nothing received. Each byte
    // follows the last directly, so the time-out of four character times does not come into play,
    // and nothing is pending even with 13 bytes held.
    for (int i = 0; i < GetParam().level - 1; ++i) b.receive(std::uint8_t(i));
    EXPECT_EQ(b.uart.peekIir(), 0xC1) << "below the trigger level";
    EXPECT_FALSE(b.irq);
    b.receive(0x77);
    EXPECT_EQ(b.uart.peekIir(), 0xC4);
    EXPECT_TRUE(b.irq);
    b.uart.read8(RBR);
    // With level 1 the read has emptied the FIFO, so there is no partly filled FIFO to look at.
    if (GetParam().level > 1) {
        EXPECT_EQ(b.uart.peekIir(), 0xC1) << "one read takes the FIFO below the trigger";
        EXPECT_FALSE(b.irq);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RxTrigger,
                         ::testing::Values(TriggerCase{0x01, 1}, TriggerCase{0x41, 4},
                                           TriggerCase{0x81, 8}, TriggerCase{0xC1, 14}));

TEST(UartTimeout, CharacterTimeOutFourCharacterTimesAfterTheLastByteOrRead) {
    Bench b;
    b.uart.write8(LCR, 0x03);
    b.uart.write8(FCR, 0xC1);  // trigger 14
    b.uart.write8(MCR, MCR_OUT2);
    b.uart.write8(IER, IER_RX_DATA);
    // Two bytes stay far below the trigger of 14, so the interrupt has to come from the time-out.
    b.receive(1);
    b.receive(2);
    Nanos lastByte = b.q.now();  // the second byte's frame end
    // The byte entered the FIFO at its stop-bit sample, half a bit before the frame's end.
    Nanos entered = lastByte - (LineFormat::of(9600).offset(20) - LineFormat::of(9600).offset(19));
    // In numbers, the second byte is sampled about 2.03 ms after the start, and the time-out falls
    // four character times, 4.17 ms, later, at about 6.20 ms. Checking one nanosecond before and
    // then at that moment pins it down: a count from the frame's end would come half a bit, 52 µs,
    // late.
    b.q.advanceTo(entered + 4 * kChar9600 - 1);
    EXPECT_EQ(b.uart.peekIir(), 0xC1);
    b.q.advanceTo(entered + 4 * kChar9600);
    EXPECT_EQ(b.uart.peekIir(), 0xCC);
    EXPECT_TRUE(b.irq);
    // A read clears it and starts the count again from the read.
    Nanos readAt = b.q.now() + 1000;
    b.q.advanceTo(readAt);
    // One byte is still in the FIFO after this read, so the count starts over instead of stopping.
    EXPECT_EQ(b.uart.read8(RBR), 1);
    EXPECT_EQ(b.uart.peekIir(), 0xC1);
    EXPECT_FALSE(b.irq);
    b.q.advanceTo(readAt + 4 * kChar9600 - 1);
    EXPECT_EQ(b.uart.peekIir(), 0xC1);
    b.q.advanceTo(readAt + 4 * kChar9600);
    EXPECT_EQ(b.uart.peekIir(), 0xCC);
    // Reading the last byte leaves nothing to time out.
    EXPECT_EQ(b.uart.read8(RBR), 2);
    // A wait this long would show a timer left running on the empty FIFO.
    b.runFor(100 * kChar9600);
    EXPECT_EQ(b.uart.peekIir(), 0xC1);
}

TEST(UartTimeout, NoTimeOutWithoutFifos) {
    Bench b;
    b.uart.write8(LCR, 0x03);
    b.uart.write8(MCR, MCR_OUT2);
    b.uart.write8(IER, IER_RX_DATA);
    b.receive(1);
    // The interrupt is masked during the wait and the byte stays unread. Enabled again, the source
    // reads 0x04, plain received data, where a time-out would show as 0x0C.
    b.uart.write8(IER, 0);
    b.runFor(10 * kChar9600);
    b.uart.write8(IER, IER_RX_DATA);
    EXPECT_EQ(b.uart.peekIir(), 0x04);
}

// --- Line timing --------------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    std::uint16_t divisor;
    std::uint8_t clockSelect;
    std::uint8_t lcr;
    double baud;
    // Start, data, parity and stop bits together. It is fractional because five data bits go with
    // 1.5 stop bits, which makes 7.5.
    double bitsPerChar;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class TransmitTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TransmitTiming, BytesLeaveOneCharacterTimeApart) {
    const TimingCase& c = GetParam();
    Bench b;
    // The divisor and clock select are reached while LCR bit 7 is set; the later write of `c.lcr`
    // clears it again, which the THR writes need.
    b.uart.write8(LCR, 0x80);
    b.uart.write8(DLL, std::uint8_t(c.divisor & 0xFF));
    b.uart.write8(DLM, std::uint8_t(c.divisor >> 8));
    b.uart.write8(CLOCK_SELECT, c.clockSelect);
    b.uart.write8(LCR, c.lcr);
    b.uart.write8(FCR, 0x07);
    // Taken after the last register that affects the format, since the monitor would otherwise
    // decode with the 9600 baud 8N1 it starts with.
    b.monitorFormat = b.uart.lineFormat();
    // Worked out from the table's own figures, apart from the UART's arithmetic, and rounded to
    // the nearest nanosecond: at 6,000,000 baud ten bits take 1666.7 ns, so 1667. The match with
    // the frame time must be exact, as the waits below are counted in multiples of it.
    const Nanos charTime = Nanos(std::llround(c.bitsPerChar * 1e9 / c.baud));
    ASSERT_EQ(b.uart.lineFormat().frameTime(), charTime);

    Nanos t0 = b.q.now();
    // All zeros, all ones and two mixed patterns. 0x35 has four ones and 0x1C three, so a format
    // with parity gets to send both values of its parity bit.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x35, 0x1C};
    for (std::uint8_t v : bytes) b.uart.write8(THR, v);
    // The four frames follow each other without gaps, so the transmitter is busy until exactly
    // four character times after the first write. One nanosecond before that TEMT is still clear;
    // at that moment it is set along with THRE.
    b.runFor(bytes.size() * charTime - 1);
    EXPECT_EQ(b.uart.read8(LSR) & LSR_TEMT, 0) << "the last stop bit is still on the line";
    b.runFor(1);
    EXPECT_EQ(b.uart.read8(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
    ASSERT_EQ(b.sent.size(), bytes.size());
    const LineFormat f = b.uart.lineFormat();
    // The first byte went straight from THR into the shift register.
    EXPECT_EQ(b.sent[0].at, t0 + f.offset(2 * f.stopBitIndex() + 1));
    // Bits above the word length are not sent: with five data bits the mask is 0x1F, so 0xFF
    // arrives as 0x1F and 0x35 as 0x15.
    std::uint8_t mask = std::uint8_t((1u << f.dataBits) - 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(b.sent[i].data, bytes[i] & mask) << "byte " << i;
        EXPECT_FALSE(b.sent[i].anyError()) << "byte " << i;
        if (i > 0) {
            EXPECT_EQ(b.sent[i].at - b.sent[i - 1].at, charTime) << "byte " << i;
        }
    }
}

// The divisor applies to whichever clock is selected: 0x50 selects 921600 baud, and divisor 2
// halves it to 460800. A select value the UART does not know, here 0x90, falls back to the 115200
// base. The stop-bit flag in LCR (0x04) means 1.5 stop bits with a five-bit word and two with
// eight: LCR 0x04 gives 1 + 5 + 1.5 = 7.5 bits, and 0x0F, with parity, gives 1 + 8 + 1 + 2 = 12.
INSTANTIATE_TEST_SUITE_P(
    Rates, TransmitTiming,
    ::testing::Values(TimingCase{"Baud9600_8N1", 12, 0x00, 0x03, 9600, 10},
                      TimingCase{"Baud19200_7E1", 6, 0x00, 0x1A, 19200, 10},
                      TimingCase{"Baud115200_8O2", 1, 0x00, 0x0F, 115200, 12},
                      TimingCase{"Baud9600_5N1Half", 12, 0x00, 0x04, 9600, 7.5},
                      TimingCase{"Baud1986_Divisor58", 58, 0x00, 0x03, 115200.0 / 58, 10},
                      TimingCase{"Select230400", 1, 0x10, 0x03, 230400, 10},
                      TimingCase{"Select921600Divisor2", 2, 0x50, 0x03, 460800, 10},
                      TimingCase{"Select6000000", 1, 0x80, 0x03, 6000000, 10},
                      TimingCase{"UnknownSelectIsBaseClock", 1, 0x90, 0x03, 115200, 10}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zan::sim
