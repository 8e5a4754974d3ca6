// The interrupt controller: lines as the wired-OR of their sources, the installable-ISR chain,
// logical interrupts masked from a claim until IntrDone, level re-triggering, no storm from an
// unclaimed line, and the platform calls' failures.
#include "sim/interrupts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/kernel.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

// The hardware line and the logical SysIntr are separate numbers: sources and handlers are
// attached to the line, while a handler's claim, the bound event and IntrDone all use the SysIntr.
constexpr std::uint32_t kIrq = 5;
constexpr DWORD kIrqSysIntr = 20;

// A handler whose answer the test decides; every run is recorded.
struct FakeIsr : InstallableIsr {
    std::string name;
    // Declines by default. The fixture swaps in a callback that reads claim_, so a test can change
    // the answer between runs without touching the loaded handler.
    std::function<std::optional<std::uint32_t>()> decide = [] { return std::nullopt; };
    std::vector<Nanos>* runs = nullptr;
    std::vector<std::string>* order = nullptr;
    EventQueue* events = nullptr;
    std::optional<std::uint32_t> service(IoBus&) override {
        // Recorded before the answer is worked out, so runs that decline the interrupt count as
        // well.
        if (runs) runs->push_back(events->now());
        if (order) order->push_back(name);
        return decide();
    }
    bool control(std::uint32_t code, const void*, std::uint32_t, void*, std::uint32_t) override {
        return code == 1;
    }
};

// Fixture for one interrupt line with one source. SetUp registers a library whose handlers are
// FakeIsr objects, spawnIst plays the interrupt thread, and level or levelAt drives the line.
// Handlers log into runs_ and order_, the thread logs into wakes_ and dones_, and the tests
// compare those virtual times with the kernel's timing figures.
class InterruptsTest : public test::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        source_ = ic().addSource(kIrq, "test source");
        // This factory makes a new handler for each load, so the chain can hold several. The names
        // count from h0, because the size is read before the new handler is added to the list.
        ic().registerIsrLibrary("fake.dll", "Handler", [this] {
            auto isr = std::make_unique<FakeIsr>();
            isr->name = "h" + std::to_string(isrs_.size());
            isr->runs = &runs_;
            isr->order = &order_;
            isr->events = &device().events();
            // Captures the fixture and not the value, so a test that assigns claim_ later changes
            // what every handler with this callback answers.
            isr->decide = [this] { return claim_; };
            // Only a raw pointer is kept here; ownership leaves with the return value, so the
            // entries in isrs_ are usable only while the handler stays loaded.
            isrs_.push_back(isr.get());
            return isr;
        });
    }
    InterruptController& ic() { return device().interrupts(); }
    const Timing& timing() { return kernel().timing(); }
    // Time from a line going up to the interrupt thread running: first the delay until the handler
    // runs, then the switch to the thread it wakes.
    Nanos latency() { return timing().isrLatency + timing().threadSwitch; }
    // An s of 0 stands for source_, so a source whose id is 0 cannot be named through this helper.
    void level(bool on, InterruptController::SourceId s = 0) {
        ic().setSourceLevel(s ? s : source_, on);
    }
    void levelAt(Nanos at, bool on) {
        device().events().at(at, [this, on] { level(on); });
    }

    // An interrupt thread: binds kIrqSysIntr, loads one fake handler on kIrq, then for each wake
    // records the time, works for `workMs` and calls IntrDone when told to.
    ThreadId spawnIst(int wakes, DWORD workMs, bool intrDone = true) {
        // With wakes at 0 the thread just binds, loads the handler and ends. The handler stays in
        // the chain afterwards, which the tests of unclaimed lines rely on.
        return kernel().spawn("ist", [this, wakes, workMs, intrDone] {
            HANDLE event = EventCreate();
            // Binding comes before loading: a load can run the chain at once if the line is
            // already up, and a claim for a SysIntr without a bound event wakes nobody.
            bound_ = IntrInit(kIrqSysIntr, event, nullptr, 0);
            handle_ = IsrChainLoad(L"fake.dll", L"Handler", kIrq);
            for (int i = 0; i < wakes; ++i) {
                WaitForEvent(event, WAIT_FOREVER);
                wakes_.push_back(kernel().now());
                // With no work the sleep is skipped altogether, since even SleepMs(0) gives up the
                // CPU to an equal thread.
                if (workMs) SleepMs(workMs);
                if (intrDone) {
                    IntrDone(kIrqSysIntr);
                    // Read after IntrDone returns. The next run of a line still asserted is timed
                    // from this moment.
                    dones_.push_back(kernel().now());
                }
            }
        });
    }

    InterruptController::SourceId source_ = 0;
    std::optional<std::uint32_t> claim_ = kIrqSysIntr;
    std::vector<FakeIsr*> isrs_;
    std::vector<Nanos> runs_;
    std::vector<std::string> order_;
    std::vector<Nanos> wakes_;
    std::vector<Nanos> dones_;
    // IntrInit answers 1 or 0, so -1 shows that the thread has not got as far as binding.
    int bound_ = -1;
    HANDLE handle_ = nullptr;
};

// With the line raised at t = 3 ms, the handler must run at exactly t + isrLatency and the thread
// must wake at exactly t + isrLatency + threadSwitch.
TEST_F(InterruptsTest, ClaimSetsTheBoundEventAfterIsrLatencyAndThreadSwitch) {
    ThreadId ist = spawnIst(1, 0);
    // The thread blocks without a limit and no event is queued, so the kernel goes idle early and
    // 3 ms still lies ahead when the line is scheduled.
    kernel().runUntilIdle(kSecond);
    ASSERT_EQ(bound_, 1);
    ASSERT_NE(handle_, nullptr);
    const Nanos t = 3 * kMillisecond;
    levelAt(t, true);
    RunResult r = kernel().runUntilFinished(ist, kSecond);
    ASSERT_EQ(r.end, RunEnd::Finished) << r.report;
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0], t + timing().isrLatency);
    ASSERT_EQ(wakes_.size(), 1u);
    EXPECT_EQ(wakes_[0], t + latency());
    EXPECT_EQ(ic().figures(kIrq).istWakeups, 1u);
}

// The level goes up once and stays up. Each IntrDone unmasks the line and finds it asserted, which
// starts the next run without a new edge.
TEST_F(InterruptsTest, MaskedFromTheClaimUntilIntrDoneThenALineStillAssertedRunsAgain) {
    ThreadId ist = spawnIst(3, 10);
    kernel().runUntilIdle(kSecond);
    levelAt(kMillisecond, true);  // and it stays up: a level that nobody clears
    RunResult r = kernel().runUntilFinished(ist, kSecond);
    ASSERT_EQ(r.end, RunEnd::Finished) << r.report;
    ASSERT_EQ(wakes_.size(), 3u);
    // While the thread worked for 10 ms the line stayed masked: one run per wake, no more.
    EXPECT_EQ(runs_.size(), 3u);
    // Starts at 1 because the first run follows the rising edge; later runs are timed from the
    // IntrDone before them.
    for (std::size_t i = 1; i < wakes_.size(); ++i) {
        EXPECT_EQ(runs_[i], dones_[i - 1] + timing().isrLatency) << "run " << i;
        EXPECT_EQ(wakes_[i], dones_[i - 1] + latency()) << "wake " << i;
    }
    // The last IntrDone found the line still up: a fourth claim, masked until served.
    kernel().runFor(kMillisecond);
    EXPECT_TRUE(ic().lineMasked(kIrq));
    InterruptController::LineFigures f = ic().figures(kIrq);
    EXPECT_EQ(f.isrRuns, 4u);
    EXPECT_EQ(f.claims, 4u);
    // The thread ended after its third wake, yet the figure is 4: it counts the wakeups the
    // controller signalled, not the waits that returned.
    EXPECT_EQ(f.istWakeups, 4u);
}

// The thread never acknowledges, so its second wait has no end. The line dropping and rising again
// at 2 and 3 ms must not start a run either, because the mask from the first claim is still in
// place.
TEST_F(InterruptsTest, WithoutIntrDoneNothingMoreArrives) {
    ThreadId ist = spawnIst(2, 0, false);
    kernel().runUntilIdle(kSecond);
    levelAt(kMillisecond, true);
    levelAt(2 * kMillisecond, false);
    levelAt(3 * kMillisecond, true);  // a fresh edge, but the line is masked
    kernel().runFor(kSecond);
    EXPECT_FALSE(kernel().finished(ist));
    EXPECT_EQ(wakes_.size(), 1u);
    EXPECT_EQ(runs_.size(), 1u);
}

// A handler that declines leaves the line unmasked but parked. The run count then moves only on
// the three triggers tried in turn: 1 after the first edge, 2 after a new edge, 3 after an
// IntrDone, 5 after a load.
TEST_F(InterruptsTest, UnclaimedAssertionDoesNotStormAndRunsAgainOnEdgeIntrDoneOrLoad) {
    claim_ = std::nullopt;
    ThreadId ist = spawnIst(0, 0);
    kernel().runUntilFinished(ist, kSecond);
    level(true);
    kernel().runFor(kSecond);
    EXPECT_EQ(runs_.size(), 1u) << "an unclaimed level must not re-run by itself";
    EXPECT_EQ(ic().figures(kIrq).unclaimed, 1u);
    EXPECT_FALSE(ic().lineMasked(kIrq));

    // Both changes happen at the same virtual time, with no run of the kernel between them, and
    // still count as a rising edge.
    level(false);
    level(true);
    kernel().runFor(kMillisecond);
    EXPECT_EQ(runs_.size(), 2u) << "rising edge";

    // 77 is bound to nothing in this test. The call still makes the controller look at the parked
    // line again.
    ThreadId done = kernel().spawn("done", [] { IntrDone(77); });
    kernel().runUntilFinished(done, kSecond);
    kernel().runFor(kMillisecond);
    EXPECT_EQ(runs_.size(), 3u) << "any IntrDone";

    ThreadId load = kernel().spawn("load", [] { IsrChainLoad(L"fake.dll", L"Handler", kIrq); });
    kernel().runUntilFinished(load, kSecond);
    kernel().runFor(kMillisecond);
    // Two handlers are loaded by now and both decline, so one pass through the chain adds two
    // runs: 3 + 2 = 5.
    EXPECT_EQ(runs_.size(), 5u) << "a new handler: the chain (now two) runs once more";
    kernel().runFor(kSecond);
    EXPECT_EQ(runs_.size(), 5u);
}

TEST_F(InterruptsTest, LineIsTheWiredOrOfItsSources) {
    // Declining keeps the line unmasked, so a step without a new run means that there was no edge,
    // not that a mask held the run back.
    claim_ = std::nullopt;
    InterruptController::SourceId other = ic().addSource(kIrq, "second source");
    ThreadId ist = spawnIst(0, 0);
    kernel().runUntilFinished(ist, kSecond);
    struct Step {
        InterruptController::SourceId source;
        bool on;
        bool line;
        std::size_t runs;
    };
    // The run count moves only when the line goes from low to high, at the first and the fifth
    // step. In the third step source_ drops but the other source holds the line up; in the fourth
    // the last one lets go, and the next rise is an edge again.
    const std::vector<Step> steps = {{source_, true, true, 1},  {other, true, true, 1},
                                     {source_, false, true, 1}, {other, false, false, 1},
                                     {other, true, true, 2},    {source_, true, true, 2},
                                     {other, false, true, 2},   {source_, false, false, 2}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        level(steps[i].on, steps[i].source);
        kernel().runFor(kMillisecond);
        EXPECT_EQ(ic().lineAsserted(kIrq), steps[i].line) << "step " << i;
        EXPECT_EQ(runs_.size(), steps[i].runs) << "step " << i;
    }
}

TEST_F(InterruptsTest, LineDroppedBeforeTheIsrLatencyRunsNothing) {
    ThreadId ist = spawnIst(1, 0);
    kernel().runUntilIdle(kSecond);
    levelAt(kMillisecond, true);
    // The handler would be due at 1 ms + isrLatency. Dropping the line one unit of Nanos earlier
    // shows that the level is looked at again when the latency is over.
    levelAt(kMillisecond + timing().isrLatency - 1, false);
    kernel().runFor(kSecond);
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(wakes_.empty());
    EXPECT_FALSE(kernel().finished(ist));
}

TEST_F(InterruptsTest, ChainRunsInLoadOrderUntilOneClaims) {
    ThreadId loader = kernel().spawn("loader", [this] {
        HANDLE event = EventCreate();
        IntrInit(kIrqSysIntr, event, nullptr, 0);
        for (int i = 0; i < 3; ++i) IsrChainLoad(L"fake.dll", L"Handler", kIrq);
    });
    kernel().runUntilFinished(loader, kSecond);
    ASSERT_EQ(isrs_.size(), 3u);
    // h2 keeps the fixture's answer and would claim too, so its absence from the order shows that
    // the chain stopped at h1.
    isrs_[0]->decide = [] { return std::nullopt; };
    isrs_[1]->decide = [] { return kIrqSysIntr; };
    level(true);
    kernel().runFor(kMillisecond);
    EXPECT_EQ(order_, (std::vector<std::string>{"h0", "h1"}));
    EXPECT_TRUE(ic().lineMasked(kIrq));
}

// SysIntr 99 has no event bound to it. Such a claim is counted as unclaimed and leaves the line
// unmasked, and the level that stays up does not run the handler again during the whole second.
TEST_F(InterruptsTest, ClaimForAnUnboundSysIntrSetsNothingAndParksTheLine) {
    claim_ = 99;
    ThreadId ist = spawnIst(1, 0);
    kernel().runUntilIdle(kSecond);
    level(true);
    kernel().runFor(kSecond);
    EXPECT_TRUE(wakes_.empty());
    EXPECT_FALSE(ic().lineMasked(kIrq));
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_EQ(ic().figures(kIrq).unclaimed, 1u);
    EXPECT_FALSE(kernel().finished(ist));
}

TEST_F(InterruptsTest, IntrDisableUnbindsAndReleasesTheMask) {
    // The thread ends without IntrDone, so the line is still masked when the second thread calls
    // IntrDisable.
    ThreadId ist = spawnIst(1, 0, false);
    kernel().runUntilIdle(kSecond);
    level(true);
    kernel().runUntilFinished(ist, kSecond);
    ASSERT_TRUE(ic().lineMasked(kIrq));
    int rebound = -1;
    ThreadId t = kernel().spawn("disable", [&] {
        IntrDisable(kIrqSysIntr);
        HANDLE event = EventCreate();
        rebound = IntrInit(kIrqSysIntr, event, nullptr, 0);
    });
    kernel().runUntilFinished(t, kSecond);
    EXPECT_FALSE(ic().lineMasked(kIrq));
    EXPECT_EQ(rebound, 1) << "a disabled SysIntr can be bound again";
}

// The calls run inside a simulated thread and only collect their outcomes. The comparison comes
// afterwards, so one wrong answer does not hide the later ones.
TEST_F(InterruptsTest, PlatformCallsRefuseBadArgumentsWithoutCrashing) {
    struct Outcome {
        std::string what;
        long result;
        long expected;
        DWORD error;
        DWORD expectedError;
    };
    std::vector<Outcome> out;
    Nanos doneCost = 0;
    ThreadId t = kernel().spawn("calls", [&] {
        HANDLE event = EventCreate();
        int notAnEvent = 0;
        int data = 0;
        // The platform call is an argument, so it has already run when GetError is read here.
        // Clearing the error afterwards keeps one row's failure from showing up in the next.
        auto check = [&](std::string what, long result, long expected, DWORD expectedError) {
            out.push_back({what, result, expected, GetError(), expectedError});
            SetError(0);
        };
        check("IntrInit SysIntr 0", IntrInit(0, event, nullptr, 0), 0, ERROR_INVALID_PARAMETER);
        check("IntrInit null event", IntrInit(kIrqSysIntr, nullptr, nullptr, 0), 0,
              ERROR_INVALID_PARAMETER);
        check("IntrInit not an event", IntrInit(kIrqSysIntr, &notAnEvent, nullptr, 0), 0,
              ERROR_INVALID_PARAMETER);
        check("IntrInit data without size", IntrInit(kIrqSysIntr, event, &data, 0), 0,
              ERROR_INVALID_PARAMETER);
        check("IntrInit size without data", IntrInit(kIrqSysIntr, event, nullptr, 4), 0,
              ERROR_INVALID_PARAMETER);
        // The same SysIntr was refused several times above, so success here shows that those
        // failures left no binding behind. The call after it is refused because this one did bind.
        check("IntrInit", IntrInit(kIrqSysIntr, event, nullptr, 0), 1, 0);
        check("IntrInit twice", IntrInit(kIrqSysIntr, event, nullptr, 0), 0,
              ERROR_INVALID_PARAMETER);
        // A handle's value cannot be predicted, so it is reduced to 1 for loaded and 0 for null.
        auto loaded = [](HANDLE h) { return h ? 1L : 0L; };
        check("IsrChainLoad other library",
              loaded(IsrChainLoad(L"other.dll", L"ZanISRHandler44x", kIrq)), 0, 127);
        // Entry names must match in case, whereas the load further down succeeds with the library
        // name in capitals. A name that is not found gives 127, unlike a null or out-of-range
        // argument.
        check("IsrChainLoad entry with the wrong case",
              loaded(IsrChainLoad(L"zaniisr44x.dll", L"zanisrhandler44x", kIrq)), 0, 127);
        check("IsrChainLoad null library", loaded(IsrChainLoad(nullptr, L"ZanISRHandler44x", 1)), 0,
              ERROR_INVALID_PARAMETER);
        check("IsrChainLoad null entry", loaded(IsrChainLoad(L"zaniisr44x.dll", nullptr, 1)), 0,
              ERROR_INVALID_PARAMETER);
        check("IsrChainLoad irq 256",
              loaded(IsrChainLoad(L"zaniisr44x.dll", L"ZanISRHandler44x", 256)), 0,
              ERROR_INVALID_PARAMETER);
        HANDLE h = IsrChainLoad(L"ZANIISR44X.DLL", L"ZanISRHandler44xISA", kIrq);
        check("IsrChainLoad library name in capitals", loaded(h), 1, 0);
        BYTE record[24] = {BYTE(kIrqSysIntr)};  // SysIntr, then no ports
        check("IsrControl null handle", IsrControl(nullptr, 258, record, 24, nullptr, 0), 0,
              ERROR_INVALID_HANDLE);
        // A readable address that no load returned: the handle has to be recognised, not merely be
        // non-null.
        check("IsrControl made-up handle", IsrControl(&data, 258, record, 24, nullptr, 0), 0,
              ERROR_INVALID_HANDLE);
        check("IsrControl unknown code", IsrControl(h, 999, record, 24, nullptr, 0), 0,
              ERROR_INVALID_PARAMETER);
        check("IsrControl null input with a size", IsrControl(h, 258, nullptr, 24, nullptr, 0), 0,
              ERROR_INVALID_PARAMETER);
        check("IsrControl null output with a size", IsrControl(h, 259, record, 1, nullptr, 1), 0,
              ERROR_INVALID_PARAMETER);
        check("IsrControl", IsrControl(h, 258, record, 24, nullptr, 0), 1, 0);
        // Nothing is pending on the line, so IntrDone should take the time of one platform call
        // and no more.
        Nanos before = kernel().now();
        IntrDone(kIrqSysIntr);
        doneCost = kernel().now() - before;
    });
    RunResult r = kernel().runUntilFinished(t, kSecond);
    ASSERT_EQ(r.end, RunEnd::Finished) << r.report;
    for (const Outcome& o : out) {
        EXPECT_EQ(o.result, o.expected) << o.what;
        // Rows that expect success carry 0 here and their last error is not compared.
        if (o.expectedError) {
            EXPECT_EQ(o.error, o.expectedError) << o.what;
        }
    }
    EXPECT_EQ(doneCost, timing().callCost);
}

}  // namespace
}  // namespace zan::sim
