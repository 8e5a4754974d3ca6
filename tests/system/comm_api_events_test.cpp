// WaitCommEvent on the default board: each way a wait ends, once through the API and once as
// the wait-on-mask request, which must end alike.
#include "tests/support/comm_api_fixture.h"

namespace zan::test {
namespace {

// One row of a wait table. The last three fields are the outcome that WaitCommEvent and the raw
// request must both give; an empty before or trigger is skipped.
struct WaitCase {
    const char* name;
    const WCHAR* port;  // COM2: (loopback) or COM6: (a scripted peer)
    bool onQuery;       // the wait runs on a handle with access 0 beside the read/write one
    // Zero leaves SetCommMask uncalled, so the wait starts with the mask the handle was opened
    // with.
    DWORD mask;         // the waiting handle's mask
    // Before the wait, on the read/write handle.
    std::function<void(HANDLE readWrite)> before;
    // On another thread, 10 ms into the wait.
    std::function<void(HANDLE readWrite, HANDLE waiter)> trigger;
    BOOL result;
    DWORD events;
    // kUntouched here means the wait must leave alone the last error that once() set before it.
    DWORD error;
};

struct WaitOutcome {
    BOOL result;
    DWORD events;
    DWORD error;
    bool operator==(const WaitOutcome&) const = default;
};

// Lets a failed EXPECT_EQ print both outcomes. std::hex is sticky, so std::dec has to come back
// before the error is printed.
std::ostream& operator<<(std::ostream& os, const WaitOutcome& o) {
    return os << "{result " << o.result << ", events 0x" << std::hex << o.events << ", error "
              << std::dec << o.error << '}';
}

class CommApiWait : public CommApiTest {
  protected:
    void SetUp() override {
        CommApiTest::SetUp();
        // COM6: has nothing on its line on the default board; a scripted device goes there.
        peer_ = &sim::attachScriptedPeer(device(), "isa3");
    }

    // Runs every row twice on the same device, API first, so a row's before and trigger must work
    // a second time. Each run opens and closes its own handles.
    void check(const std::vector<WaitCase>& cases) {
        run([&] {
            for (const WaitCase& c : cases) {
                WaitOutcome api = once(c, true);
                WaitOutcome raw = once(c, false);
                EXPECT_EQ(api, raw) << c.name << ": WaitCommEvent and its request differ";
                EXPECT_EQ(api, (WaitOutcome{c.result, c.events, c.error})) << c.name;
            }
        });
    }

    sim::ScriptedPeer& peer() { return *peer_; }

  private:
    // Performs one wait from open to close and returns what it left. The mask, the preparation,
    // the trigger thread and the wait must come in this order.
    WaitOutcome once(const WaitCase& c, bool api) {
        HANDLE rw = open(c.port, GENERIC_READ | GENERIC_WRITE);
        HANDLE query = open(c.port, 0);
        EXPECT_NE(rw, INVALID_HANDLE_VALUE) << c.name;
        HANDLE waiter = c.onQuery ? query : rw;
        // The mask goes in ahead of before(), so that an event caused there is already watched for
        // when the wait starts.
        if (c.mask) {
            EXPECT_TRUE(SetCommMask(waiter, c.mask)) << c.name;
        }
        if (c.before) c.before(rw);
        // A negative id marks a row without a trigger; the loop after the wait tests for it.
        sim::ThreadId trigger = -1;
        if (c.trigger) {
            // The thread's lambda holds c, rw and waiter by reference, so once() may not return
            // until the thread has finished.
            trigger = kernel().spawn(
                "trigger",
                [&] {
                    // Gives the main thread time to enter the wait before the trigger acts.
                    Sleep(10);
                    c.trigger(rw, waiter);
                },
                sim::kDefaultPriority, "app.exe");
        }
        WaitOutcome o;
        // A value no row expects, so a call that fails to write the word shows up. The "no mask"
        // row expects 0, so even a refused wait must write it.
        o.events = 0xEEEEEEEE;
        SetLastError(kUntouched);
        if (api) {
            o.result = WaitCommEvent(waiter, &o.events, NULL);
        } else {
            DWORD actual = 0;
            o.result = DeviceIoControl(waiter, IOCTL_SERIAL_WAIT_ON_MASK, NULL, 0, &o.events,
                                       sizeof o.events, &actual, NULL);
        }
        // Read at once, before Sleep and CloseHandle can change it.
        o.error = GetLastError();
        while (trigger >= 0 && !kernel().finished(trigger)) Sleep(1);
        Sleep(20);  // the line settles before the next case
        CloseHandle(query);
        // In the closed-handle row the trigger has closed rw already, so this result is not
        // checked.
        CloseHandle(rw);
        return o;
    }

    sim::ScriptedPeer* peer_ = nullptr;
};

TEST_F(CommApiWait, EachEventEndsTheWait) {
    const WCHAR* loop = kLoopPort;
    const WCHAR* line = TEXT("COM6:");
    sim::ScriptedPeer& device = peer();
    auto now = [this] { return kernel().now(); };
    // Builds a trigger for one line change; f is copied because the inner lambda outlives this
    // call.
    auto escape = [](DWORD f) {
        return [f](HANDLE rw, HANDLE) { EXPECT_TRUE(EscapeCommFunction(rw, f)); };
    };
    // A trigger can cause more than its row asks for: CLRDTR drops both DSR and RLSD on the loop,
    // and the mask picks the one reported.
    check({
        {"EV_RXCHAR: a byte arrives", loop, false, EV_RXCHAR, nullptr,
         [](HANDLE rw, HANDLE) { send(rw, "a"); }, TRUE, EV_RXCHAR, kUntouched},
        {"EV_RXFLAG: the event character arrives", loop, false, EV_RXFLAG, nullptr,
         [](HANDLE rw, HANDLE) { send(rw, "\r"); }, TRUE, EV_RXFLAG, kUntouched},
        {"EV_TXEMPTY: a write ends", loop, false, EV_TXEMPTY, nullptr,
         [](HANDLE rw, HANDLE) { send(rw, "abc"); }, TRUE, EV_TXEMPTY, kUntouched},
        {"EV_CTS: RTS drops on the loop", loop, false, EV_CTS, nullptr, escape(CLRRTS), TRUE,
         EV_CTS, kUntouched},
        {"EV_DSR: DTR drops on the loop", loop, false, EV_DSR, nullptr, escape(CLRDTR), TRUE,
         EV_DSR, kUntouched},
        {"EV_RLSD: DCD follows DTR on the loop", loop, false, EV_RLSD, nullptr, escape(CLRDTR),
         TRUE, EV_RLSD, kUntouched},
        {"EV_BREAK: a break comes round", loop, false, EV_BREAK, nullptr,
         [](HANDLE rw, HANDLE) {
             EXPECT_TRUE(SetCommBreak(rw));
             // Holds the break for well over one character time, about 1 ms at 9600 baud.
             Sleep(5);
             EXPECT_TRUE(ClearCommBreak(rw));
         },
         TRUE, EV_BREAK, kUntouched},
        {"EV_ERR: a parity error", line, false, EV_ERR,
         [](HANDLE rw) { setParity(rw, EVENPARITY); },
         [&device, now](HANDLE, HANDLE) { device.sendWithParityError('p', now()); }, TRUE, EV_ERR,
         kUntouched},
        {"EV_RING: the ring signal ends", line, false, EV_RING, nullptr,
         [&device, now](HANDLE, HANDLE) {
             // Both edges are handed over now with their own times, the fall 1 ms after the rise,
             // so the thread need not sleep between them.
             device.setLine(sim::ScriptedPeer::ModemLine::Ri, true, now());
             device.setLine(sim::ScriptedPeer::ModemLine::Ri, false, now() + sim::kMillisecond);
         },
         TRUE, EV_RING, kUntouched},
        {"only the mask's events are given", loop, false, EV_CTS | EV_DSR, nullptr,
         [](HANDLE rw, HANDLE) {
             // The byte comes first and is outside the mask, so it must not end the wait. DTR
             // stays as it was, so EV_CTS is reported without EV_DSR.
             send(rw, "a");
             EXPECT_TRUE(EscapeCommFunction(rw, CLRRTS));
         },
         TRUE, EV_CTS, kUntouched},
        {"a handle with access 0 watches the lines", loop, true, EV_CTS, nullptr, escape(CLRRTS),
         TRUE, EV_CTS, kUntouched},
    });
}

// A changed mask or a closed handle ends the wait with TRUE and 0 events, while an empty mask is
// refused from the start.
TEST_F(CommApiWait, WaitsEndedWithoutAnEvent) {
    const WCHAR* loop = kLoopPort;
    check({
        {"a new mask on the same handle", loop, false, EV_RXCHAR, nullptr,
         [](HANDLE, HANDLE waiter) { EXPECT_TRUE(SetCommMask(waiter, EV_CTS)); }, TRUE, 0,
         kUntouched},
        {"the handle is closed, others stay open", loop, false, EV_RXCHAR, nullptr,
         [](HANDLE rw, HANDLE) { EXPECT_TRUE(CloseHandle(rw)); }, TRUE, 0, kUntouched},
        {"no mask", loop, false, 0, nullptr, nullptr, FALSE, 0, ERROR_INVALID_PARAMETER},
    });
}

// There is no trigger here, so a wait that lost the earlier byte would have nothing to end it.
TEST_F(CommApiWait, EventsPostedBeforeTheWait) {
    check({
        {"a byte that came before ends the wait at once", kLoopPort, false, EV_RXCHAR,
         [](HANDLE rw) {
             send(rw, "a");
             Sleep(20);
         },
         nullptr, TRUE, EV_RXCHAR, kUntouched},
    });
}

// Kept out of check(), because once() holds a second handle open. With no other handle left, the
// wait fails instead of returning TRUE with 0 events.
TEST_F(CommApiWait, TheLastCloseEndsTheWait) {
    run([] {
        HANDLE rw = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(SetCommMask(rw, EV_RXCHAR));
        sim::ThreadId closer = sim::Device::current().kernel().spawn(
            "closer",
            [rw] {
                Sleep(10);
                EXPECT_TRUE(CloseHandle(rw));
            },
            sim::kDefaultPriority, "app.exe");
        DWORD events = 0xEEEE;
        SetLastError(kUntouched);
        EXPECT_FALSE(WaitCommEvent(rw, &events, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(events, 0u);
        while (!sim::Device::current().kernel().finished(closer)) Sleep(1);
    });
}

TEST_F(CommApiWait, RefusedWaits) {
    run([] {
        HANDLE rw = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(SetCommMask(rw, EV_RXCHAR));
        SetLastError(kUntouched);
        // The mask is already set, so the null pointer is what gets refused; an empty mask would
        // give the same error.
        EXPECT_FALSE(WaitCommEvent(rw, NULL, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(rw);
        DWORD events = 0xEEEE;
        EXPECT_FALSE(WaitCommEvent(rw, &events, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(WaitCommEvent(INVALID_HANDLE_VALUE, &events, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

}  // namespace
}  // namespace zan::test
