// Waiting for comm events on a port of its own: what ends a wait on mask, when, and with which
// events; and the port's union of wait masks.
#include <cstring>
#include <vector>

#include "tests/unit/serial_ioctl_fixture.h"

namespace zan::test {
namespace {

// Runs waits on simulated kernel threads in virtual time, so the moment a wait ends can be checked
// to the millisecond. A test sets a mask, startWait() puts a waiter thread into the wait, at()
// schedules an action on another thread, and runFor() lets the kernel advance before the outcome
// is read. The waiter fills its WaitOutcome by reference, so the object must live until the wait
// has returned. The sentinel values tell a field that was never written from a real 0, which
// matters because a wait can succeed with no events.
struct WaitOutcome {
    DWORD result = kSentinel;
    DWORD error = 0;
    DWORD events = kSentinel;
    DWORD actual = kSentinel;
    DWORD endedAtMs = 0;  // from the start of the wait
    bool done = false;
};

class SerialIoctlWaitTest : public SerialPortUnitTest {
  protected:
    // Starts a wait on mask on its own thread; the outcome fills in when it returns.
    void startWait(SerialOpen* h, WaitOutcome& w) {
        const DWORD startMs = kernel().tickCountMs();
        kernel().spawn("waiter", [this, h, &w, startMs] {
            SetError(kSentinel);
            w.result = COM_IOControl(ctx(h), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                                     reinterpret_cast<BYTE*>(&w.events), 4, &w.actual);
            w.error = GetError();
            w.endedAtMs = TickCountMs() - startMs;
            // Set last, so the other fields are complete once it reads true.
            w.done = true;
        });
    }
    // Runs an action on a thread of its own at a virtual time (ms).
    void at(DWORD ms, std::function<void()> action) {
        kernel().spawn("actor", [ms, action = std::move(action)] {
            SleepMs(ms);
            action();
        });
    }
    void runFor(DWORD ms) { kernel().runFor(ms * sim::kMillisecond); }
    // Opens a second handle with access 0, which is enough for setting a mask and waiting. The
    // check is non-fatal because a fatal one cannot be used in a function that returns a value.
    SerialOpen* openWatcher() {
        SerialOpen* h = nullptr;
        run([&] { h = SerialOpenFromContext(COM_Open(reinterpret_cast<DWORD>(port_), 0, 0)); });
        EXPECT_NE(h, nullptr);
        return h;
    }
};

// The post at 5 ms lies outside the mask, so the wait is still running at 11 ms. The one at 12 ms
// matches in EV_RXCHAR alone, and EV_RXFLAG must not be passed on.
TEST_F(SerialIoctlWaitTest, FirstMatchingEventEndsTheWaitWithTheMaskedBitsOnly) {
    ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR | EV_ERR).result, 1u);
    WaitOutcome w;
    startWait(handle_, w);
    at(5, [&] { PostPortEvents(port_, EV_CTS); });  // outside the mask: no wake-up
    at(12, [&] { PostPortEvents(port_, EV_RXCHAR | EV_RXFLAG); });
    runFor(11);
    EXPECT_FALSE(w.done);
    runFor(10);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 1u);
    EXPECT_EQ(w.events, DWORD(EV_RXCHAR));
    EXPECT_EQ(w.actual, 4u);
    EXPECT_EQ(w.error, kSentinel);
    EXPECT_EQ(w.endedAtMs, 12u);
}

// An event that matches the mask is remembered while no one is waiting, so nothing is lost between
// setting the mask and starting the wait. EV_ERR is not in the mask and is not reported.
TEST_F(SerialIoctlWaitTest, EventsPostedBeforeTheWaitEndItAtOnce) {
    ASSERT_EQ(setWaitMask(handle_, EV_BREAK).result, 1u);
    run([&] { PostPortEvents(port_, EV_BREAK | EV_ERR); });
    WaitOutcome w;
    startWait(handle_, w);
    runFor(1);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 1u);
    EXPECT_EQ(w.events, DWORD(EV_BREAK));
    EXPECT_EQ(w.endedAtMs, 0u);
}

// Changing the mask ends the wait as a success with 0 events, so a caller must be ready for an
// empty result. The new mask is in place afterwards.
TEST_F(SerialIoctlWaitTest, SetWaitMaskOnTheSameHandleEndsTheWaitWithNoEvents) {
    ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR).result, 1u);
    WaitOutcome w;
    startWait(handle_, w);
    IoctlOutcome set;
    at(30, [&] {
        DWORD mask = EV_DSR;
        set.result = COM_IOControl(ctx(handle_), IOCTL_SERIAL_SET_WAIT_MASK,
                                   reinterpret_cast<BYTE*>(&mask), 4, nullptr, 0, &set.actual);
    });
    runFor(40);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 1u);
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.endedAtMs, 30u);
    EXPECT_EQ(set.result, 1u);
    EXPECT_EQ(set.actual, kSentinel);
    EXPECT_EQ(handle_->WaitMask, DWORD(EV_DSR));
}

// Masks belong to handles: the change at 10 ms concerns the other handle, so the wait is still
// running at 15 ms and ends with the ring event at 20 ms.
TEST_F(SerialIoctlWaitTest, SetWaitMaskOnAnotherHandleLeavesTheWaitRunning) {
    SerialOpen* watcher = openWatcher();
    ASSERT_EQ(setWaitMask(watcher, EV_RING).result, 1u);
    WaitOutcome w;
    startWait(watcher, w);
    at(10, [&] { setWaitMaskHere(handle_, EV_CTS); });
    at(20, [&] { PostPortEvents(port_, EV_RING); });
    runFor(15);
    EXPECT_FALSE(w.done);
    runFor(10);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.events, DWORD(EV_RING));
    EXPECT_EQ(w.endedAtMs, 20u);
}

TEST_F(SerialIoctlWaitTest, ClosingTheWaitingHandleEndsTheWait) {
    struct Case {
        const char* name;
        bool lastHandle;
        DWORD result, error;
    };
    // The order matters: the second case closes the fixture's handle for good, so it has to come
    // last.
    for (const Case& c : {Case{"other handles stay open", false, 1, kSentinel},
                          Case{"last handle of the port", true, 0, ERROR_INVALID_HANDLE}}) {
        SCOPED_TRACE(c.name);
        // A fresh handle each time: the close frees it.
        SerialOpen* h = openWatcher();
        // Done after the new handle is open, so the port does not drop to zero handles in between.
        if (c.lastHandle) run([&] { ASSERT_EQ(COM_Close(ctx(handle_)), 1u); });
        ASSERT_EQ(setWaitMask(h, EV_TXEMPTY).result, 1u);
        WaitOutcome w;
        startWait(h, w);
        DWORD closed = 0, closeEndedMs = 0;
        const DWORD startMs = kernel().tickCountMs();
        at(50, [&] {
            closed = COM_Close(ctx(h));
            closeEndedMs = TickCountMs();
        });
        runFor(400);
        ASSERT_TRUE(w.done);
        EXPECT_EQ(w.result, c.result);
        EXPECT_EQ(w.error, c.error);
        // The event word and its count are written even in the case where the wait fails.
        EXPECT_EQ(w.events, 0u);
        EXPECT_EQ(w.actual, 4u);
        EXPECT_EQ(w.endedAtMs, 50u);
        EXPECT_EQ(closed, 1u);
        // One wake-up pass of 100 ms was enough.
        EXPECT_EQ(closeEndedMs, startMs + 150);
    }
}

// The exit notice releases the waiting thread and clears the handle's mask but closes nothing: the
// port still counts one open handle, and that handle still answers requests.
TEST_F(SerialIoctlWaitTest, ProcessExitNotificationEndsTheWaitAndLeavesTheHandleOpen) {
    ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR).result, 1u);
    WaitOutcome w;
    startWait(handle_, w);
    DWORD notified = 0;
    at(20, [&] {
        DWORD record[4] = {16, 4, 0, 0};
        notified = COM_IOControl(ctx(handle_), IOCTL_PSL_NOTIFY, reinterpret_cast<BYTE*>(record),
                                 16, nullptr, 0, nullptr);
    });
    runFor(300);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 1u);
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.endedAtMs, 20u);
    EXPECT_EQ(notified, 1u);
    EXPECT_EQ(handle_->WaitMask, 0u);
    EXPECT_EQ(port_->OpenHandles, 1u);
    // The handle still works.
    DWORD mask = kSentinel;
    EXPECT_EQ(request(IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4).result, 1u);
    EXPECT_EQ(mask, 0u);
}

TEST_F(SerialIoctlWaitTest, ProcessExitAbortsOnlyForARecordOfSize16WithFlags4) {
    struct Case {
        const char* name;
        std::vector<DWORD> words;  // the record given; empty = no input
        DWORD inSize;
        bool aborts;
    };
    // The wait is aborted only if the first word is exactly 16, the second exactly 4, and the
    // input is long enough to hold the record. Flags of 5 are not enough although bit 4 is set in
    // them, while a 24-byte input with the right words is.
    const Case cases[] = {
        {"exiting process", {16, 4, 0, 0}, 16, true},
        {"longer buffer", {16, 4, 0, 0, 0, 0}, 24, true},
        {"no record", {}, 16, false},
        {"record size 15", {15, 4, 0, 0}, 16, false},
        {"record size 32", {32, 4, 0, 0}, 16, false},
        {"flags 0", {16, 0, 0, 0}, 16, false},
        {"flags 5", {16, 5, 0, 0}, 16, false},
        {"input too short for the flags", {16, 4}, 4, false},
        {"input size 0", {16, 4, 0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each round, because an abort leaves the handle with mask 0.
        ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR).result, 1u);
        WaitOutcome w;
        startWait(handle_, w);
        std::vector<DWORD> words = c.words;
        IoctlOutcome n;
        at(10, [&] {
            SetError(kSentinel);
            n.result =
                COM_IOControl(ctx(handle_), IOCTL_PSL_NOTIFY,
                              words.empty() ? nullptr : reinterpret_cast<BYTE*>(words.data()),
                              c.inSize, nullptr, 0, &n.actual);
            n.error = GetError();
        });
        runFor(300);
        // The notice reports success in each case, ignored or not, and touches neither the last
        // error nor the count.
        EXPECT_EQ(n.result, 1u);
        EXPECT_EQ(n.error, kSentinel);
        EXPECT_EQ(n.actual, kSentinel);
        EXPECT_EQ(w.done, c.aborts);
        if (c.aborts) {
            EXPECT_EQ(w.result, 1u);
            EXPECT_EQ(w.events, 0u);
            EXPECT_EQ(w.endedAtMs, 10u);
            EXPECT_EQ(handle_->WaitMask, 0u) << "the wait's handle keeps no mask";
        } else {
            // End the wait that the ignored record left running.
            run([&] { PostPortEvents(port_, EV_RXCHAR); });
            runFor(1);
            EXPECT_TRUE(w.done);
        }
        EXPECT_EQ(port_->OpenHandles, 1u);
    }
}

// No mask has been set, so the handle still has its initial 0. The event word is already written
// as 0 with a count of 4 when the refusal comes, so the count alone does not mean success.
TEST_F(SerialIoctlWaitTest, WaitWithMaskZeroIsRefusedAfterTheBufferCheck) {
    WaitOutcome w;
    startWait(handle_, w);
    runFor(1);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.result, 0u);
    EXPECT_EQ(w.error, DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.actual, 4u);
}

// The union has to shrink as well as grow: setting one handle's mask to 0 takes EV_RXCHAR out and
// keeps the bits of the other handle.
TEST_F(SerialIoctlWaitTest, UnionOfWaitMasksFollowsEveryHandle) {
    SerialOpen* watcher = openWatcher();
    ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR).result, 1u);
    ASSERT_EQ(setWaitMask(watcher, EV_CTS | EV_DSR).result, 1u);
    EXPECT_EQ(port_->EventMaskUnion, DWORD(EV_RXCHAR | EV_CTS | EV_DSR));
    ASSERT_EQ(setWaitMask(handle_, 0).result, 1u);
    EXPECT_EQ(port_->EventMaskUnion, DWORD(EV_CTS | EV_DSR));
    // Events nobody waits for are dropped, so a later wait does not see them.
    run([&] { PostPortEvents(port_, EV_RXCHAR); });
    ASSERT_EQ(setWaitMask(handle_, EV_RXCHAR).result, 1u);
    WaitOutcome w;
    startWait(handle_, w);
    runFor(50);
    EXPECT_FALSE(w.done);
    run([&] { PostPortEvents(port_, EV_RXCHAR); });
    runFor(1);
    EXPECT_TRUE(w.done);
}

// Two threads set the masks of two handles at the same moment, with the scheduler preempting at
// random points (one interleaving per seed): the union always ends with both masks.
class SerialIoctlWaitSeededTest : public SerialIoctlWaitTest,
                                  public testing::WithParamInterface<std::uint64_t> {
  protected:
    // Passes the test parameter on as the scheduler's seed.
    sim::DeviceOptions options() override {
        sim::DeviceOptions o;
        o.seed = GetParam();
        return o;
    }
};

TEST_P(SerialIoctlWaitSeededTest, MasksSetOnTwoHandlesAtOnceBothReachTheUnion) {
    SerialOpen* watcher = openWatcher();
    for (int round = 0; round < 20; ++round) {
        // The bits move in opposite directions: round 0 gives 0x001 and 0x100, round 4 gives 0x010
        // for both, and round 8 gives 0x100 and 0x001. The exact comparison also catches bits left
        // over from the round before.
        const DWORD a = 1u << (round % 9), b = 0x100u >> (round % 9);
        kernel().spawn("first", [&, a] { setWaitMaskHere(handle_, a); });
        kernel().spawn("second", [&, b] { setWaitMaskHere(watcher, b); });
        // Long enough for both threads to finish, so the union is read at rest.
        kernel().runFor(10 * sim::kMillisecond);
        ASSERT_EQ(port_->EventMaskUnion, a | b) << "round " << round;
    }
}

// The end of the range is excluded, so the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, SerialIoctlWaitSeededTest, testing::Range<std::uint64_t>(1, 9));

}  // namespace
}  // namespace zan::test
