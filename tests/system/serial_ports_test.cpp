// Serial ports as applications open, use and close them through the device manager: four ports
// of an ISA bridge card on one interrupt, the access rule, what the first open resets and what
// carries over, the last close during a read, the port's removal, and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

// There is no common SetUp because the tests need different hardware: one boots the four-port ISA
// bridge, the others a PCI card. Each test must call boot() before anything else. A loopback peer
// suits tests that read back what they wrote, and a scripted peer those that decide when bytes
// arrive.
class SerialPortsTest : public SerialSystemTest {};

// Configuration of a peer that returns whatever the port sends, so one port can check its own
// stream.
const json kLoopback = {{"type", "loopback"}};

TEST_F(SerialPortsTest, FourIsaPortsOnOneInterruptEachCarryTheirOwnStream) {
    boot(isaBridgeBoard({kLoopback, kLoopback, kLoopback, kLoopback}));
    // The ports took positions 0..3 in registration order: COM1: is the UART at 0x3F8.
    const char* names[] = {"COM1:", "COM2:", "COM3:", "COM4:"};
    const char* uarts[] = {"A", "B", "C", "D"};
    std::vector<std::uint8_t> sent[4], got[4];
    DWORD wrote[4] = {}, read[4] = {};
    std::vector<sim::ThreadId> threads;
    for (int i = 0; i < 4; ++i) {
        // The seeds 0x00, 0x40, 0x80 and 0xC0 give each port a different stream, so a byte
        // delivered to the wrong port breaks the comparison.
        sent[i] = counterStream(1500, static_cast<std::uint8_t>(0x40 * i));
        got[i].assign(1500, 0);
        // i is captured by value because the threads run on after the loop has moved past it. The
        // arrays are captured by reference and are read only after every thread has finished.
        threads.push_back(spawn(std::string("app") + char('0' + i), [&, i] {
            std::uint32_t h = openPort(names[i], kReadWrite);
            ASSERT_NE(h, 0u);
            pub::DCB dcb = getDcb(h);
            dcb.BaudRate = 57600;
            ASSERT_TRUE(setDcb(h, dcb));
            // Without a time limit the read returns only with all 1500 bytes, about 260 ms of line
            // time at 57600 baud.
            ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0}));
            // The write has its own thread so that this one can read the echo while it comes in.
            // The port is closed only after the writer has finished, since closing the last handle
            // ends calls still in progress.
            sim::ThreadId w = kernel().spawn(std::string("w") + char('0' + i), [&, h, i] {
                wrote[i] = dm().write(h, sent[i].data(), 1500);
            });
            read[i] = dm().read(h, got[i].data(), 1500);
            while (!kernel().finished(w)) SleepMs(10);
            EXPECT_TRUE(dm().close(h));
        }));
    }
    for (sim::ThreadId t : threads) finish(t);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(wrote[i], 1500u);
        EXPECT_EQ(read[i], 1500u);
        EXPECT_TRUE(got[i] == sent[i]);
        EXPECT_EQ(uart(uarts[i]).lineFormat().describe(), "57600 8N1");
        // Counted at the UART, so a byte lost before it reached the driver can be told from one
        // lost later.
        EXPECT_EQ(uart(uarts[i]).counters().bytesReceived, 1500u);
    }
}

TEST_F(SerialPortsTest, OneHandleWithReadOrWriteAccessAndAnyNumberWithout) {
    boot(pciSerialBoard(kLoopback));
    run([&] {
        std::uint32_t owner = openPort("COM1:", kReadWrite);
        ASSERT_NE(owner, 0u);
        // Handles without access do not count towards the limit of one, so they can be opened
        // while the owner holds read/write access.
        std::uint32_t watchers[3];
        for (auto& w : watchers) {
            w = openPort("COM1:", 0);
            EXPECT_NE(w, 0u);
        }
        SetError(0);
        EXPECT_EQ(openPort("COM1:", kRead), 0u);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_ACCESS));
        EXPECT_EQ(openPort("COM1:", kWrite), 0u);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_ACCESS));
        EXPECT_TRUE(dm().close(owner));
        // Closing the owner is enough to free the access, although the three watchers are still
        // open.
        std::uint32_t writer = openPort("COM1:", kWrite);
        EXPECT_NE(writer, 0u);
        EXPECT_TRUE(dm().close(writer));
        for (auto w : watchers) EXPECT_TRUE(dm().close(w));
    });
}

TEST_F(SerialPortsTest, TwoOpensAtOnceCannotBothTakeReadWriteAccess) {
    boot(pciSerialBoard(kLoopback));
    std::uint32_t handles[2] = {};
    sim::ThreadId a = spawn("a", [&] { handles[0] = openPort("COM1:", kReadWrite); });
    sim::ThreadId b = spawn("b", [&] { handles[1] = openPort("COM1:", kReadWrite); });
    finish(a);
    finish(b);
    // Exactly one open may win. Which of the two does is left open, because it depends on how the
    // threads are scheduled.
    EXPECT_EQ((handles[0] != 0) + (handles[1] != 0), 1);
}

TEST_F(SerialPortsTest, FirstOpenResetsLineSettingsButTimeoutsCarryOver) {
    boot(pciSerialBoard(kLoopback));
    // Five different values, so a field that was lost or swapped with another would show in the
    // comparison.
    pub::COMMTIMEOUTS kept = {7, 8, 9, 10, 11};
    pub::COMMTIMEOUTS after;
    pub::DCB before, dcb;
    run([&] {
        std::uint32_t h = openPort("COM1:", kReadWrite);
        before = getDcb(h);
        pub::DCB changed = before;
        changed.BaudRate = 38400;
        changed.ByteSize = 7;
        changed.Parity = pub::kEVENPARITY;
        changed.StopBits = pub::kTWOSTOPBITS;
        changed.Flags |= pub::DCB_fOutX | pub::DCB_fInX;
        pub::setDtrControl(&changed, pub::kDTR_CONTROL_DISABLE);
        pub::setRtsControl(&changed, pub::kRTS_CONTROL_DISABLE);
        ASSERT_TRUE(setDcb(h, changed));
        ASSERT_TRUE(setTimeouts(h, kept));
        // This was the only handle, so the open that follows counts as a first open again and must
        // reset the line settings.
        EXPECT_TRUE(dm().close(h));
        h = openPort("COM1:", kReadWrite);
        dcb = getDcb(h);
        EXPECT_TRUE(control(h, pub::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &after, sizeof after));
        // XON/XOFF recognition is off again: an XOFF request changes nothing.
        EXPECT_TRUE(control(h, pub::IOCTL_SERIAL_SET_XOFF, nullptr, 0));
        CommStatus s = commStatus(h);
        EXPECT_EQ(s.stat.Flags & (pub::COMSTAT_fXoffHold | pub::COMSTAT_fXoffSent), 0u);
        EXPECT_EQ(uart("A").lineFormat().describe(), "9600 8N1");
        EXPECT_TRUE(uart("A").modemOutputs().dtr);
        EXPECT_TRUE(uart("A").modemOutputs().rts);
        EXPECT_TRUE(dm().close(h));
    });
    // The whole structure is compared, so fields that the test never changed must also match the
    // first open.
    EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0);
    EXPECT_EQ(std::memcmp(&after, &kept, sizeof kept), 0);
    // The last close dropped the lines.
    EXPECT_FALSE(uart("A").modemOutputs().dtr);
    EXPECT_FALSE(uart("A").modemOutputs().rts);
}

TEST_F(SerialPortsTest, LastCloseEndsABlockedReadAtOnceWithLastErrorSix) {
    boot(pciSerialBoard(json{{"type", "scripted"}}));
    auto& peer = this->peer<sim::ScriptedPeer>("A");
    std::uint32_t h = 0;
    run([&] {
        h = openPort("COM1:", kReadWrite);
        // The read can end only with 100 bytes or with the close, and just three bytes will
        // arrive.
        ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0}));
    });
    peer.sendText("abc", now() + 10 * sim::kMillisecond);
    DWORD result = 0, error = 0, closed = 0;
    sim::Nanos readEnded = 0, closeStarted = 0, closeEnded = 0;
    sim::ThreadId reader = spawn("reader", [&] {
        std::vector<std::uint8_t> buffer(100);
        result = dm().read(h, buffer.data(), 100);
        error = lastError();
        readEnded = now();
    });
    sim::ThreadId closer = spawn("closer", [&] {
        // By 500 ms the three bytes are long in and the reader is blocked.
        SleepMs(500);
        closeStarted = now();
        closed = dm().close(h);
        closeEnded = now();
    });
    finish(closer);
    finish(reader);
    EXPECT_EQ(result, 3u);
    // The read hands over its 3 bytes and still reports the invalid handle, so a caller cannot
    // take the error code alone as a sign that nothing was received.
    EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(closed, 1u);
    // The reader must be released as the close begins, not when it completes: the close itself
    // takes 100 ms, as the next check shows. The division there drops fractions, so anything from
    // 100 to just under 101 ms passes.
    EXPECT_LT(readEnded - closeStarted, sim::kMillisecond);
    EXPECT_EQ((closeEnded - closeStarted) / sim::kMillisecond, 100u);
}

TEST_F(SerialPortsTest, RemovedPortIsNotReachedByItsHandlesOrItsInterrupt) {
    boot(pciSerialBoard(json{{"type", "scripted"}}));
    auto& peer = this->peer<sim::ScriptedPeer>("A");
    // Looked up while the port is still registered, because deactivate() below takes the port's
    // own handle and not one from openPort().
    auto port = dm().find("COM1:");
    ASSERT_TRUE(port.has_value());
    std::uint32_t h = 0;
    DWORD readResult = 0, readError = 0;
    run([&] { h = openPort("COM1:", kReadWrite); });
    sim::ThreadId reader = spawn("reader", [&] {
        std::vector<std::uint8_t> buffer(10);
        ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0}));
        readResult = dm().read(h, buffer.data(), 10);
        readError = lastError();
    });
    run([&] {
        // Gives the reader time to set its timeouts and block, so the removal meets a read in
        // progress.
        SleepMs(50);
        // After a power-up notification the last close leaves the UART's registers alone, so
        // the UART goes on interrupting after the port is gone.
        dm().powerUp();
        EXPECT_TRUE(dm().deactivate(port->handle));
    });
    finish(reader);
    EXPECT_EQ(readResult, 0u);
    EXPECT_EQ(readError, DWORD(ERROR_INVALID_HANDLE));
    // The interrupt enables are still set, which shows that the UART can really interrupt after
    // the removal. Without this the byte sent next would test nothing.
    EXPECT_EQ(uart("A").ier(), 0x0F);
    // A byte now raises the card's interrupt, and the dispatch must find no port to call.
    peer.sendText("z", now());
    run([&] {
        SleepMs(100);
        std::uint8_t b[4];
        SetError(0);
        // h still holds the old number, but reads, writes and control requests on it must all be
        // refused as an invalid handle, and the port's name can no longer be opened.
        EXPECT_EQ(dm().read(h, b, 4), kRefused);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_HANDLE));
        SetError(0);
        EXPECT_EQ(dm().write(h, b, 4), kRefused);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_HANDLE));
        SetError(0);
        EXPECT_FALSE(control(h, pub::IOCTL_SERIAL_SET_DTR, nullptr, 0));
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(openPort("COM1:", kReadWrite), 0u);
    });
}

TEST_F(SerialPortsTest, HandlesComingAndGoingWhileEventsArePostedAreNeverReachedFreed) {
    boot(pciSerialBoard(json{{"type", "scripted"}}));
    auto& peer = this->peer<sim::ScriptedPeer>("A");
    std::uint32_t owner = 0;
    run([&] {
        owner = openPort("COM1:", kReadWrite);
        pub::DCB dcb = getDcb(owner);
        dcb.BaudRate = 115200;
        ASSERT_TRUE(setDcb(owner, dcb));
    });
    // Every received byte posts EV_RXCHAR to the watchers that come and go meanwhile.
    peer.send(counterStream(1500), now() + sim::kMillisecond);
    int woken = 0;
    sim::ThreadId churn = spawn("churn", [&] {
        for (int i = 0; i < 200; ++i) {
            std::uint32_t w = openPort("COM1:", 0);
            ASSERT_NE(w, 0u);
            ASSERT_TRUE(setWaitMask(w, pub::kEV_RXCHAR));
            // Odd passes wait for a byte and even passes close at once, so handles go away both
            // just after an event and with none awaited. Of the 200 passes 100 wait, which is the
            // count checked below.
            if (i % 2) woken += waitEvents(w) == DWORD(pub::kEV_RXCHAR);
            EXPECT_TRUE(dm().close(w));
        }
    });
    finish(churn);
    EXPECT_EQ(woken, 100);
    // Larger than the 1500 bytes sent, so duplicated bytes would show up as well as missing ones.
    std::vector<std::uint8_t> got(4000);
    DWORD n = 0;
    run([&] {
        SleepMs(400);
        // An interval of MAXDWORD with the other read timeouts at zero makes the read return at
        // once with what is held. The 400 ms before it let the stream end first.
        ASSERT_TRUE(setTimeouts(owner, {pub::kMAXDWORD, 0, 0, 0, 0}));
        n = dm().read(owner, got.data(), 4000);
    });
    got.resize(n);
    EXPECT_TRUE(got == counterStream(1500)) << n;
}

TEST_F(SerialPortsTest, RefusedLineSettingsKeepThePortWorkingOnThePreviousOnes) {
    boot(pciSerialBoard(kLoopback));
    run([&] {
        std::uint32_t h = openPort("COM1:", kReadWrite);
        pub::DCB good = getDcb(h);
        good.BaudRate = 19200;
        ASSERT_TRUE(setDcb(h, good));
        // Each change spoils one field of a good DCB, so every field must be refused by itself.
        // Parity 5 and StopBits 3 lie just past the last defined values, 4 and 2.
        for (auto change : std::vector<std::function<void(pub::DCB&)>>{
                 [](pub::DCB& d) { d.ByteSize = 9; }, [](pub::DCB& d) { d.Parity = 5; },
                 [](pub::DCB& d) { d.StopBits = 3; }, [](pub::DCB& d) { d.BaudRate = 256000; }}) {
            pub::DCB bad = good;
            change(bad);
            SetError(0);
            EXPECT_FALSE(setDcb(h, bad));
            EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_PARAMETER));
            // This name hides the clock function now() until the end of the loop body.
            pub::DCB now = getDcb(h);
            EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0);
        }
        // The loopback returns "hello" to the same port, which proves that sending and receiving
        // both still work after four refusals.
        std::uint8_t out[5] = {'h', 'e', 'l', 'l', 'o'}, in[5] = {};
        EXPECT_EQ(dm().write(h, out, 5), 5u);
        EXPECT_EQ(dm().read(h, in, 5), 5u);
        EXPECT_EQ(std::memcmp(in, out, 5), 0);
        EXPECT_EQ(uart("A").lineFormat().describe(), "19200 8N1");
        EXPECT_TRUE(dm().close(h));
    });
}

// --- Bad input ----------------------------------------------------------------------------

TEST_F(SerialPortsTest, CallsWithoutTheAccessTheyNeedAreRefusedWithTwelve) {
    boot(pciSerialBoard(json{{"type", "scripted"}}));
    auto& peer = this->peer<sim::ScriptedPeer>("A");
    run([&] {
        // The owner may only read, so the write refused on it fails for its missing access and not
        // because another handle holds the port.
        std::uint32_t owner = openPort("COM1:", kRead);
        std::uint32_t none = openPort("COM1:", 0);
        ASSERT_NE(owner, 0u);
        ASSERT_NE(none, 0u);
        peer.sendText("xy", now());
        SleepMs(50);
        std::uint8_t b[8] = {};
        // The calls are deferred in lambdas so that the last error can be cleared right before
        // each one.
        struct Call {
            const char* what;
            std::function<DWORD()> call;
        } calls[] = {
            {"write on read-only", [&] { return dm().write(owner, b, 4); }},
            {"write without access", [&] { return dm().write(none, b, 4); }},
            {"read without access", [&] { return dm().read(none, b, 4); }},
        };
        for (auto& c : calls) {
            SCOPED_TRACE(c.what);
            SetError(0);
            EXPECT_EQ(c.call(), kRefused);
            EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_ACCESS));
        }
        // Nothing received was lost to the refused calls.
        pub::COMMTIMEOUTS quick = {pub::kMAXDWORD, 0, 0, 0, 0};
        ASSERT_TRUE(setTimeouts(owner, quick));
        // Eight bytes are asked for and the two sent earlier come back, although a read without
        // access was tried in between.
        EXPECT_EQ(dm().read(owner, b, 8), 2u);
        EXPECT_EQ(std::string(b, b + 2), "xy");
        EXPECT_TRUE(dm().close(none));
        EXPECT_TRUE(dm().close(owner));
    });
}

TEST_F(SerialPortsTest, ZeroLengthsNullBuffersAndInaccessibleBuffers) {
    boot(pciSerialBoard(json{{"type", "scripted"}}));
    auto& peer = this->peer<sim::ScriptedPeer>("A");
    DWORD events = 0;
    run([&] {
        std::uint32_t h = openPort("COM1:", kReadWrite);
        ASSERT_NE(h, 0u);
        // Reads return at once with what is there, so no call in this test can block on the four
        // bytes sent.
        ASSERT_TRUE(setTimeouts(h, {pub::kMAXDWORD, 0, 0, 0, 0}));
        peer.sendText("keep", now());
        SleepMs(50);
        std::uint8_t b[16] = {};
        SetError(0);
        // A zero length is a success even with a null buffer and leaves the last error at 0. A
        // null buffer is refused only when bytes are asked for.
        EXPECT_EQ(dm().read(h, b, 0), 0u);
        EXPECT_EQ(dm().read(h, nullptr, 0), 0u);
        EXPECT_EQ(lastError(), 0u);
        EXPECT_EQ(dm().read(h, nullptr, 4), kRefused);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_PARAMETER));

        // A write of nothing returns at once and still reports the transmitter empty.
        ASSERT_TRUE(setWaitMask(h, pub::kEV_TXEMPTY));
        sim::Nanos t = now();
        EXPECT_EQ(dm().write(h, b, 0), 0u);
        EXPECT_LT(now() - t, sim::kMillisecond);
        // The write has already returned, so the event must have been kept for this handle until
        // the wait asks for it.
        events = waitEvents(h);

        // A buffer the caller cannot reach: refused without an error code, nothing sent.
        device().callerBuffers().makeInaccessible(b, sizeof b);
        SetError(0);
        EXPECT_EQ(dm().write(h, b, 8), kRefused);
        EXPECT_EQ(lastError(), 0u);
        // Access has to be restored first, since the read below uses the same buffer.
        device().callerBuffers().makeAllAccessible();

        // All four bytes are still there, so neither the empty reads nor the refused one took any.
        EXPECT_EQ(dm().read(h, b, 16), 4u);
        EXPECT_EQ(std::string(b, b + 4), "keep");
        EXPECT_TRUE(dm().close(h));
        SetError(0);
        EXPECT_EQ(dm().read(h, b, 4), kRefused);
        EXPECT_EQ(lastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(dm().seek(h, 0, 0), kRefused);
    });
    EXPECT_EQ(events, DWORD(pub::kEV_TXEMPTY));
    // Neither the empty write nor the refused one may have put a byte on the line.
    EXPECT_TRUE(peer.received().empty());
}

}  // namespace
}  // namespace zan::test
