// Control requests that act on data in flight, through the device manager on a booted PCI
// serial card: purges during reads and writes, the XON a receive-clear purge sends, line
// settings applied over a nearly full ring, comm status during a write, refused settings, and
// what reaches the line from the break, immediate-character and modem-line requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

using sim::kMillisecond;
using sim::ScriptedPeer;

// Each test boots a card with a scripted peer on port A. Blocking reads and writes run on spawned
// threads, the test advances simulated time with runFor until they are part way through, and then
// issues the control request. The peer's record shows what really went out on the wire, which is
// compared with the counts that the calls returned.
class SerialIoctlFlowTest : public SerialSystemTest {
  protected:
    void SetUp() override { boot(pciSerialBoard({{"type", "scripted"}})); }
    ScriptedPeer& line() { return peer<ScriptedPeer>("A"); }

    // The read/write handle, at `baud` with the DCB changed by `adjust`.
    std::uint32_t open(DWORD baud = 9600, std::function<void(pub::DCB&)> adjust = {}) {
        std::uint32_t h = 0;
        run([&] {
            h = openPort("COM1:", kReadWrite);
            ASSERT_NE(h, 0u);
            // Starting from the port's current DCB keeps every field that neither baud nor adjust
            // names. adjust runs after the baud is set, so it has the last word.
            pub::DCB dcb = getDcb(h);
            dcb.BaudRate = baud;
            // The default adjust is an empty std::function, and calling that would throw.
            if (adjust) adjust(dcb);
            ASSERT_TRUE(setDcb(h, dcb));
        });
        return h;
    }
    bool purge(std::uint32_t h, DWORD flags) {
        return control(h, pub::IOCTL_SERIAL_PURGE, &flags, 4);
    }
    // Reads DTR and RTS at the UART model itself, so the tests check the pins and not what the
    // driver reports about them.
    sim::ModemOutputs lines() { return uart("A").modemOutputs(); }
};

TEST_F(SerialIoctlFlowTest, ReceiveAbortPurgeEndsAWaitingReadWithWhatItHas) {
    std::uint32_t h = open();
    // With no time limit on reads, only ten bytes or the purge can end the read below.
    run([&] { ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0})); });
    line().sendText("abc", now() + 10 * kMillisecond);
    std::vector<std::uint8_t> buffer(10, 0);
    DWORD got = 0;
    std::uint32_t error = 0;
    sim::Nanos ended = 0;
    sim::ThreadId reader = spawn("reader", [&] {
        kernel().setLastError(kUntouchedError);
        got = dm().read(h, buffer.data(), 10);
        error = lastError();
        ended = now();
    });
    // The three bytes start at 10 ms and are in by about 13 ms, so at 100 ms the read has long
    // been waiting with 3 of its 10 bytes.
    kernel().runFor(100 * kMillisecond);
    const sim::Nanos purgeAt = now();
    run([&] { ASSERT_TRUE(purge(h, pub::kPURGE_RXABORT)); });
    finish(reader, 1 * sim::kSecond);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
    // An aborted read counts as a short success, so the marker in the last error must survive.
    EXPECT_EQ(error, kUntouchedError);
    EXPECT_LT(ended, purgeAt + 1 * kMillisecond);
}

TEST_F(SerialIoctlFlowTest, TransmitAbortPurgeEndsARunningWriteAndOnlyWhatWasHandedOutIsSent) {
    std::uint32_t h = open();
    const std::vector<std::uint8_t> data = counterStream(200, 0x33);
    DWORD wrote = 0;
    // 200 bytes take about 208 ms at 9600 baud, so the purge at 50 ms lands well inside the write.
    sim::ThreadId writer = spawn("writer", [&] { wrote = dm().write(h, data.data(), 200); });
    kernel().runFor(50 * kMillisecond);  // about 48 bytes at 9600 baud
    run([&] { ASSERT_TRUE(purge(h, pub::kPURGE_TXABORT)); });
    finish(writer, 1 * sim::kSecond);
    ASSERT_GT(wrote, 0u);
    // The write returns what was handed to the UART, somewhat more than the 48 or so characters
    // already on the wire, but nowhere near 200.
    ASSERT_LT(wrote, 100u);
    kernel().runFor(100 * kMillisecond);  // the UART's FIFO drains
    const auto& rx = line().received();
    // Equality works in both directions: bytes already in the UART's FIFO must still go out, and
    // no byte beyond the returned count may follow.
    ASSERT_EQ(rx.size(), wrote);
    for (std::size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(rx[i].byte, data[i]) << i;
    CommStatus status;
    run([&] { status = commStatus(h); });
    EXPECT_EQ(status.stat.cbOutQue, 0u);
}

TEST_F(SerialIoctlFlowTest, EachPurgeEndsOnlyTheTransferItNames) {
    struct Case {
        DWORD flags;
        bool endsRead, endsWrite;
    };
    // The abort flags end a transfer in their own direction, and the clear flags end none. All
    // four cases share one handle, so each must leave the port idle and its receive ring empty for
    // the next.
    const Case cases[] = {{pub::kPURGE_RXABORT, true, false},
                          {pub::kPURGE_TXABORT, false, true},
                          {pub::kPURGE_RXCLEAR, false, false},
                          {pub::kPURGE_TXCLEAR, false, false}};
    std::uint32_t h = open();
    run([&] { ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0})); });
    const std::vector<std::uint8_t> data = counterStream(200, 0x77);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        line().clearReceived();
        line().sendText("abc", now() + 5 * kMillisecond);
        std::vector<std::uint8_t> buffer(10, 0);
        DWORD got = 0, wrote = 0;
        bool readDone = false, writeDone = false;
        sim::ThreadId reader = spawn("reader", [&] {
            got = dm().read(h, buffer.data(), 10);
            readDone = true;
        });
        sim::ThreadId writer = spawn("writer", [&] {
            wrote = dm().write(h, data.data(), 200);
            writeDone = true;
        });
        // At this point the read holds "abc" and waits for seven more bytes, and roughly 48 of the
        // write's 200 bytes are out, so both transfers are open when the purge comes.
        kernel().runFor(50 * kMillisecond);
        run([&] { ASSERT_TRUE(purge(h, c.flags)); });
        // A millisecond is enough for an ended transfer to return, yet far too short for the write
        // to complete by itself.
        kernel().runFor(1 * kMillisecond);
        EXPECT_EQ(readDone, c.endsRead);
        EXPECT_EQ(writeDone, c.endsWrite);
        // What was not ended completes as usual.
        line().sendText("defghij", now() + 1 * kMillisecond);
        finish(reader, 1 * sim::kSecond);
        finish(writer, 1 * sim::kSecond);
        // A read that goes on gets 3 + 7 = 10 bytes. That includes the receive-clear case: "abc"
        // was already with the waiting read, so the clear must not take it away.
        EXPECT_EQ(got, c.endsRead ? 3u : 10u);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got),
                  std::string("abcdefghij").substr(0, got));
        if (c.endsWrite) {
            EXPECT_LT(wrote, 100u);
        } else {
            EXPECT_EQ(wrote, 200u);
        }
        // This is longer than the 208 ms that a full write of 200 bytes needs on the wire, so the
        // peer's count is final when it is compared. It must also match after a transmit clear,
        // which loses no byte of the running write.
        kernel().runFor(250 * kMillisecond);
        EXPECT_EQ(line().received().size(), wrote);
        // Leave nothing for the next case.
        run([&] { ASSERT_TRUE(purge(h, pub::kPURGE_RXCLEAR)); });
    }
}

TEST_F(SerialIoctlFlowTest, CommStatusDuringALongWriteCountsTheWholeWrite) {
    std::uint32_t h = open();
    const std::vector<std::uint8_t> data = counterStream(100);
    DWORD wrote = 0;
    sim::ThreadId writer = spawn("writer", [&] { wrote = dm().write(h, data.data(), 100); });
    kernel().runFor(45 * kMillisecond);
    // Taken before the status request, because run() lets simulated time go on and more bytes
    // would be counted.
    const std::size_t sentSoFar = line().received().size();
    CommStatus during;
    run([&] { during = commStatus(h); });
    finish(writer, 1 * sim::kSecond);
    CommStatus after;
    run([&] { after = commStatus(h); });
    EXPECT_GT(sentSoFar, 30u);
    EXPECT_LT(sentSoFar, 60u);
    // About 43 characters are out after 45 ms, but the queue count still shows all 100: it covers
    // the whole write until that write ends, and then falls to 0.
    EXPECT_EQ(during.stat.cbOutQue, 100u);
    EXPECT_EQ(wrote, 100u);
    EXPECT_EQ(after.stat.cbOutQue, 0u);
}

TEST_F(SerialIoctlFlowTest, ReceiveClearPurgeAfterXoffSendsXonAtOnce) {
    std::uint32_t h = open(115200, [](pub::DCB& d) { d.Flags |= pub::DCB_fInX; });
    // 1925 bytes: the one that finds 1920 held (XoffLim 128 free) sends XOFF.
    line().send(std::vector<std::uint8_t>(1925, 0x41), now() + 1 * kMillisecond);
    // 1925 characters take about 167 ms at 115200 baud, so the burst has ended well before this
    // returns.
    kernel().runFor(400 * kMillisecond);
    // Five bytes, the 1921st to the 1925th, arrive with the limit reached, yet only one XOFF
    // (0x13) may be sent.
    ASSERT_EQ(line().received().size(), 1u);
    EXPECT_EQ(line().received()[0].byte, 0x13);
    CommStatus before;
    run([&] { before = commStatus(h); });
    EXPECT_EQ(before.stat.cbInQue, 1925u);
    // Both flags must be set after the XOFF, and the purge below must clear both as well as send
    // the XON (0x11).
    EXPECT_EQ(before.stat.Flags, DWORD(pub::COMSTAT_fXoffHold | pub::COMSTAT_fXoffSent));

    const sim::Nanos purgeAt = now();
    run([&] { ASSERT_TRUE(purge(h, pub::kPURGE_RXCLEAR)); });
    kernel().runFor(10 * kMillisecond);
    const auto& rx = line().received();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].byte, 0x11);
    // One character time at 115200 baud is 87 us; the XON does not wait for anything else.
    EXPECT_LT(rx[1].at, purgeAt + 200 * sim::kMicrosecond);
    CommStatus afterPurge;
    run([&] { afterPurge = commStatus(h); });
    EXPECT_EQ(afterPurge.stat.cbInQue, 0u);
    EXPECT_EQ(afterPurge.stat.Flags, 0u);
}

TEST_F(SerialIoctlFlowTest, LineSettingsOverANearlyFullRingRaiseDtrButKeepRtsLow) {
    // Both lines follow the fill level of the receive ring in this mode, so one burst can drop
    // them together.
    auto handshake = [](pub::DCB& d) {
        pub::setDtrControl(&d, pub::kDTR_CONTROL_HANDSHAKE);
        pub::setRtsControl(&d, pub::kRTS_CONTROL_HANDSHAKE);
    };
    std::uint32_t h = open(115200, handshake);
    ASSERT_TRUE(lines().dtr);
    ASSERT_TRUE(lines().rts);
    // The limit is three quarters of 2048, or 1536 bytes. The 1538th byte finds 1537 held and is
    // the first to exceed it, and 1600 leaves the ring clearly above it.
    line().send(std::vector<std::uint8_t>(1600, 0x42), now() + 1 * kMillisecond);
    kernel().runFor(300 * kMillisecond);
    // The 1538th byte found more than three quarters of the ring held.
    EXPECT_FALSE(lines().dtr);
    EXPECT_FALSE(lines().rts);

    pub::DCB dcb;
    // The DCB is written back unchanged, so whatever happens to the lines comes from applying
    // settings, not from a new setting.
    run([&] {
        dcb = getDcb(h);
        ASSERT_TRUE(setDcb(h, dcb));
    });
    EXPECT_TRUE(lines().dtr) << "a dropped DTR rises whatever the fill level";
    EXPECT_FALSE(lines().rts) << "RTS stays low while the ring is above three quarters";

    // The next byte drops DTR again.
    line().send({0x43}, now() + 1 * kMillisecond);
    kernel().runFor(10 * kMillisecond);
    EXPECT_FALSE(lines().dtr);
    CommStatus status;
    run([&] { status = commStatus(h); });
    // 1600 + 1 bytes: neither the settings nor the dropped lines cost a received byte.
    EXPECT_EQ(status.stat.cbInQue, 1601u);

    // A read that leaves fewer than 1024 bytes releases both.
    std::vector<std::uint8_t> buffer(700);
    // 1601 - 700 = 901 bytes stay behind, which is below the release level of 1024.
    run([&] { ASSERT_EQ(dm().read(h, buffer.data(), 700), 700u); });
    EXPECT_TRUE(lines().dtr);
    EXPECT_TRUE(lines().rts);
}

TEST_F(SerialIoctlFlowTest, RefusedLineSettingsLeaveThePortWorking) {
    std::uint32_t h = open(19200);
    std::uint32_t error = 0;
    bool refused = false;
    DWORD wrote = 0, got = 0;
    std::vector<std::uint8_t> buffer(2);
    run([&] {
        pub::DCB bad = getDcb(h);
        // Seven data bits would be acceptable alone; only the baud rate is refused. The request
        // must fail as a whole, so the line has to stay at 8 bits, which the "19200 8N1" check
        // below confirms.
        bad.ByteSize = 7;
        bad.BaudRate = 134;  // not in the baud table
        kernel().setLastError(0);
        refused = !setDcb(h, bad);
        error = lastError();
        // Reads and writes are each limited to 500 ms, so a port left dead by the refusal shows up
        // as a wrong count instead of a hang.
        ASSERT_TRUE(setTimeouts(h, {0, 0, 500, 0, 500}));
        wrote = dm().write(h, "ok", 2);
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(error, DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(wrote, 2u);
    kernel().runFor(10 * kMillisecond);
    EXPECT_EQ(line().receivedText(), "ok");
    for (const auto& r : line().received()) EXPECT_FALSE(r.parityError || r.framingError);
    EXPECT_EQ(line().format().describe(), "19200 8N1");

    line().sendText("hi", now() + 1 * kMillisecond);
    run([&] { got = dm().read(h, buffer.data(), 2); });
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hi");
}

TEST_F(SerialIoctlFlowTest, AWriteHeldByXoffResumesWhenTheHoldEnds) {
    enum class Ender { SetXon, XonXoffTurnedOff };
    for (Ender ender : {Ender::SetXon, Ender::XonXoffTurnedOff}) {
        SCOPED_TRACE(ender == Ender::SetXon ? "set XON" : "XON/XOFF turned off");
        // The XOFF request holds the transmitter only while fOutX is on, so the flag has to be set
        // before the request.
        std::uint32_t h = open(9600, [](pub::DCB& d) { d.Flags |= pub::DCB_fOutX; });
        run([&] {
            // The write may last 2000 ms at most. That is long enough to outlast the hold, and far
            // enough from the 30 ms limit below to tell a resumed write from one that timed out.
            ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 2000}));
            ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_SET_XOFF, nullptr, 0));
        });
        line().clearReceived();
        DWORD wrote = 0;
        sim::Nanos ended = 0;
        sim::ThreadId writer = spawn("writer", [&] {
            wrote = dm().write(h, "0123456789", 10);
            ended = now();
        });
        kernel().runFor(50 * kMillisecond);
        // Ten characters need only about 10.4 ms, so without the hold all of them would have
        // arrived in these 50 ms.
        EXPECT_TRUE(line().received().empty()) << "held";
        const sim::Nanos resumeAt = now();
        run([&] {
            if (ender == Ender::SetXon) {
                ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_SET_XON, nullptr, 0));
            } else {
                // Nobody sends an XON here: switching fOutX off must release the hold by itself.
                pub::DCB dcb = getDcb(h);
                dcb.Flags &= ~DWORD(pub::DCB_fOutX);
                ASSERT_TRUE(setDcb(h, dcb));
            }
        });
        finish(writer, 5 * sim::kSecond);
        EXPECT_EQ(wrote, 10u);
        // Handed to the UART within a few character times (1.04 ms each), not at the timeout.
        EXPECT_LT(ended, resumeAt + 30 * kMillisecond);
        kernel().runFor(20 * kMillisecond);
        EXPECT_EQ(line().receivedText(), "0123456789");
        // The next pass opens the port for read/write again, which only one handle at a time may
        // have.
        run([&] { EXPECT_TRUE(dm().close(h)); });
    }
}

TEST_F(SerialIoctlFlowTest, BreakAndImmediateCharacterReachTheLine) {
    std::uint32_t h = open();
    std::uint8_t ch = 'Z';
    run([&] { ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1)); });
    kernel().runFor(5 * kMillisecond);
    ASSERT_EQ(line().received().size(), 1u);
    EXPECT_EQ(line().received()[0].byte, 'Z');

    run([&] {
        ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0));
        // A break must last longer than one character, about 1.04 ms at 9600 baud, to be told from
        // a zero byte. The peer records the whole 10 ms as a single entry.
        SleepMs(10);
        ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0));
    });
    kernel().runFor(5 * kMillisecond);
    ASSERT_EQ(line().received().size(), 2u);
    EXPECT_TRUE(line().received()[1].breakSeen);
}

TEST_F(SerialIoctlFlowTest, ModemLineRequestsDriveThePinsAndPropertiesDescribeThePort) {
    std::uint32_t h = open();
    struct Case {
        DWORD code;
        bool dtr, rts;
    };
    // The order matters: each request starts from the state that the one before left. Both lines
    // are high after the open, so clearing DTR gives low/high, clearing RTS low/low, setting DTR
    // high/low and setting RTS high/high.
    for (const Case& c : {Case{pub::IOCTL_SERIAL_CLR_DTR, false, true},
                          Case{pub::IOCTL_SERIAL_CLR_RTS, false, false},
                          Case{pub::IOCTL_SERIAL_SET_DTR, true, false},
                          Case{pub::IOCTL_SERIAL_SET_RTS, true, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        run([&] { ASSERT_TRUE(control(h, c.code, nullptr, 0)); });
        EXPECT_EQ(lines().dtr, c.dtr);
        EXPECT_EQ(lines().rts, c.rts);
    }
    pub::COMMPROP props;
    std::uint32_t actual = 0;
    run([&] {
        ASSERT_TRUE(dm().ioControl(h, pub::IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &props,
                                   sizeof props, &actual));
    });
    EXPECT_EQ(actual, 64u);
    EXPECT_EQ(props.dwServiceMask, 1u);
    EXPECT_EQ(props.dwProvSubType, 1u);
    EXPECT_EQ(props.dwProvCapabilities, 0x1FFu);
    EXPECT_EQ(props.wSettableData, 0x000F);
}

}  // namespace
}  // namespace zan::test
