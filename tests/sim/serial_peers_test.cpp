// What plugs onto a UART's line: loopback plug, null-modem cable, scripted device (timed sends,
// injected errors, modem lines, format mismatches) and the host pseudo-terminal.
#include "sim/hw/serial_peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "sim/kernel.h"

namespace zan::sim {
namespace {

using namespace uart;

// Programs a UART: rate from the base clock (or a clock-select value), LCR, FIFOs on.
void program(Uart16550& u, std::uint32_t baud, std::uint8_t lcr = 0x03,
             std::uint8_t clockSelect = 0) {
    std::uint16_t divisor = clockSelect ? 1 : std::uint16_t(kBaseRate / baud);
    // Bit 7 of LCR turns offsets 0 and 1 into the divisor and offset 7 into the clock select. The
    // last LCR write sets the format and, with bit 7 clear in `lcr`, turns them back; otherwise
    // later THR writes would land in the divisor.
    u.write8(LCR, 0x80);
    u.write8(DLL, std::uint8_t(divisor));
    u.write8(DLM, std::uint8_t(divisor >> 8));
    u.write8(CLOCK_SELECT, clockSelect);
    u.write8(LCR, lcr);
    u.write8(FCR, 0x07);
}

struct Got {
    std::uint8_t byte;
    std::uint8_t lsr;  // LSR as read just before the byte
};

// Everything in the receive FIFO, each byte with the LSR errors shown for it.
std::vector<Got> drain(Uart16550& u) {
    std::vector<Got> got;
    // The loop peeks because a real LSR read clears the error bits, and the read inside must be
    // the one that sees them. LSR goes before RBR because its parity, framing and break bits
    // describe the byte at the top of the FIFO, which the RBR read takes away.
    while (u.peekLsr() & LSR_DATA_READY) {
        std::uint8_t lsr = u.read8(LSR);
        got.push_back({u.read8(RBR), lsr});
    }
    return got;
}

std::string text(const std::vector<Got>& got) {
    std::string s;
    for (const Got& g : got) s += char(g.byte);
    return s;
}

TEST(LoopbackPlug, ReturnsTxAndWiresRtsToCtsAndDtrToDsrAndDcd) {
    EventQueue q;
    Uart16550 u(q, "u");
    LoopbackPlug plug(u);
    program(u, 115200);
    EXPECT_EQ(u.read8(MSR), 0x00);
    u.write8(MCR, MCR_DTR);
    // 0xAA is DCD and DSR on (0x80, 0x20), each with its change bit (0x08, 0x02). Reading MSR
    // clears the change bits, so the next value shows a change for CTS alone.
    EXPECT_EQ(u.read8(MSR), 0xA2 | 0x08) << "DSR and DCD follow DTR";
    u.write8(MCR, MCR_DTR | MCR_RTS);
    EXPECT_EQ(u.read8(MSR), 0xB1) << "CTS follows RTS";
    for (char c : std::string("loop")) u.write8(THR, std::uint8_t(c));
    q.advanceTo(q.now() + 4 * LineFormat::of(115200).frameTime());
    EXPECT_EQ(text(drain(u)), "loop");
    u.write8(MCR, 0);
    EXPECT_EQ(u.read8(MSR), 0x0B);
}

TEST(NullModemCable, CrossesDataBothWaysAtOnceAndTheModemLines) {
    EventQueue q;
    Uart16550 a(q, "a"), b(q, "b");
    NullModemCable cable(a, b);
    program(a, 38400);
    program(b, 38400);
    a.write8(MCR, MCR_DTR);
    EXPECT_EQ(b.read8(MSR), 0xA0 | 0x0A) << "A's DTR is B's DSR and DCD";
    EXPECT_EQ(a.read8(MSR), 0x00);
    b.write8(MCR, MCR_RTS);
    EXPECT_EQ(a.read8(MSR), 0x11) << "B's RTS is A's CTS";
    for (char c : std::string("ping")) a.write8(THR, std::uint8_t(c));
    for (char c : std::string("PONG!")) b.write8(THR, std::uint8_t(c));
    // Five character times are enough for both texts only if they travel at the same time; one
    // after the other they would need nine.
    q.advanceTo(q.now() + 5 * LineFormat::of(38400).frameTime());
    EXPECT_EQ(text(drain(b)), "ping");
    EXPECT_EQ(text(drain(a)), "PONG!");
}

// A numbered stream over a null modem, each side served by an "interrupt routine" after a
// latency: a fast reader keeps every byte in order; a slow one loses bytes to overrun, and the
// UART says so, while what it kept is still in order.
struct StreamCase {
    const char* name;
    Nanos readerLatency;  // from B's interrupt to its routine
    int bytesPerRead;     // how many the routine takes (0 = all)
    bool expectLoss;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class NullModemStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(NullModemStream, NumberedBytesArriveInOrderOrAreReportedLost) {
    const StreamCase& c = GetParam();
    EventQueue q;
    Uart16550 a(q, "a"), b(q, "b");
    NullModemCable cable(a, b);
    program(a, 115200);
    program(b, 115200);
    b.write8(FCR, 0x87);  // trigger 8
    const int total = 2000;
    int next = 0;
    std::vector<std::uint8_t> got;
    int overruns = 0;
    a.write8(MCR, MCR_OUT2);
    b.write8(MCR, MCR_OUT2);
    // The writer acts on the rising edge and leaves the register work to an event 2 µs later.
    // Reading IIR consumes the transmitter-empty interrupt and drops the output, so the next
    // emptying gives a new edge. Once all numbers are out, nothing is written and the chain ends.
    a.setInterruptSink([&](bool on) {
        if (!on) return;
        q.after(2 * kMicrosecond, [&] {
            if ((a.read8(IIR) & 0x0F) != IIR_THRE) return;
            for (int i = 0; i < kFifoDepth && next < total; ++i)
                a.write8(THR, std::uint8_t(next++));
        });
    });
    b.setInterruptSink([&](bool on) {
        if (!on) return;
        q.after(c.readerLatency, [&] {
            int taken = 0;
            while ((b.peekLsr() & LSR_DATA_READY) &&
                   (c.bytesPerRead == 0 || taken < c.bytesPerRead)) {
                // Reading LSR clears the overrun bit, so `overruns` counts reads that saw it, not
                // bytes lost: several losses between two reads count once. The figure per byte is
                // the UART's own counter, used at the end.
                if (b.read8(LSR) & LSR_OVERRUN) ++overruns;
                got.push_back(b.read8(RBR));
                ++taken;
            }
            if (b.read8(LSR) & LSR_OVERRUN) ++overruns;
            // Re-raise the output if data is left, as the driver's IntrDone would re-run it.
            b.write8(IER, 0);
            // The sink ignores falling edges, so an output that just stayed high would not start
            // the routine again. At 115200 baud about 2.3 characters arrive during the slow
            // reader's 200 µs while it takes one, so the FIFO can stay at or above the trigger of
            // 8.
            b.write8(IER, IER_RX_DATA);
        });
    });
    // The reader is enabled first, since enabling the transmitter interrupt on an empty
    // transmitter raises it at once and sets the stream going.
    b.write8(IER, IER_RX_DATA);
    a.write8(IER, IER_THRE);
    // The stream itself takes 2000 character times; the other 100, about 8.7 ms, let a lagging
    // reader empty its FIFO, so that the sums below hold.
    q.advanceTo(q.now() + (total + 100) * LineFormat::of(115200).frameTime());
    EXPECT_EQ(a.counters().bytesSent, std::uint64_t(total));
    if (!c.expectLoss) {
        ASSERT_EQ(got.size(), std::size_t(total));
        for (int i = 0; i < total; ++i) ASSERT_EQ(got[i], std::uint8_t(i)) << "byte " << i;
        EXPECT_EQ(overruns, 0);
    } else {
        EXPECT_LT(got.size(), std::size_t(total));
        EXPECT_GT(overruns, 0);
        EXPECT_EQ(b.counters().overruns + got.size(), std::uint64_t(total))
            << "every byte is either read or counted lost";
        // What was kept is a subsequence of the stream: nothing reordered or corrupted.
        int pos = 0;
        // `pos` moves to the earliest place left in the stream for each byte kept. With 0, 1, 5
        // read, it passes over 2, 3 and 4, matches 5 and stands at 6. The earliest match leaves
        // the most stream for the rest, so a true subsequence is not refused although values
        // repeat after 256.
        for (std::uint8_t v : got) {
            while (pos < total && std::uint8_t(pos) != v) ++pos;
            ASSERT_LT(pos, total) << "a byte out of order or corrupted";
            ++pos;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, NullModemStream,
    ::testing::Values(StreamCase{"FastReader", 5 * kMicrosecond, 0, false},
                      StreamCase{"SlowOneBytePerInterrupt", 200 * kMicrosecond, 1, true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// --- Scripted peer ------------------------------------------------------------------------------

struct Scripted {
    EventQueue q;
    Uart16550 u{q, "u"};
    ScriptedPeer peer{q, u};
    void runTo(Nanos t) { q.advanceTo(t); }
};

TEST(ScriptedPeer, SendsAtTheGivenTimesOneCharacterTimeApart) {
    Scripted s;
    program(s.u, 9600);
    const LineFormat f = LineFormat::of(9600);
    const Nanos t = 7 * kMillisecond;
    s.peer.sendText("ab", t);
    // `offset` counts in half bits, so this is the middle of the stop bit, where the UART takes
    // the character. In 8N1 the stop bit has index 9, which makes 19 half bits, about 0.99 ms
    // after the start edge.
    const Nanos firstIn = t + f.offset(2 * f.stopBitIndex() + 1);
    s.runTo(firstIn - 1);
    EXPECT_EQ(s.u.peekLsr() & LSR_DATA_READY, 0);
    s.runTo(firstIn);
    EXPECT_EQ(s.u.rxFifoCount(), 1u);
    s.runTo(firstIn + f.frameTime() - 1);
    EXPECT_EQ(s.u.rxFifoCount(), 1u);
    s.runTo(firstIn + f.frameTime());
    EXPECT_EQ(text(drain(s.u)), "ab");
    EXPECT_TRUE(s.peer.sending()) << "the last stop bit is still on the line";
    s.runTo(t + 2 * f.frameTime());
    EXPECT_FALSE(s.peer.sending());
}

TEST(ScriptedPeer, RecordsWhatTheUartSendsWithTimesAndItsModemOutputs) {
    Scripted s;
    program(s.u, 19200, 0x1A);  // 7E1
    const LineFormat f = s.u.lineFormat();
    s.runTo(kMillisecond);
    s.u.write8(MCR, MCR_DTR);
    s.u.write8(THR, 'O');
    s.u.write8(THR, 'K');
    s.runTo(2 * kMillisecond);
    s.u.write8(MCR, MCR_DTR | MCR_RTS);
    s.runTo(10 * kMillisecond);
    ASSERT_EQ(s.peer.received().size(), 2u);
    EXPECT_EQ(s.peer.receivedText(), "OK");
    EXPECT_EQ(s.peer.received()[0].at, kMillisecond + f.offset(2 * f.stopBitIndex() + 1));
    EXPECT_EQ(s.peer.received()[1].at - s.peer.received()[0].at, f.frameTime());
    EXPECT_FALSE(s.peer.received()[0].parityError);
    const auto& changes = s.peer.outputChanges();
    // Two MCR writes give three entries: the first was there before either of them, so the checks
    // start at index 1.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[1].at, kMillisecond);
    EXPECT_TRUE(changes[1].lines.dtr);
    EXPECT_FALSE(changes[1].lines.rts);
    EXPECT_EQ(changes[2].at, 2 * kMillisecond);
    EXPECT_TRUE(changes[2].lines.rts);
}

TEST(ScriptedPeer, InjectedErrorsAndBreakReachTheUartWithTheirBytes) {
    Scripted s;
    program(s.u, 9600, 0x1B);  // 8E1
    // All five items are given the same time and go out one behind another in the order of the
    // calls. The three 11-bit characters take about 3.4 ms, the break 20 ms and the last character
    // 1.1 ms, well within the 60 ms run.
    const Nanos t = kMillisecond;
    s.peer.sendText("a", t);
    s.peer.sendWithParityError('b', t);
    s.peer.sendWithFramingError('c', t);
    s.peer.sendBreak(20 * kMillisecond, t);
    s.peer.sendText("d", t);
    s.runTo(60 * kMillisecond);
    std::vector<Got> got = drain(s.u);
    ASSERT_EQ(got.size(), 5u) << text(got);
    const std::uint8_t bytes[] = {'a', 'b', 'c', 0x00, 'd'};
    const std::uint8_t errors[] = {0x00, LSR_PARITY, LSR_FRAMING, LSR_BREAK, 0x00};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].byte, bytes[i]) << "byte " << i;
        EXPECT_EQ(got[i].lsr & LSR_ERROR_BITS, errors[i]) << "byte " << i;
    }
}

TEST(ScriptedPeer, UartBreakArrivesAsOneBreak) {
    Scripted s;
    program(s.u, 9600);
    // 0x43 is 8N1 with the break bit (0x40) set. The line stays at space for nearly 29 character
    // times, yet the peer must record one break, not one per character time.
    s.u.write8(LCR, 0x43);
    s.runTo(30 * kMillisecond);
    s.u.write8(LCR, 0x03);
    s.runTo(31 * kMillisecond);  // a bit of mark, so the next start bit can be seen
    s.u.write8(THR, 'z');
    s.runTo(40 * kMillisecond);
    ASSERT_EQ(s.peer.received().size(), 2u);
    EXPECT_TRUE(s.peer.received()[0].breakSeen);
    EXPECT_EQ(s.peer.received()[1].byte, 'z');
    EXPECT_FALSE(s.peer.received()[1].framingError);
}

TEST(ScriptedPeer, ModemLinesChangeAtTheirTimes) {
    Scripted s;
    // This read throws away the change bits left from plugging in the peer, so the next one shows
    // levels alone.
    s.u.read8(MSR);
    EXPECT_EQ(s.u.read8(MSR), 0xB0) << "a scripted device is ready: CTS, DSR, DCD";
    s.peer.setLine(ScriptedPeer::ModemLine::Cts, false, 5 * kMillisecond);
    s.peer.setLine(ScriptedPeer::ModemLine::Ri, true, 6 * kMillisecond);
    s.peer.setLine(ScriptedPeer::ModemLine::Ri, false, 7 * kMillisecond);
    s.runTo(5 * kMillisecond - 1);
    EXPECT_EQ(s.u.read8(MSR), 0xB0);
    s.runTo(5 * kMillisecond);
    EXPECT_EQ(s.u.read8(MSR), 0xA1);
    s.runTo(7 * kMillisecond);
    // 0xA0 is DCD and DSR, and 0x04 is the trailing edge of RI. Both RI changes fell between two
    // reads, and the rising one leaves no mark of its own.
    EXPECT_EQ(s.u.read8(MSR), 0xA4) << "RI on and off again: the trailing edge";
}

// A far end set differently from the UART: as on real hardware, a mis-set port reads garbage
// with errors; a small rate error or an extra stop bit is harmless.
struct Mismatch {
    const char* name;
    LineFormat peer;
    std::uint32_t uartBaud;
    std::uint8_t uartLcr;
    std::uint8_t errorExpected;  // an LSR error bit seen at least once; 0 = clean and intact
};

void PrintTo(const Mismatch& m, std::ostream* os) {
    *os << m.name;
}

class FormatMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(FormatMismatch, GivesTheErrorsRealHardwareGives) {
    const Mismatch& m = GetParam();
    Scripted s;
    program(s.u, m.uartBaud, m.uartLcr);
    s.peer.setFormat(m.peer);
    const std::string sent = "Serial!?";
    s.peer.sendText(sent, kMillisecond);
    std::vector<Got> got;
    // Draining each millisecond keeps the FIFO from overrunning: even at 19200 baud about two
    // characters arrive in that time. The text starts at 1 ms and takes about 8.3 ms at 9600 baud,
    // so 40 rounds reach well past its end.
    for (int i = 0; i < 40; ++i) {
        s.runTo(s.q.now() + kMillisecond);
        auto more = drain(s.u);
        got.insert(got.end(), more.begin(), more.end());
    }
    std::uint8_t seen = 0;
    for (const Got& g : got) seen |= g.lsr & LSR_ERROR_BITS;
    if (m.errorExpected == 0) {
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(text(got), sent);
    } else {
        EXPECT_NE(seen & m.errorExpected, 0) << "errors seen: 0x" << std::hex << int(seen);
    }
}

LineFormat fmt(std::uint32_t baud, int bits, Parity p, int stop = 1) {
    return LineFormat::of(baud, bits, p, stop);
}

// The receiver samples the stop bit 9.5 of its own bits after the start edge. For a peer 2% fast
// that is 9.69 of the peer's bits, for one 2% slow 9.31, both inside the stop bit, which runs from
// 9 to 10. With 7N1 read as 8N1, the next character's start bit falls where the stop bit is due.
// With 8N1 read as 8E1, the stop bit lands on the parity sample: 'S' (0x53) has four ones and
// needs 0 there, but finds 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMismatch,
    ::testing::Values(
        Mismatch{"Same", fmt(9600, 8, Parity::None), 9600, 0x03, 0},
        Mismatch{"PeerTwoPercentFast", fmt(9792, 8, Parity::None), 9600, 0x03, 0},
        Mismatch{"PeerTwoPercentSlow", fmt(9408, 8, Parity::None), 9600, 0x03, 0},
        Mismatch{"PeerFivePercentFast", fmt(10080, 8, Parity::None), 9600, 0x03, LSR_FRAMING},
        Mismatch{"PeerHalfRate", fmt(9600, 8, Parity::None), 19200, 0x03, LSR_FRAMING},
        Mismatch{"PeerDoubleRate", fmt(19200, 8, Parity::None), 9600, 0x03, LSR_FRAMING},
        Mismatch{"Peer7E1Uart8N1", fmt(9600, 7, Parity::Even), 9600, 0x03, LSR_FRAMING},
        Mismatch{"Peer8N1Uart8E1", fmt(9600, 8, Parity::None), 9600, 0x1B, LSR_PARITY},
        Mismatch{"Peer8O1Uart8E1", fmt(9600, 8, Parity::Odd), 9600, 0x1B, LSR_PARITY},
        Mismatch{"Peer7N1Uart8N1", fmt(9600, 7, Parity::None), 9600, 0x03, LSR_FRAMING},
        Mismatch{"PeerTwoStopBitsUartOne", fmt(9600, 8, Parity::None, 2), 9600, 0x03, 0},
        Mismatch{"PeerOneStopBitUartTwo", fmt(9600, 8, Parity::None, 1), 9600, 0x07, 0}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

// --- Host pseudo-terminal
// -------------------------------------------------------------------------

TEST(PtyPeer, BytesCrossBetweenTheHostTerminalAndTheUart) {
    Device& dev = Device::create();
    addUart(dev, "P", 0x3F8, 4);
    PtyPeer& pty = attachPtyPeer(dev, "P");
    if (pty.path().empty()) GTEST_SKIP() << "no pseudo-terminal available";
    Uart16550& u = findUart(dev, "P");
    program(u, 115200);
    int host = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::write(host, "hello", 5), 5);
    // Input from the host arrives through Kernel::post; the paced clock bounds the wait.
    dev.kernel().setRealTimePacing(true);
    dev.kernel().setExpectOutsideInput(true);
    RunResult r = dev.kernel().runUntil([&] { return u.rxFifoCount() == 5; }, 5 * kSecond);
    EXPECT_NE(r.end, RunEnd::LimitReached);
    EXPECT_EQ(text(drain(u)), "hello");
    // The newline lets the host read the text even from a terminal that hands over input by whole
    // lines. Three characters at 115200 baud take about 0.26 ms of the 2 ms run below.
    for (char c : std::string("ok\n")) u.write8(THR, std::uint8_t(c));
    dev.kernel().runFor(2 * kMillisecond);
    dev.kernel().setExpectOutsideInput(false);
    dev.kernel().setRealTimePacing(false);
    char buffer[8] = {};
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_EQ(::read(host, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "ok\n");
    EXPECT_EQ(pty.bytesFromHost(), 5u);
    EXPECT_EQ(pty.bytesToHost(), 3u);
    ::close(host);
}

}  // namespace
}  // namespace zan::sim
