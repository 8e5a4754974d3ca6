// Transmit and receive behaviour as a peer on the line sees it: how a write goes out, holds and
// their restart, RTS toggling, serialised writers, immediate characters, the receive handshakes
// at their exact byte counts, the special characters, a full ring, and line and modem events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

using sim::ScriptedPeer;
// Exercises COM1: with a scripted peer on the far end of UART A and judges behaviour from both
// sides: what the calls return, and what the peer recorded with its times. A test opens the port,
// queues peer traffic ahead of time, lets simulated time run, and then drains the port or compares
// the peer's text. Port calls run on simulated threads, so a call that blocks needs its release
// (an XON, a raised CTS, a second thread) arranged before it starts. The fixture keeps estimates
// of when queued peer characters end, and settling relies on them. The handshake suite runs the
// same fixture once for DTR and once for RTS, while the loopback suite boots its own board so that
// written bytes come back.
constexpr std::uint32_t kUartA = 0xD000;

class SerialFlowTest : public SerialSystemTest {
  protected:
    void SetUp() override {
        // The board has to be booted first, because the peer is looked up on the running system.
        boot(pciSerialBoard(json{{"type", "scripted"}}));
        peer_ = &peer<ScriptedPeer>("A");
    }
    // Opens COM1: and applies `change` to its line settings.
    std::uint32_t openWith(const std::function<void(pub::DCB&)>& change = nullptr) {
        std::uint32_t h = 0;
        run([&] {
            h = openPort("COM1:", kReadWrite);
            // A failed assertion leaves just the lambda, so the caller then gets the handle as it
            // stands, 0 if the open failed.
            ASSERT_NE(h, 0u);
            if (change) {
                // Starts from the settings in force, so a test changes the fields it names and
                // keeps the defaults in the others.
                pub::DCB dcb = getDcb(h);
                change(dcb);
                ASSERT_TRUE(setDcb(h, dcb));
            }
        });
        return h;
    }
    // Asked of the UART each time, so it follows a settings change. At the default 9600 baud with
    // 8 data bits, no parity and one stop bit, a frame is 10 bits, about 1.04 ms.
    sim::Nanos frame() { return uart("A").lineFormat().frameTime(); }
    // Lets the peer's queued characters arrive, plus a little.
    void settle() {
        // The floor of 10 ms covers tests that queued nothing through send, and it keeps the
        // subtraction below from going negative.
        sim::Nanos until = now() + 10 * sim::kMillisecond;
        for (const auto& c : peerQueueEnd_) until = std::max(until, c);
        // The division rounds down, so one millisecond is added to pass the target. Twenty bytes
        // at 9600 baud are reckoned as 21 frames, 21.9 ms, which gives 21 + 1 = 22 ms.
        run([&] { SleepMs(static_cast<DWORD>((until - now()) / sim::kMillisecond) + 1); });
    }
    void send(std::vector<std::uint8_t> bytes, sim::Nanos at) {
        // Characters queued while earlier ones are still going out start after them, so the
        // estimate begins at the later of the two times. Two single bytes sent at time t are
        // reckoned to end at t + 2 and t + 4 frames, one spare frame for each send.
        sim::Nanos start = std::max(at, peerQueueEnd_.empty() ? 0 : peerQueueEnd_.back());
        peerQueueEnd_.push_back(start + bytes.size() * frame() + frame());
        // The size has been used above by now, since the move may leave the vector empty.
        peer_->send(std::move(bytes), at);
    }
    std::vector<std::uint8_t> readNow(std::uint32_t h, DWORD n) {
        std::vector<std::uint8_t> got(n);
        DWORD r = 0;
        run([&] {
            // The largest interval with both read totals at 0 makes a read return at once with
            // whatever is queued. The port keeps these timeouts afterwards, with the write
            // timeouts at 0 as well.
            ASSERT_TRUE(setTimeouts(h, {pub::kMAXDWORD, 0, 0, 0, 0}));
            r = dm().read(h, got.data(), n);
        });
        // A refused read returns a marker value, not a count, so it becomes an empty result.
        got.resize(r == kRefused ? 0 : r);
        return got;
    }
    bool dtr() { return uart("A").modemOutputs().dtr; }
    bool rts() { return uart("A").modemOutputs().rts; }
    std::string peerText() { return peer_->receivedText(); }

    ScriptedPeer* peer_ = nullptr;
    // Estimated end of each send, in rising order, so the last entry is the latest. Characters
    // sent with errors, breaks and modem line changes go straight to the peer and are not counted
    // here.
    std::vector<sim::Nanos> peerQueueEnd_;
};

// --- Transmit ------------------------------------------------------------------------------

TEST_F(SerialFlowTest, TwentyByteWriteGoesOutAsEightEightAndFourThenTransmitterEmpty) {
    std::uint32_t h = openWith();
    std::vector<std::uint8_t> data = counterStream(20);
    DWORD wrote = 0, events = 0;
    sim::Nanos writeStart = 0, wroteAt = 0, eventAt = 0;
    std::uint32_t watcher = 0;
    run([&] {
        // A second handle opened with no access can wait for events while the first handle is busy
        // writing.
        watcher = openPort("COM1:", 0);
        ASSERT_TRUE(setWaitMask(watcher, pub::kEV_TXEMPTY));
    });
    sim::ThreadId waiter = spawn("waiter", [&] {
        events = waitEvents(watcher);
        eventAt = now();
    });
    // Logging covers just the write, so port accesses made while opening and configuring stay out
    // of the count.
    device().bus().setLogging(true);
    run([&] {
        // Gives the waiter time to enter its wait before the first byte goes out.
        SleepMs(1);
        writeStart = now();
        wrote = dm().write(h, data.data(), 20);
        wroteAt = now();
    });
    device().bus().setLogging(false);
    finish(waiter);
    EXPECT_EQ(wrote, 20u);
    EXPECT_EQ(events, DWORD(pub::kEV_TXEMPTY));
    // Raised once the last burst was handed to the UART: after 15 bytes had left its FIFO.
    EXPECT_GT(eventAt, writeStart + 14 * frame());
    EXPECT_LT(eventAt, wroteAt + sim::kMillisecond);
    // Data bytes written to THR between two readings of IIR by the interrupt handler.
    std::vector<int> bursts;
    // A read of offset 2 closes the running count, and a write to offset 0 adds to it. Eight
    // writes, a read, eight writes, a read and four writes give 8, 8, 4. Reads with nothing
    // counted add no zero entry.
    int current = 0;
    for (const auto& a : device().bus().log()) {
        if (a.address == kUartA + 2 && !a.write) {
            if (current) bursts.push_back(current);
            current = 0;
        }
        if (a.address == kUartA && a.write) ++current;
    }
    // The last burst may have no later read to close it, so it is added here.
    if (current) bursts.push_back(current);
    EXPECT_EQ(bursts, (std::vector<int>{8, 8, 4}));
    settle();
    EXPECT_EQ(peerText(), std::string(data.begin(), data.end()));
}

TEST_F(SerialFlowTest, HeldWriteEndsAtItsTimeoutWithNothingSentAndNoError) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.Flags |= pub::DCB_fOutX; });
    // Starts at 1 so that the 0 expected below must have come from the write itself.
    DWORD wrote = 1, error = 0;
    sim::Nanos took = 0;
    run([&] {
        // Puts the transmitter on hold as if an XOFF had arrived, without involving the peer.
        ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_SET_XOFF, nullptr, 0));
        // The last two values are the write timeout per byte and its constant part: 100 bytes * 1
        // ms + 10 ms = 110 ms.
        ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 1, 10}));
        std::vector<std::uint8_t> data(100, 'x');
        // A marker in the last error shows that a write that times out leaves the error value
        // alone.
        SetError(1234);
        sim::Nanos t = now();
        wrote = dm().write(h, data.data(), 100);
        took = now() - t;
        error = lastError();
    });
    EXPECT_EQ(wrote, 0u);
    EXPECT_EQ(took / sim::kMillisecond, 110u);
    EXPECT_EQ(error, 1234u);
    // Time passes after the write gave up, so a byte left behind and sent late would show at the
    // peer.
    settle();
    EXPECT_TRUE(peer_->received().empty());
}

TEST_F(SerialFlowTest, TransmissionHeldByXoffGoesOnWhenXonArrives) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.Flags |= pub::DCB_fOutX; });
    // The XOFF is sent and settled before the write begins, so the hold is in force from the first
    // byte.
    send({0x13}, now());
    settle();
    std::vector<std::uint8_t> data = counterStream(50);
    DWORD wrote = 0;
    sim::Nanos xonAt = now() + 200 * sim::kMillisecond;
    // Queued before the write, because the write blocks its thread until this XON arrives 200 ms
    // later.
    send({0x11}, xonAt);
    run([&] { wrote = dm().write(h, data.data(), 50); });
    EXPECT_EQ(wrote, 50u);
    settle();
    // Stops the test on a mismatch, so front() below is not called on an empty record.
    ASSERT_EQ(peerText(), std::string(data.begin(), data.end()));
    EXPECT_GT(peer_->received().front().at, xonAt);
}

TEST_F(SerialFlowTest, TransmissionHeldByCtsGoesOnWhenCtsComesBack) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.Flags |= pub::DCB_fOutxCtsFlow; });
    peer_->setLine(ScriptedPeer::ModemLine::Cts, false, now());
    settle();
    std::vector<std::uint8_t> data = counterStream(200);
    sim::Nanos ctsAt = now() + 300 * sim::kMillisecond;
    // Scheduled ahead of the write, which cannot go on until CTS returns.
    peer_->setLine(ScriptedPeer::ModemLine::Cts, true, ctsAt);
    DWORD wrote = 0;
    CommStatus held;
    run([&] {
        // Looks at the port from a second thread 100 ms in, well before CTS returns at 300 ms,
        // while the write below is still held.
        sim::ThreadId probe = kernel().spawn("probe", [&] {
            SleepMs(100);
            held = commStatus(h);
        });
        wrote = dm().write(h, data.data(), 200);
        while (!kernel().finished(probe)) SleepMs(1);
    });
    EXPECT_EQ(wrote, 200u);
    EXPECT_EQ(held.stat.Flags & pub::COMSTAT_fCtsHold, DWORD(pub::COMSTAT_fCtsHold));
    // The whole write counts as queued, which shows that no byte had been handed to the UART
    // during the hold.
    EXPECT_EQ(held.stat.cbOutQue, 200u);
    settle();
    ASSERT_EQ(peerText(), std::string(data.begin(), data.end()));
    EXPECT_GT(peer_->received().front().at, ctsAt);
}

TEST_F(SerialFlowTest, RtsToggleRaisesRtsForEachWriteAndDropsItAfter) {
    std::uint32_t h =
        openWith([](pub::DCB& d) { pub::setRtsControl(&d, pub::kRTS_CONTROL_TOGGLE); });
    // Holds start and end times in pairs: write i starts at index 2 * i and ends at 2 * i + 1.
    std::vector<sim::Nanos> writes;
    run([&] {
        std::vector<std::uint8_t> data(10, 'r');
        for (int i = 0; i < 2; ++i) {
            // The pause leaves a gap between the writes in which RTS can be seen low.
            SleepMs(50);
            writes.push_back(now());
            EXPECT_EQ(dm().write(h, data.data(), 10), 10u);
            writes.push_back(now());
        }
    });
    // RTS as the peer saw it: high in the middle of each write, low after each.
    auto rtsAt = [&](sim::Nanos t) {
        // Replays the recorded changes in order and keeps the level of the last one at or before
        // t. Before the first change the level counts as low.
        bool level = false;
        for (const auto& c : peer_->outputChanges()) {
            if (c.at <= t) level = c.lines.rts;
        }
        return level;
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rtsAt((writes[2 * i] + writes[2 * i + 1]) / 2));
        EXPECT_FALSE(rtsAt(writes[2 * i + 1] + sim::kMillisecond));
    }
    // Each write's bytes left while RTS was high, the last ones possibly after it dropped.
    EXPECT_TRUE(rtsAt(peer_->received()[10].at - frame() / 2));
    EXPECT_FALSE(rts());
}

TEST_F(SerialFlowTest, TwoWritersOnOnePortAreServedOneAfterTheOther) {
    std::uint32_t h = openWith();
    std::vector<std::uint8_t> a(100, 'A'), b(100, 'B');
    sim::Nanos aEnd = 0, bStart = 0, bEnd = 0;
    sim::ThreadId first = spawn("first", [&] {
        EXPECT_EQ(dm().write(h, a.data(), 100), 100u);
        aEnd = now();
    });
    sim::ThreadId second = spawn("second", [&] {
        // The first write takes about 104 ms at 9600 baud, so a start 5 ms later falls well inside
        // it.
        SleepMs(5);
        bStart = now();
        EXPECT_EQ(dm().write(h, b.data(), 100), 100u);
        bEnd = now();
    });
    finish(first);
    finish(second);
    settle();
    EXPECT_EQ(peerText(), std::string(100, 'A') + std::string(100, 'B'));
    EXPECT_LT(bStart, aEnd);  // it asked while the first was in progress...
    // ...and its first byte went to the UART only after the first write had returned.
    const auto& rx = peer_->received();
    // Index 100 is the first 'B', after the hundred 'A's. Taking one frame off its arrival time
    // gives the moment it started on the line.
    EXPECT_GE(rx[100].at - frame(), aEnd);
    EXPECT_GT(bEnd, aEnd);
}

TEST_F(SerialFlowTest, ImmediateCharacterOvertakesTheRestOfALongWrite) {
    std::uint32_t h = openWith();
    std::vector<std::uint8_t> data(200);
    // The data holds just the letters a to z, so '!' can be found without doubt among the received
    // bytes.
    for (int i = 0; i < 200; ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
    sim::Nanos askedAt = 0;
    sim::ThreadId writer =
        spawn("writer", [&] { EXPECT_EQ(dm().write(h, data.data(), 200), 200u); });
    run([&] {
        // The whole write lasts about 208 ms, so at 50 ms most of it is still waiting.
        SleepMs(50);
        askedAt = now();
        BYTE ch = '!';
        EXPECT_TRUE(control(h, pub::IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1));
    });
    finish(writer);
    settle();
    const auto& rx = peer_->received();
    ASSERT_EQ(rx.size(), 201u);
    auto bang = std::find_if(rx.begin(), rx.end(), [](const auto& r) { return r.byte == '!'; });
    ASSERT_NE(bang, rx.end());
    // Out within what the UART's FIFO already held when it was asked for.
    EXPECT_LT(bang->at - askedAt, 18 * frame());
    std::vector<std::uint8_t> rest;
    for (const auto& r : rx) {
        // Compares addresses and not values, so exactly the one element found is left out. What
        // remains must equal the data in order, which proves that the overtaking character
        // displaced and dropped nothing.
        if (&r != &*bang) rest.push_back(r.byte);
    }
    EXPECT_EQ(rest, data);
}

// --- Receive handshakes at their byte counts -----------------------------------------------

// The two receive handshakes behave alike, each on its own line.
struct HandshakeLine {
    const char* what;
    bool dtr;  // the DTR handshake, else the RTS one
};

// googletest finds this by argument-dependent lookup and prints the line's name in place of the
// raw bytes of the struct.
void PrintTo(const HandshakeLine& h, std::ostream* os) {
    *os << h.what;
}

class SerialFlowHandshakeTest : public SerialFlowTest,
                                public ::testing::WithParamInterface<HandshakeLine> {
  protected:
    bool line() { return GetParam().dtr ? dtr() : rts(); }
    // The line that is not under test. It keeps its default control and has to stay high whatever
    // the receive queue holds.
    bool otherLine() { return GetParam().dtr ? rts() : dtr(); }
};

TEST_P(SerialFlowHandshakeTest, DropsWithThe1538thByteHeldAndRisesWhenFewerThan1024Remain) {
    const bool onDtr = GetParam().dtr;
    std::uint32_t h = openWith([onDtr](pub::DCB& d) {
        if (onDtr) {
            pub::setDtrControl(&d, pub::kDTR_CONTROL_HANDSHAKE);
        } else {
            pub::setRtsControl(&d, pub::kRTS_CONTROL_HANDSHAKE);
        }
    });
    // One byte short of the limit: with 1537 held the line stays up, and the next byte makes 1538
    // and drops it.
    send(std::vector<std::uint8_t>(1537, 'd'), now());
    settle();
    EXPECT_TRUE(line());
    send({'d'}, now());
    settle();
    EXPECT_FALSE(line());
    // 1538 - 514 leaves exactly 1024, which is not yet fewer than 1024, so the line stays down.
    // Reading one more leaves 1023 and raises it. The gap between the two limits keeps the line
    // from flapping on single bytes.
    EXPECT_EQ(readNow(h, 514).size(), 514u);  // 1024 left
    EXPECT_FALSE(line());
    EXPECT_EQ(readNow(h, 1).size(), 1u);
    EXPECT_TRUE(line());
    EXPECT_TRUE(otherLine());
}

// Cases are named after their line. googletest needs these names to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, SerialFlowHandshakeTest,
                         ::testing::Values(HandshakeLine{"Dtr", true}, HandshakeLine{"Rts", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SerialFlowTest, XoffGoesOutWhenTheByteFinds1920HeldAndXonWhenARead1LeavesFewer) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.Flags |= pub::DCB_fInX; });
    send(std::vector<std::uint8_t>(1920, 'x'), now());
    settle();
    // The count is compared before the arriving byte is stored: the 1920th byte finds 1919 held,
    // so nothing is sent yet. The next one finds 1920 and triggers the XOFF.
    EXPECT_TRUE(peer_->received().empty());
    send({'x'}, now());
    settle();
    ASSERT_EQ(peerText(), "\x13");
    // 1921 were held, so one read leaves 1920, still not below the limit, and no XON goes out. The
    // next read leaves 1919 and releases the peer.
    EXPECT_EQ(readNow(h, 1).size(), 1u);  // 1920 held
    settle();
    EXPECT_EQ(peerText(), "\x13");
    EXPECT_EQ(readNow(h, 1).size(), 1u);  // 1919 held
    settle();
    EXPECT_EQ(peerText(), "\x13\x11");
}

// --- Special characters ---------------------------------------------------------------------

TEST_F(SerialFlowTest, NullsAreDroppedOnlyWithFNull) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.Flags |= pub::DCB_fNull; });
    send({'a', 0, 'b', 0, 0, 'c'}, now());
    settle();
    std::vector<std::uint8_t> got = readNow(h, 10);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    run([&] {
        // The flag is cleared on the open port, so the same handle shows both behaviours and the
        // change has to apply to bytes that arrive later.
        pub::DCB dcb = getDcb(h);
        dcb.Flags &= ~DWORD(pub::DCB_fNull);
        ASSERT_TRUE(setDcb(h, dcb));
    });
    send({'a', 0, 'b'}, now());
    settle();
    got = readNow(h, 10);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{'a', 0, 'b'}));
}

TEST_F(SerialFlowTest, EventCharacterEndsAWaitForIt) {
    std::uint32_t h = openWith([](pub::DCB& d) { d.EvtChar = '#'; });
    DWORD events = 0;
    sim::Nanos woke = 0;
    // The five letters start at 20 ms and take five frames, so '#' follows directly behind them
    // and is complete about one frame after this time.
    sim::Nanos hashAt = now() + 20 * sim::kMillisecond + 5 * frame();
    send({'a', 'b', 'c', 'd', 'e'}, now() + 20 * sim::kMillisecond);
    send({'#'}, hashAt);
    run([&] {
        ASSERT_TRUE(setWaitMask(h, pub::kEV_RXFLAG));
        events = waitEvents(h);
        woke = now();
    });
    EXPECT_EQ(events, DWORD(pub::kEV_RXFLAG));
    // The wake must fall between half a frame and two frames after '#' starts. A wait ended by one
    // of the letters would be too early, since 'e' is complete just as '#' begins.
    EXPECT_GT(woke, hashAt + frame() / 2);
    EXPECT_LT(woke, hashAt + 2 * frame());
}

TEST_F(SerialFlowTest, ParityErrorShowsAsTheErrorCharacterAndAsAnError) {
    std::uint32_t h = openWith([](pub::DCB& d) {
        d.Parity = pub::kEVENPARITY;
        d.Flags |= pub::DCB_fParity | pub::DCB_fErrorChar;
        d.ErrorChar = '?';
    });
    DWORD events = 0;
    sim::ThreadId waiter = spawn("waiter", [&] {
        ASSERT_TRUE(setWaitMask(h, pub::kEV_ERR));
        events = waitEvents(h);
    });
    // Lets the waiter set its mask and begin waiting before the bad byte can arrive.
    run([&] { SleepMs(5); });
    send({'a'}, now());
    // This byte is missing from the estimate settle uses, but the five characters take about 5.7
    // ms at 11 bits each, within its minimum of 10 ms.
    peer_->sendWithParityError('b', now());
    send({'c', 'd', 'e'}, now());
    settle();
    finish(waiter);
    EXPECT_EQ(events, DWORD(pub::kEV_ERR));
    // The error character takes the bad byte's place; 'c' was still on the line when the
    // UART's FIFO was cleared, so it is kept.
    std::vector<std::uint8_t> got = readNow(h, 10);
    EXPECT_EQ(std::string(got.begin(), got.end()), "a?cde");
    CommStatus s;
    run([&] { s = commStatus(h); });
    EXPECT_EQ(s.errors, DWORD(pub::kCE_RXPARITY));
}

TEST_F(SerialFlowTest, ErrorCharacterReplacesTheBadByteAndNeverACleanOne) {
    std::uint32_t h = openWith([](pub::DCB& d) {
        d.Parity = pub::kEVENPARITY;
        d.Flags |= pub::DCB_fParity | pub::DCB_fErrorChar;
        d.ErrorChar = 0x2A;
    });
    // The bytes are 50 ms apart, so each is handled long after the one before. A parity mark that
    // outlived its byte would turn 0x42 or 0x43 into 0x2A.
    sim::Nanos start = now();
    peer_->sendWithParityError(0x41, start);
    send({0x42}, start + 50 * sim::kMillisecond);
    send({0x43}, start + 100 * sim::kMillisecond);
    settle();
    EXPECT_EQ(readNow(h, 10), (std::vector<std::uint8_t>{0x2A, 0x42, 0x43}));
    CommStatus s;
    run([&] { s = commStatus(h); });
    EXPECT_EQ(s.errors, DWORD(pub::kCE_RXPARITY));
}

TEST_F(SerialFlowTest, ParityErrorHandledEarlierNeverMarksALaterByteAcrossASettingsChange) {
    std::uint32_t h = openWith([](pub::DCB& d) {
        d.Parity = pub::kEVENPARITY;
        // The error character has a value but its flag is off, so the bad byte is dropped and not
        // replaced. The later change adds just the flag.
        d.Flags |= pub::DCB_fParity;
        d.ErrorChar = 0x2A;
    });
    peer_->sendWithParityError(0x41, now());
    settle();
    EXPECT_TRUE(readNow(h, 10).empty()) << "without the error character the bad byte is dropped";
    run([&] {
        pub::DCB dcb = getDcb(h);
        dcb.Flags |= pub::DCB_fErrorChar;
        ASSERT_TRUE(setDcb(h, dcb));
        // A long idle stretch after the change gives a leftover parity mark every chance to be
        // applied before clean bytes arrive.
        SleepMs(1000);
    });
    send({0x42, 0x43, 0x44}, now());
    settle();
    EXPECT_EQ(readNow(h, 10), (std::vector<std::uint8_t>{0x42, 0x43, 0x44}));
    CommStatus s;
    run([&] { s = commStatus(h); });
    EXPECT_EQ(s.errors, DWORD(pub::kCE_RXPARITY)) << "the dropped byte stays reported";
}

// --- Settings changed while writing -----------------------------------------------------------

struct SettingsChangeRow {
    const char* what;
    std::function<void(pub::DCB&)> change;
    // Expected result of applying the settings. The loopback test compares against it; the
    // transmit test takes success for granted in both its rows.
    bool accepted;
};

TEST_F(SerialFlowTest, SettingsChangedDuringAWriteLoseNoByteTheWriteCounts) {
    // The same settings leave the UART as it is; two stop bits reprogram it, which clears its
    // transmit FIFO, so what the write handed to it goes out first.
    const SettingsChangeRow rows[] = {
        {"the same settings", [](pub::DCB&) {}, true},
        {"two stop bits", [](pub::DCB& d) { d.StopBits = pub::kTWOSTOPBITS; }, true},
    };
    const std::vector<std::uint8_t> data = counterStream(40);
    for (const SettingsChangeRow& row : rows) {
        SCOPED_TRACE(row.what);
        // The peer keeps its record across rows, so it is emptied before the next round of data.
        peer_->clearReceived();
        std::uint32_t h = openWith();
        DWORD wrote = 0;
        sim::ThreadId writer = spawn("writer", [&] { wrote = dm().write(h, data.data(), 40); });
        run([&] {
            // Forty bytes take about 42 ms at 9600 baud, so at 5 ms the UART still holds bytes and
            // the driver has more to hand over.
            SleepMs(5);
            pub::DCB dcb = getDcb(h);
            row.change(dcb);
            ASSERT_TRUE(setDcb(h, dcb));
        });
        finish(writer);
        settle();
        EXPECT_EQ(wrote, 40u);
        std::vector<std::uint8_t> got;
        for (const auto& r : peer_->received()) {
            // A character cut short by reprogramming would reach the peer with one of these
            // errors, even if the byte count came out right.
            EXPECT_FALSE(r.parityError || r.framingError);
            got.push_back(r.byte);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(uart("A").counters().lostWrites, 0u);
        // Closing lets the next row open the port afresh with the default settings.
        run([&] { EXPECT_TRUE(dm().close(h)); });
    }
}

TEST_F(SerialFlowTest, NewRateTakesEffectOnlyAfterTheBytesSentAtTheOldOne) {
    std::uint32_t h = openWith();
    const std::vector<std::uint8_t> data = counterStream(24);
    DWORD wrote = 0;
    sim::ThreadId writer = spawn("writer", [&] { wrote = dm().write(h, data.data(), 24); });
    run([&] {
        // At 2 ms fewer than two whole characters have left, so the rest of the first burst still
        // has to go out at 9600 before the rate doubles.
        SleepMs(2);
        pub::DCB dcb = getDcb(h);
        dcb.BaudRate = 19200;
        ASSERT_TRUE(setDcb(h, dcb));
    });
    finish(writer);
    // The peer follows the UART's format as each character starts, so a character cut by the
    // reprogramming would arrive broken.
    run([&] { SleepMs(100); });
    EXPECT_EQ(wrote, 24u);
    std::vector<std::uint8_t> got;
    for (const auto& r : peer_->received()) {
        EXPECT_FALSE(r.parityError || r.framingError);
        got.push_back(r.byte);
    }
    EXPECT_EQ(got, data);
}

// --- Settings changed while receiving ---------------------------------------------------------

// A port with a loopback plug: what a write sends comes back to the same UART.
class SerialLoopbackTest : public SerialSystemTest {
  protected:
    // No peer is fetched here: the plug returns the port's own output, so a write produces steady
    // receive traffic.
    void SetUp() override { boot(pciSerialBoard(json{{"type", "loopback"}})); }
};

// A settings change 100 ms into a 200-byte write at 9600 baud, with bytes arriving all the
// while: none of them is lost, and none is reported lost.
TEST_F(SerialLoopbackTest, ASettingsChangeLosesNoByteReceivedBeforeOrAfterIt) {
    const SettingsChangeRow rows[] = {
        {"the same settings", [](pub::DCB&) {}, true},
        {"RTS/CTS on",
         [](pub::DCB& d) {
             d.Flags |= pub::DCB_fOutxCtsFlow;
             pub::setRtsControl(&d, pub::kRTS_CONTROL_HANDSHAKE);
         },
         true},
        {"XON/XOFF on", [](pub::DCB& d) { d.Flags |= pub::DCB_fOutX | pub::DCB_fInX; }, true},
        {"a new rate", [](pub::DCB& d) { d.BaudRate = 19200; }, true},
        {"two stop bits", [](pub::DCB& d) { d.StopBits = pub::kTWOSTOPBITS; }, true},
        {"refused settings", [](pub::DCB& d) { d.ByteSize = 9; }, false},
    };
    // 200 bytes stay far below the 1538 and 1920 limits, so turning a handshake on does not itself
    // stop the flow.
    const std::vector<std::uint8_t> data = counterStream(200);
    for (const SettingsChangeRow& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint32_t h = 0;
        run([&] {
            h = openPort("COM1:", kReadWrite);
            ASSERT_NE(h, 0u);
            // Zeros turn the total timeouts off, so the write may take as long as it needs and has
            // to return the full count.
            ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0}));
        });
        DWORD wrote = 0;
        sim::ThreadId writer = spawn("writer", [&] { wrote = dm().write(h, data.data(), 200); });
        run([&] {
            // About 96 of the 200 characters have passed by now, which leaves traffic on both
            // sides of the change.
            SleepMs(100);
            pub::DCB dcb = getDcb(h);
            row.change(dcb);
            // The refused row also goes on to the byte checks, since a rejected change must
            // disturb the traffic as little as an accepted one.
            EXPECT_EQ(setDcb(h, dcb), row.accepted);
        });
        finish(writer);
        // Room for far more than was sent, so duplicated bytes would show up in the size as well.
        std::vector<std::uint8_t> got(4096);
        CommStatus status;
        run([&] {
            // The write returns while its last bytes are still in the UART. 50 ms lets them go
            // round the plug and into the ring.
            SleepMs(50);
            status = commStatus(h);
            ASSERT_TRUE(setTimeouts(h, {pub::kMAXDWORD, 0, 0, 0, 0}));
            got.resize(dm().read(h, got.data(), 4096));
            EXPECT_TRUE(dm().close(h));
        });
        EXPECT_EQ(wrote, 200u);
        EXPECT_EQ(status.errors, 0u);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// --- Full ring ------------------------------------------------------------------------------

TEST_F(SerialFlowTest, FullRingLosesNothingTheUartStillHoldsAndTheInterruptDoesNotSpin) {
    std::uint32_t h = openWith();
    // 2047 fill the ring and 16 more wait in the UART's FIFO; a 2064th would overrun it.
    std::vector<std::uint8_t> data = counterStream(2063);
    sim::Nanos start = now();
    send(data, start);
    settle();
    // Half a second with the ring full and bytes waiting: a handler entered again and again for
    // data it cannot store would run up the count checked below.
    run([&] { SleepMs(500); });
    EXPECT_EQ(uart("A").rxFifoCount(), 16u);
    auto figures = device().interrupts().figures(9);
    // About one interrupt per byte, none while the ring was full.
    EXPECT_LT(figures.isrRuns, 2100u);
    std::vector<std::uint8_t> got;
    // The first read can take the 2047 bytes in the ring, and the pause lets the 16 in the FIFO
    // follow into the freed space for a later read. The limit of ten rounds ends the loop if bytes
    // are missing.
    for (int i = 0; i < 10 && got.size() < data.size(); ++i) {
        std::vector<std::uint8_t> part = readNow(h, 4096);
        got.insert(got.end(), part.begin(), part.end());
        run([&] { SleepMs(10); });
    }
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(uart("A").counters().overruns, 0u);
}

TEST_F(SerialFlowTest, FullRingWithNobodyReadingKeepsTheRingAndLosesTheFifoToTheOverrunClear) {
    std::uint32_t h = openWith();
    // 2047 fill the ring, 16 wait in the FIFO, the 2064th overruns it; 5 more come after.
    std::vector<std::uint8_t> data = counterStream(2069);
    send(data, now());
    settle();
    EXPECT_EQ(uart("A").counters().overruns, 1u);
    EXPECT_EQ(uart("A").rxFifoCount(), 5u) << "the FIFO was cleared, then took the last five";
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> part = readNow(h, 4096);
        got.insert(got.end(), part.begin(), part.end());
        run([&] { SleepMs(10); });
    }
    // Of 2069 bytes the ring keeps the first 2047 and the last 5 arrive after the clear. The 17
    // between them, 16 from the FIFO and the one that overran it, are gone, which leaves 2052.
    std::vector<std::uint8_t> expected(data.begin(), data.begin() + 2047);
    expected.insert(expected.end(), data.end() - 5, data.end());
    EXPECT_TRUE(got == expected) << got.size();
    CommStatus s;
    run([&] { s = commStatus(h); });
    EXPECT_EQ(s.errors, DWORD(pub::kCE_OVERRUN));
}

// The ring is full and 10 more bytes wait in the UART's FIFO when the settings change. A new rate
// reprograms the UART, whose FIFO clear those bytes cannot escape: they are reported as an
// overrun. Settings that leave the line as it is leave the FIFO alone, and the bytes are read.
TEST_F(SerialFlowTest, BytesAFullRingCannotTakeAtASettingsChangeAreKeptOrReportedAsAnOverrun) {
    struct Row {
        const char* what;
        DWORD baud;
        DWORD errors;
        // How many of the 2057 bytes can be read in the end: 2047 from the ring alone, or those
        // plus the 10 in the FIFO.
        std::size_t kept;
    };
    const std::vector<std::uint8_t> data = counterStream(2057);
    const Row rows[] = {
        {"a new rate", 19200, pub::kCE_OVERRUN, 2047},
        {"the same line", 9600, 0, 2057},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint32_t h = openWith();
        send(data, now());
        settle();
        // Ten waiting bytes fit in the 16-byte FIFO, so no overrun has happened yet and an error
        // seen later comes from the settings change.
        ASSERT_EQ(uart("A").rxFifoCount(), 10u);
        DWORD events = 0;
        run([&] {
            // The mask is set before the change, so that the error raised by it is kept for the
            // wait further down.
            ASSERT_TRUE(setWaitMask(h, pub::kEV_ERR));
            pub::DCB dcb = getDcb(h);
            dcb.BaudRate = row.baud;
            ASSERT_TRUE(setDcb(h, dcb));
            // Returns to 9600 through a second change. In the row with the same line, both changes
            // set what is already in force.
            pub::DCB back = getDcb(h);
            back.BaudRate = 9600;
            ASSERT_TRUE(setDcb(h, back));
        });
        std::vector<std::uint8_t> got;
        for (int i = 0; i < 4; ++i) {
            std::vector<std::uint8_t> part = readNow(h, 4096);
            got.insert(got.end(), part.begin(), part.end());
            run([&] { SleepMs(10); });
        }
        CommStatus s;
        run([&] {
            s = commStatus(h);
            // The wait is entered just when an error was reported. Without one no event would come
            // to end it.
            if (s.errors) events = waitEvents(h);  // EV_ERR is pending by now
            EXPECT_TRUE(dm().close(h));
        });
        EXPECT_EQ(s.errors, row.errors);
        if (row.errors) {
            EXPECT_EQ(events & pub::kEV_ERR, DWORD(pub::kEV_ERR));
        }
        ASSERT_EQ(got.size(), row.kept);
        // The sizes match by now, so this checks that the kept bytes are the first ones sent and
        // that any loss was at the end.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        peerQueueEnd_.clear();
    }
}

// --- Line and modem events -----------------------------------------------------------------

TEST_F(SerialFlowTest, LineErrorsAndModemChangesBecomeEventsAndErrorFlags) {
    std::uint32_t h = openWith();
    const DWORD mask =
        pub::kEV_ERR | pub::kEV_BREAK | pub::kEV_CTS | pub::kEV_DSR | pub::kEV_RLSD | pub::kEV_RING;
    struct Step {
        const char* what;
        std::function<void(sim::Nanos)> act;
        // The one event bit the step must raise, or 0 if the wait must go on undisturbed.
        DWORD events;
    };
    using Line = ScriptedPeer::ModemLine;
    // The order matters: the modem lines stay as a step leaves them, so after the last step the
    // peer has every line off. RI gives its event when it drops, not when it rises.
    const Step steps[] = {
        {"framing error", [&](sim::Nanos t) { peer_->sendWithFramingError('f', t); }, pub::kEV_ERR},
        {"break", [&](sim::Nanos t) { peer_->sendBreak(5 * frame(), t); }, pub::kEV_BREAK},
        {"CTS off", [&](sim::Nanos t) { peer_->setLine(Line::Cts, false, t); }, pub::kEV_CTS},
        {"DSR off", [&](sim::Nanos t) { peer_->setLine(Line::Dsr, false, t); }, pub::kEV_DSR},
        {"DCD off", [&](sim::Nanos t) { peer_->setLine(Line::Dcd, false, t); }, pub::kEV_RLSD},
        {"RI on", [&](sim::Nanos t) { peer_->setLine(Line::Ri, true, t); }, 0},
        {"RI off", [&](sim::Nanos t) { peer_->setLine(Line::Ri, false, t); }, pub::kEV_RING},
    };
    run([&] { ASSERT_TRUE(setWaitMask(h, mask)); });
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        DWORD events = 0;
        sim::ThreadId waiter = spawn("waiter", [&] { events = waitEvents(h); });
        // The change comes 1 ms later, which lets the new waiter enter its wait first.
        step.act(now() + sim::kMillisecond);
        run([&] { SleepMs(20); });
        if (step.events) {
            finish(waiter, sim::kSecond);
            EXPECT_EQ(events & mask, step.events);
        } else {
            // 20 ms after RI rose the wait must still be pending. It is then ended by setting the
            // mask again, so that no waiter is left over for the next step.
            EXPECT_FALSE(kernel().finished(waiter));
            run([&] { ASSERT_TRUE(setWaitMask(h, mask)); });  // ends the wait with no events
            finish(waiter);
        }
    }
    CommStatus s;
    DWORD modem = 0;
    run([&] {
        s = commStatus(h);
        EXPECT_TRUE(
            control(h, pub::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof modem));
    });
    // Looks at the framing bit alone, because the break step may have left flags of its own.
    EXPECT_EQ(s.errors & pub::kCE_FRAME, DWORD(pub::kCE_FRAME));
    EXPECT_EQ(modem, 0u);  // every line of the peer is off now
}

}  // namespace
}  // namespace zan::test
