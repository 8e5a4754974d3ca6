// Waiting for comm events through the device manager on a booted PCI serial card: real bytes,
// line conditions and modem-line changes end a wait on mask, and so do a new wait mask, a
// close and the process-exit notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

using sim::kMillisecond;
using sim::ScriptedPeer;

// Record that a waiter thread fills in and the test reads once that thread has finished. The
// record is captured by reference, so it must outlive the thread. events starts as 0xFFFFFFFF, so
// a wait that ends with 0 events shows that the output was really written.
struct Waited {
    bool done = false;
    bool result = false;
    DWORD events = 0xFFFFFFFFu;
    std::uint32_t actual = 0;
    std::uint32_t error = 0;
    sim::Nanos at = 0;
};

// Every test starts from a freshly booted card whose port A faces a scripted peer. Received bytes,
// line conditions and modem-line changes are scheduled on that peer at absolute simulated times,
// while the wait under test blocks on a kernel thread of its own.
class SerialIoctlEventsTest : public SerialSystemTest {
  protected:
    void SetUp() override { boot(pciSerialBoard({{"type", "scripted"}})); }
    ScriptedPeer& line() { return peer<ScriptedPeer>("A"); }

    // The ASSERTs leave only the lambda, not the test: a failed open comes back as 0, while a
    // refused mask still returns the open handle.
    std::uint32_t openWith(std::uint32_t access, DWORD mask) {
        std::uint32_t h = 0;
        run([&] {
            h = openPort("COM1:", access);
            ASSERT_NE(h, 0u);
            ASSERT_TRUE(setWaitMask(h, mask));
        });
        return h;
    }
    // A wait on mask on a thread of its own (in `process`).
    sim::ThreadId startWait(std::uint32_t h, Waited& w, const std::string& process = "app.exe") {
        return kernel().spawn(
            "waiter",
            [this, h, &w] {
                // A marker is planted before the call, so w.error tells a wait that left the last
                // error alone from one that set it.
                kernel().setLastError(kUntouchedError);
                w.result = dm().ioControl(h, pub::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &w.events,
                                          4, &w.actual);
                w.error = lastError();
                w.at = now();
                w.done = true;
            },
            sim::kDefaultPriority, process);
    }
    // Runs action on a thread of its own `delay` from now.
    sim::ThreadId after(sim::Nanos delay, std::function<void()> action,
                        const std::string& process = "app.exe") {
        // The delay is cut to whole milliseconds: 10 ms sleeps 10, and anything under 1 ms sleeps
        // 0. The action moves into the thread, but what it captures by reference must live until
        // the caller has finished that thread.
        return kernel().spawn(
            "actor",
            [delay, action = std::move(action)] {
                SleepMs(DWORD(delay / kMillisecond));
                action();
            },
            sim::kDefaultPriority, process);
    }
};

TEST_F(SerialIoctlEventsTest, FirstReceivedByteEndsTheWaitWithRxChar) {
    std::uint32_t h = openWith(kReadWrite, pub::kEV_RXCHAR | pub::kEV_CTS);
    const sim::Nanos start = now();
    // Scheduling the bytes 20 ms ahead gives the waiter time to block first, so the wait is ended
    // by the byte's arrival and does not just pick up an event that was already pending.
    line().send({0x41, 0x42}, start + 20 * kMillisecond);
    Waited w;
    finish(startWait(h, w), 5 * sim::kSecond);
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.events, DWORD(pub::kEV_RXCHAR));
    // The output is one DWORD of events, hence 4 bytes.
    EXPECT_EQ(w.actual, 4u);
    // The first byte's stop bit is sampled 9.5 bit times (of 104 us at 9600 baud) after its
    // start; the wait ends with that byte's interrupt, before the second byte is in.
    const sim::Nanos stopBit = start + 20 * kMillisecond + 989 * sim::kMicrosecond;
    EXPECT_GE(w.at, stopBit);
    // A character of ten bits takes about 1.04 ms at 9600 baud, so the second byte's stop bit
    // falls outside this 1 ms window. A wait that ended only with the second byte would fail here.
    EXPECT_LT(w.at, stopBit + 1 * kMillisecond);
}

TEST_F(SerialIoctlEventsTest, EventCharacterRaisesRxFlagAndLineConditionsRaiseTheirEvents) {
    std::uint32_t h = openWith(kReadWrite, 0);
    // The parity error case needs parity checking, which takes both the parity kind and the
    // fParity flag. The settings stay in force for all four cases.
    run([&] {
        pub::DCB dcb = getDcb(h);
        dcb.Parity = pub::kEVENPARITY;
        dcb.Flags |= pub::DCB_fParity;
        ASSERT_TRUE(setDcb(h, dcb));
    });
    // mask is what the case waits for, events what the wait must return, and errors the exact
    // error bits that the comm status must show afterwards.
    struct Case {
        const char* name;
        std::function<void(sim::Nanos)> send;
        DWORD mask, events, errors;
    };
    // The 0x0D case sets no event character itself, so it relies on the one that the port has
    // after opening.
    const Case cases[] = {
        {"event character", [&](sim::Nanos at) { line().send({0x0D}, at); }, pub::kEV_RXFLAG,
         pub::kEV_RXFLAG, 0},
        {"break", [&](sim::Nanos at) { line().sendBreak(5 * kMillisecond, at); }, pub::kEV_BREAK,
         pub::kEV_BREAK, 0},
        {"parity error", [&](sim::Nanos at) { line().sendWithParityError(0x55, at); }, pub::kEV_ERR,
         pub::kEV_ERR, pub::kCE_RXPARITY},
        {"framing error", [&](sim::Nanos at) { line().sendWithFramingError(0x55, at); },
         pub::kEV_ERR, pub::kEV_ERR, pub::kCE_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mask names just the event under test, so another event raised by the same byte
        // cannot end the wait early. It is set before the condition is scheduled, 10 ms ahead.
        run([&] { ASSERT_TRUE(setWaitMask(h, c.mask)); });
        c.send(now() + 10 * kMillisecond);
        Waited w;
        finish(startWait(h, w), 5 * sim::kSecond);
        EXPECT_TRUE(w.result);
        EXPECT_EQ(w.events, c.events);
        CommStatus status;
        // Reading the status and purging keeps the cases apart. The framing case expects kCE_FRAME
        // alone, so the parity error of the case before must be gone by then, and so must the
        // received byte.
        run([&] {
            SleepMs(20);  // the rest of the condition has arrived
            status = commStatus(h);
            DWORD purge = pub::kPURGE_RXCLEAR;
            ASSERT_TRUE(control(h, pub::IOCTL_SERIAL_PURGE, &purge, 4));
        });
        EXPECT_EQ(status.errors, c.errors);
    }
}

TEST_F(SerialIoctlEventsTest, ModemLineChangeEndsAWaitOnAHandleWithoutAccess) {
    std::uint32_t owner = openWith(kReadWrite, 0);
    // The owner already holds read/write access, so the watcher asks for none. That must be enough
    // both for waiting on events and for reading the modem status below.
    std::uint32_t watcher = openWith(0, pub::kEV_CTS | pub::kEV_DSR);
    (void)owner;
    line().setLine(ScriptedPeer::ModemLine::Cts, false, now() + 30 * kMillisecond);
    const sim::Nanos start = now();
    Waited w;
    finish(startWait(watcher, w), 5 * sim::kSecond);
    EXPECT_TRUE(w.result);
    // The mask also holds EV_DSR, but only CTS moves, so the result must be EV_CTS alone.
    EXPECT_EQ(w.events, DWORD(pub::kEV_CTS));
    EXPECT_GE(w.at, start + 30 * kMillisecond);
    EXPECT_LT(w.at, start + 31 * kMillisecond);
    DWORD modem = 0;
    run([&] {
        ASSERT_TRUE(control(watcher, pub::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4));
    });
    // CTS has dropped out of the status, while the two lines that the test did not touch still
    // read as on.
    EXPECT_EQ(modem, DWORD(pub::kMS_DSR_ON | pub::kMS_RLSD_ON));
}

TEST_F(SerialIoctlEventsTest, EveryWayAWaitEndsWithoutEvents) {
    enum class Ender { NewMask, CloseWhileOthersOpen, CloseLast, ProcessExit };
    struct Case {
        const char* name;
        Ender ender;
        bool result;
        std::uint32_t error;
    };
    // Only the close of the last handle makes the wait fail with an error code. The other three
    // end it as a success with an empty event mask and leave the last error untouched.
    const Case cases[] = {
        {"a new mask on the same handle", Ender::NewMask, true, kUntouchedError},
        {"close while another handle stays", Ender::CloseWhileOthersOpen, true, kUntouchedError},
        {"close of the last handle", Ender::CloseLast, false, ERROR_INVALID_HANDLE},
        {"the owning process exits", Ender::ProcessExit, true, kUntouchedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The waiter opens the handle in a process of its own, so that only that handle goes
        // when the process exits.
        std::uint32_t h = 0, other = 0;
        Waited w;
        sim::ThreadId waiter = kernel().spawn(
            "waiter",
            [this, &h, &w] {
                h = openPort("COM1:", kReadWrite);
                ASSERT_NE(h, 0u);
                ASSERT_TRUE(setWaitMask(h, pub::kEV_RXCHAR));
                kernel().setLastError(kUntouchedError);
                w.result = dm().ioControl(h, pub::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &w.events,
                                          4, &w.actual);
                w.error = lastError();
                w.at = now();
                w.done = true;
            },
            sim::kDefaultPriority, "victim.exe");
        // These 50 ms let the waiter open the port, set h and block. The check that follows proves
        // that the wait was still pending before anything tried to end it.
        kernel().runFor(50 * kMillisecond);
        ASSERT_FALSE(w.done);
        // The second handle is opened only in the case that needs it, and without access, because
        // the waiter's handle already holds read/write access.
        if (c.ender == Ender::CloseWhileOthersOpen) other = openWith(0, 0);

        // The same 10 ms are passed to after() below, so endAt is the earliest moment at which the
        // action can run. A wait that ended before it ended for some other reason.
        const sim::Nanos endAt = now() + 10 * kMillisecond;
        sim::ThreadId actor = after(10 * kMillisecond, [&] {
            switch (c.ender) {
                case Ender::NewMask:
                    EXPECT_TRUE(setWaitMask(h, pub::kEV_DSR));
                    break;
                case Ender::CloseWhileOthersOpen:
                case Ender::CloseLast:
                    EXPECT_TRUE(dm().close(h));
                    break;
                case Ender::ProcessExit:
                    // The call comes from a thread outside victim.exe and names the process that
                    // owns the waiter's handle.
                    dm().processExit("victim.exe");
                    break;
            }
        });
        finish(waiter, 5 * sim::kSecond);
        finish(actor, 5 * sim::kSecond);
        EXPECT_EQ(w.result, c.result);
        // Zero must have replaced the initial 0xFFFFFFFF, so the event mask and its 4-byte length
        // are written even when the wait fails.
        EXPECT_EQ(w.events, 0u);
        EXPECT_EQ(w.actual, 4u);
        EXPECT_EQ(w.error, c.error);
        EXPECT_GE(w.at, endAt);
        EXPECT_LT(w.at, endAt + 1 * kMillisecond);
        // Leave the port closed for the next case.
        run([&] {
            // Only the new-mask case still has h to close here: both close cases closed it in the
            // actor, and the exit case leaves that to the process exit.
            if (c.ender == Ender::NewMask) {
                EXPECT_TRUE(dm().close(h));
            }
            if (other) {
                EXPECT_TRUE(dm().close(other));
            }
        });
    }
}

TEST_F(SerialIoctlEventsTest, ProcessExitEndsABlockedReadWithWhatItHas) {
    std::uint32_t h = 0;
    DWORD got = 0;
    std::uint32_t readError = 0;
    std::vector<std::uint8_t> buffer(10, 0);
    sim::Nanos readEnded = 0;
    sim::ThreadId reader = kernel().spawn(
        "reader",
        [&] {
            h = openPort("COM1:", kReadWrite);
            ASSERT_NE(h, 0u);
            // All-zero timeouts set no time limit, so a read of 10 bytes that has only 3 stays
            // blocked until something else ends it.
            ASSERT_TRUE(setTimeouts(h, {0, 0, 0, 0, 0}));
            kernel().setLastError(kUntouchedError);
            got = dm().read(h, buffer.data(), 10);
            readError = lastError();
            readEnded = now();
        },
        sim::kDefaultPriority, "victim.exe");
    kernel().runFor(50 * kMillisecond);  // the open is done and the read waits
    line().sendText("abc", now());
    // Three characters need about 3 ms at 9600 baud, so by now the read holds "abc" and still
    // waits for seven more bytes.
    kernel().runFor(100 * kMillisecond);
    const sim::Nanos exitAt = now();
    sim::ThreadId exiter = kernel().spawn("exiter", [&] { dm().processExit("victim.exe"); });
    finish(reader, 5 * sim::kSecond);
    finish(exiter, 5 * sim::kSecond);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
    // An exit ends the read as a short success: the count is 3 and no error code is set.
    EXPECT_EQ(readError, kUntouchedError);
    EXPECT_LT(readEnded, exitAt + 1 * kMillisecond);
}

}  // namespace
}  // namespace zan::test
