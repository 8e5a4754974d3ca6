// The simulated kernel's semantics: events, waits, scheduling, locks, errors, memory, text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/kernel/pacing.h"
#include "sim/memory.h"
#include "sim/wide.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

using test::DeviceTest;

// Uses the plain device of DeviceTest. Tests spawn simulated threads, which start only when one of
// the run calls drives the kernel, and then check the order or virtual times those threads
// recorded.
class KernelTest : public DeviceTest {};

TEST_F(KernelTest, SetReleasesOneWaiterAndLeavesTheEventClear) {
    HANDLE ev = nullptr;
    std::vector<std::string> order;
    ThreadId setter = -1;
    kernel().spawn("init", [&] { ev = EventCreate(); });
    kernel().runUntilIdle(kSecond);
    // The name is captured by value because the loop variable is gone by the time the threads run.
    for (const char* name : {"a", "b"}) {
        kernel().spawn(name, [&, name] {
            EXPECT_EQ(WaitForEvent(ev, 1000), 0u);
            order.push_back(name);
        });
    }
    setter = kernel().spawn("setter", [&] {
        // The sleep lets both waiters block first. Their limit of 1000 ms is far beyond the 30 ms
        // of this thread, so neither of them times out.
        SleepMs(10);
        EventModify(ev, EVENT_SET);  // releases a only
        SleepMs(10);
        EventModify(ev, EVENT_SET);  // releases b
        SleepMs(10);
        EXPECT_EQ(WaitForEvent(ev, 0), 258u) << "a set with a waiter must not stay signalled";
    });
    kernel().runUntilFinished(setter, kSecond);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

// A set that finds no waiter is kept for the next wait, which uses it up; the second wait times
// out with 258. A reset before any wait discards the kept signal.
TEST_F(KernelTest, SetWithoutWaiterStaysSignalledForOneWait) {
    runThread([] {
        HANDLE ev = EventCreate();
        EventModify(ev, EVENT_SET);
        EXPECT_EQ(WaitForEvent(ev, 0), 0u);
        EXPECT_EQ(WaitForEvent(ev, 0), 258u);
        EventModify(ev, EVENT_SET);
        EventModify(ev, EVENT_RESET);
        EXPECT_EQ(WaitForEvent(ev, 0), 258u);
        CloseObject(ev);
    });
}

TEST_F(KernelTest, PulseWithoutWaiterLeavesNothingSignalled) {
    runThread([] {
        HANDLE ev = EventCreate();
        EventModify(ev, EVENT_PULSE);
        EXPECT_EQ(WaitForEvent(ev, 0), 258u);
    });
}

// Both waits have a limit of 100 ms, so the one the pulse passes over still ends and the kernel
// can go idle. Only a result of 0 counts as released.
TEST_F(KernelTest, PulseReleasesExactlyOneWaiter) {
    HANDLE ev = nullptr;
    int released = 0;
    runThread([&] { ev = EventCreate(); });
    for (int i = 0; i < 2; ++i) {
        kernel().spawn("w", [&] {
            if (WaitForEvent(ev, 100) == 0) ++released;
        });
    }
    kernel().spawn("pulser", [&] {
        SleepMs(5);
        EventModify(ev, EVENT_PULSE);
    });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(released, 1);
}

TEST_F(KernelTest, WaitLimitsAreExactInVirtualTime) {
    struct Case {
        DWORD ms;
        Nanos elapsed;
    };
    // A limit of 0 returns after the cost of the call alone; 250 ms must take 250 ms plus that
    // cost, with no rounding up to a tick.
    for (Case c : {Case{0, 0}, Case{1, kMillisecond}, Case{250, 250 * kMillisecond},
                   Case{5000, 5 * kSecond}}) {
        DWORD result = 0;
        Nanos start = 0, end = 0;
        runThread([&] {
            HANDLE ev = EventCreate();
            start = kernel().now();
            result = WaitForEvent(ev, c.ms);
            end = kernel().now();
        });
        EXPECT_EQ(result, 258u);
        // The wait itself costs one call; the limit is exact.
        EXPECT_EQ(end - start, c.elapsed + kernel().timing().callCost) << c.ms;
    }
}

TEST_F(KernelTest, InfiniteWaitNeverTimesOut) {
    HANDLE ev = nullptr;
    // A value that no wait returns, so the 0 at the end must have come from the release.
    DWORD result = 1234;
    runThread([&] { ev = EventCreate(); });
    ThreadId waiter = kernel().spawn("waiter", [&] { result = WaitForEvent(ev, WAIT_FOREVER); });
    // An hour of virtual time passes with the only thread blocked. That ends at the limit and is
    // not reported as a deadlock.
    RunResult r = kernel().runFor(3600 * kSecond);
    EXPECT_EQ(r.end, RunEnd::LimitReached);
    EXPECT_FALSE(kernel().finished(waiter));
    kernel().spawn("setter", [&] { EventModify(ev, EVENT_SET); });
    kernel().runUntilFinished(waiter, kSecond);
    EXPECT_EQ(result, 0u);
}

// A lower number is more urgent: 100 here against the default of 251. The set switches to the
// released thread before it returns, so "urgent" is recorded between the two entries of the other
// thread.
TEST_F(KernelTest, MoreUrgentThreadPreemptsWhenReleased) {
    HANDLE ev = nullptr;
    std::vector<std::string> order;
    runThread([&] { ev = EventCreate(); });
    kernel().spawn(
        "urgent",
        [&] {
            WaitForEvent(ev, WAIT_FOREVER);
            order.push_back("urgent");
        },
        100);
    kernel().spawn("normal", [&] {
        SleepMs(1);
        order.push_back("before set");
        EventModify(ev, EVENT_SET);
        order.push_back("after set");
    });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(order, (std::vector<std::string>{"before set", "urgent", "after set"}));
}

TEST_F(KernelTest, EqualPrioritiesShareTheCpuInQuanta) {
    // Two busy threads of equal priority alternate every 100 ms of virtual time.
    std::vector<std::pair<std::string, Nanos>> switches;
    std::string last;
    // The loop makes progress because each TickCountMs call costs virtual time. With 250 ms each,
    // a runs from about 0 to 100, b to 200, a to 250 and b to 350, which gives the four turns
    // expected below.
    auto busy = [&](std::string name) {
        return [&, name] {
            DWORD start = TickCountMs();
            while (TickCountMs() - start < 250) {
                // Only a change of thread is recorded, so each entry marks the start of a turn.
                if (last != name) {
                    switches.emplace_back(name, kernel().now());
                    last = name;
                }
            }
        };
    };
    kernel().spawn("a", busy("a"));
    kernel().spawn("b", busy("b"));
    kernel().runUntilIdle(10 * kSecond);
    ASSERT_GE(switches.size(), 4u);
    EXPECT_EQ(switches[0].first, "a");
    EXPECT_EQ(switches[1].first, "b");
    EXPECT_EQ(switches[2].first, "a");
    Nanos quantum = switches[1].second - switches[0].second;
    // A turn can end only at a platform call, so it may overrun the quantum slightly but never
    // fall short of it.
    EXPECT_GE(quantum, 100 * kMillisecond);
    EXPECT_LT(quantum, 100 * kMillisecond + 10 * kMicrosecond);
}

// A sleep of zero does not block; it puts the thread behind others of the same priority, so b gets
// its turn before a goes on.
TEST_F(KernelTest, SleepZeroYieldsToAnEqualThread) {
    std::vector<std::string> order;
    kernel().spawn("a", [&] {
        order.push_back("a1");
        SleepMs(0);
        order.push_back("a2");
    });
    kernel().spawn("b", [&] { order.push_back("b"); });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b", "a2"}));
}

// The empty loop would never end if platform calls were free. It may overrun by about the last
// call, hence the allowance of two microseconds.
TEST_F(KernelTest, BusyWaitOnTickCountEndsAtTheRightVirtualTime) {
    Nanos end = 0;
    runThread([&] {
        DWORD start = TickCountMs();
        while (TickCountMs() - start < 140) {
        }
        end = kernel().now();
    });
    EXPECT_GE(end, 140 * kMillisecond);
    EXPECT_LT(end, 140 * kMillisecond + 2 * kMicrosecond);
}

// Gives the device a tick count that starts just short of its 32-bit end: 51 ms later it reads 0.
class WrappingTickTest : public DeviceTest {
    DeviceOptions options() override {
        DeviceOptions o;
        o.timing.tickStartMs = 0xFFFFFFFFu - 50;
        return o;
    }
};

TEST_F(WrappingTickTest, TickCountWrapsAndDifferencesStayRight) {
    DWORD before = 0, after = 0;
    runThread([&] {
        before = TickCountMs();
        SleepMs(100);
        after = TickCountMs();
    });
    EXPECT_EQ(before, 0xFFFFFFFFu - 50);
    // The count passes the end during the sleep and reads 49 afterwards. Unsigned subtraction
    // still gives 100, which is why callers should compare differences and not the counts
    // themselves.
    EXPECT_LT(after, 100u);
    EXPECT_EQ(after - before, 100u);
}

// Thread b asks for the lock at 1 ms and must wait until 20 ms: the leave at 10 ms undoes only one
// of a's two entries.
TEST_F(KernelTest, LocksAreReentrantAndExclusive) {
    static LockRecord lock;
    std::vector<std::string> order;
    runThread([&] { LockInit(&lock); });
    kernel().spawn("a", [&] {
        LockEnter(&lock);
        LockEnter(&lock);
        order.push_back("a in");
        SleepMs(10);
        LockLeave(&lock);
        order.push_back("a still holds");
        SleepMs(10);
        LockLeave(&lock);
    });
    kernel().spawn("b", [&] {
        SleepMs(1);
        LockEnter(&lock);
        order.push_back("b in");
        LockLeave(&lock);
    });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(order, (std::vector<std::string>{"a in", "a still holds", "b in"}));
}

// Four of these calls are wrong: entering a lock that was never initialised, leaving one not held,
// deleting one that is held, and entering a deleted one. Deleting the held lock is reported but
// does not destroy it, so the leave and the second delete that follow are in order.
TEST_F(KernelTest, LockMisuseIsReportedWithTheCallSite) {
    static LockRecord never;
    static LockRecord lock;
    runThread([&] {
        LockEnter(&never);
        LockInit(&lock);
        LockLeave(&lock);
        LockEnter(&lock);
        LockDelete(&lock);
        LockLeave(&lock);
        LockDelete(&lock);
        LockEnter(&lock);
    });
    // This is a copy, so the texts can still be checked after the kernel's list has been cleared.
    auto misuses = kernel().misuses();
    kernel().clearMisuses();
    ASSERT_EQ(misuses.size(), 4u);
    EXPECT_NE(misuses[0].find("never initialised"), std::string::npos);
    EXPECT_NE(misuses[0].find("kernel_test.cpp"), std::string::npos);
    EXPECT_NE(misuses[0].find("thread \"app\""), std::string::npos);
    EXPECT_NE(misuses[1].find("not held"), std::string::npos);
    EXPECT_NE(misuses[2].find("LockDelete of a lock held"), std::string::npos);
    EXPECT_NE(misuses[3].find("deleted lock"), std::string::npos);
}

// The threads never compete for the locks, so nothing can block. The cycle is found from the order
// alone: a then b in one thread, b then a in the other.
TEST_F(KernelTest, LockOrderCycleIsReportedWithoutADeadlock) {
    expectLockOrderCycles();
    static LockRecord a;
    static LockRecord b;
    runThread([&] {
        LockInit(&a);
        LockInit(&b);
    });
    kernel().spawn("first", [&] {
        LockEnter(&a);
        LockEnter(&b);
        LockLeave(&b);
        LockLeave(&a);
    });
    // Letting the first thread finish before the second exists is what rules out a real deadlock
    // here.
    kernel().runUntilIdle(kSecond);
    kernel().spawn("second", [&] {
        LockEnter(&b);
        LockEnter(&a);
        LockLeave(&a);
        LockLeave(&b);
    });
    RunResult r = kernel().runUntilIdle(kSecond);
    EXPECT_EQ(r.end, RunEnd::Idle);
    ASSERT_EQ(kernel().lockOrderCycles().size(), 1u);
    EXPECT_NE(kernel().lockOrderCycles()[0].find("kernel_test.cpp"), std::string::npos);
    kernel().clearMisuses();
}

TEST_F(KernelTest, DeadlockIsReportedWithEveryThreadAndWhatItWaitsOn) {
    expectLockOrderCycles();
    static LockRecord a;
    static LockRecord b;
    runThread([&] {
        LockInit(&a);
        LockInit(&b);
    });
    ThreadId first = kernel().spawn("first", [&] {
        LockEnter(&a);
        // The sleep gives the other thread time to take its own first lock, so that each then asks
        // for one the other holds.
        SleepMs(1);
        LockEnter(&b);
    });
    kernel().spawn("second", [&] {
        LockEnter(&b);
        SleepMs(1);
        LockEnter(&a);
    });
    RunResult r = kernel().runUntilFinished(first, kSecond);
    EXPECT_EQ(r.end, RunEnd::Deadlock);
    EXPECT_NE(r.report.find("\"first\""), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("\"second\""), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("priority 251"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("held by \"second\""), std::string::npos) << r.report;
    kernel().clearMisuses();  // the cycle report
}

// Thread a sleeps while b sets and reads its own error. With a shared value, a would read 6
// instead of 87.
TEST_F(KernelTest, LastErrorIsPerThread) {
    DWORD a = 0, b = 0;
    kernel().spawn("a", [&] {
        SetError(87);
        SleepMs(5);
        a = GetError();
    });
    kernel().spawn("b", [&] {
        SetError(6);
        b = GetError();
    });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(a, 87u);
    EXPECT_EQ(b, 6u);
}

TEST_F(KernelTest, AllocationFailureInjectionAndLeakCount) {
    void* blocks[4] = {};
    // The second allocation from here on fails and the following ones succeed, so only blocks[1]
    // is null and three blocks are outstanding.
    device().memory().failNth(2);
    runThread([&] {
        for (auto& b : blocks) b = AllocZeroed(16);
    });
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_EQ(blocks[1], nullptr);
    EXPECT_NE(blocks[2], nullptr);
    // The last of the 16 bytes shows that the block was cleared to its end.
    EXPECT_EQ(static_cast<unsigned char*>(blocks[2])[15], 0);
    EXPECT_EQ(device().memory().outstanding(), 3u);
    // From the next allocation on all of them fail, but freeing still works and brings the count
    // back to zero.
    device().memory().failFrom(1);
    // Starts non-null so that the null expected below has to come from the allocation.
    void* none = reinterpret_cast<void*>(1);
    runThread([&] {
        none = AllocZeroed(1);
        FreeMem(blocks[0]);
        FreeMem(blocks[2]);
        FreeMem(blocks[3]);
        FreeMem(nullptr);
    });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(device().memory().outstanding(), 0u);
}

TEST_F(KernelTest, SameSeedSameTraceDifferentSeedDifferentInterleaving) {
    // Runs three equal threads on a new device with the given seed. It returns the kernel's trace
    // hash together with the order in which the threads took turns, so both can be compared
    // between runs.
    auto runWorkload = [](std::uint64_t seed) {
        DeviceOptions options;
        options.seed = seed;
        Device& dev = Device::create(options);
        std::string order;
        for (char name : {'a', 'b', 'c'}) {
            dev.kernel().spawn(std::string(1, name), [&order, name] {
                for (int i = 0; i < 200; ++i) {
                    // The call gives the scheduler a chance to switch threads; a loop without
                    // platform calls would not let the others in.
                    TickCountMs();
                    if (order.empty() || order.back() != name) order.push_back(name);
                }
            });
        }
        dev.kernel().runUntilIdle(kSecond);
        return std::make_pair(dev.kernel().traceHash(), order);
    };
    auto first = runWorkload(7);
    auto again = runWorkload(7);
    auto other = runWorkload(8);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(first.second, again.second);
    EXPECT_NE(first.second, other.second);
    EXPECT_NE(first.first, other.first);
}

// The events are queued with the later one first and must run in order of time, each seeing its
// own due time as the current time. No thread exists, so the kernel moves from one event to the
// next.
TEST_F(KernelTest, DeviceEventsRunAtTheirTimeBetweenThreadSteps) {
    std::vector<Nanos> seen;
    device().events().at(5 * kMillisecond, [&] { seen.push_back(kernel().now()); });
    device().events().at(2 * kMillisecond, [&] { seen.push_back(kernel().now()); });
    kernel().runUntilIdle(kSecond);
    EXPECT_EQ(seen, (std::vector<Nanos>{2 * kMillisecond, 5 * kMillisecond}));
}

TEST_F(KernelTest, RunUntilStopsAtTheLimitAndResumesTheSameThread) {
    int loops = 0;
    ThreadId t = kernel().spawn("spinner", [&] {
        while (TickCountMs() < 1000) ++loops;
    });
    // The limit falls while the thread is inside its loop. The kernel stops exactly there, and the
    // next run call continues the same thread until its tick count reaches 1000.
    RunResult r = kernel().runUntil(500 * kMillisecond);
    EXPECT_EQ(r.end, RunEnd::LimitReached);
    EXPECT_EQ(r.at, 500 * kMillisecond);
    EXPECT_GT(loops, 0);
    r = kernel().runUntilFinished(t, 10 * kSecond);
    EXPECT_EQ(r.end, RunEnd::Finished);
}

TEST_F(KernelTest, BadHandlesFailWithoutCrashing) {
    DWORD wait = 0;
    // Start at 1 so that the expected 0 must come from the calls.
    int closed = 1, modified = 1;
    runThread([&] {
        wait = WaitForEvent(nullptr, 10);
        modified = EventModify(reinterpret_cast<HANDLE>(0x1234), EVENT_SET);
        closed = CloseObject(nullptr);
        HANDLE ev = EventCreate();
        CloseObject(ev);
        EXPECT_EQ(CloseObject(ev), 0);
    });
    EXPECT_EQ(wait, 0xFFFFFFFFu);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(closed, 0);
    // Four calls fail above but two misuses are recorded, so a failing call is not necessarily
    // also reported as a misuse.
    EXPECT_EQ(kernel().misuses().size(), 2u);
    kernel().clearMisuses();
}

TEST_F(KernelTest, ThreadCreateRunsTheRoutineInTheCreatorsProcess) {
    struct Seen {
        std::string process;
        int value = 0;
    };
    // Static because the routine is passed as a plain function pointer: a lambda that captured a
    // local variable could not be converted to one.
    static Seen seen;
    HANDLE handle = nullptr;
    kernel().spawn(
        "creator",
        [&] {
            handle = ThreadCreate(
                [](void* p) -> DWORD {
                    auto& k = Device::current().kernel();
                    // The process is asked for from inside the new thread, to show that it was
                    // inherited from the creator, which was spawned in app.exe.
                    seen.process = k.processOf(k.current());
                    *static_cast<int*>(p) = 42;
                    return 0;
                },
                &seen.value);
        },
        kDefaultPriority, "app.exe");
    kernel().runUntilIdle(kSecond);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(seen.value, 42);
    EXPECT_EQ(seen.process, "app.exe");
}

TEST_F(KernelTest, DebugOutFormatsWideTextsAndKeepsTheVirtualTime) {
    runThread([] {
        SleepMs(3);
        DebugOut(L"IOBase %d\n", 53248);
        DebugOut(L"TempSer=%X,TempPar=%X,subsystemID=%X", 4u, 1u, 0x3014u);
        // Covers padding and both text widths: %5d pads -12 on the left to five places, %-4u pads
        // 7 on the right to four, %04x fills with zeros to 00ab, %s takes wide text and %S narrow
        // text.
        DebugOut(L"[%5d|%-4u|%04x|%c|%s|%%|%S]", -12, 7u, 0xABu, L'Z', L"wide", "narrow");
    });
    const auto& lines = device().debug().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "IOBase 53248\n");
    EXPECT_GE(lines[0].at, 3 * kMillisecond);
    EXPECT_EQ(lines[1].text, "TempSer=4,TempPar=1,subsystemID=3014");
    EXPECT_EQ(lines[2].text, "[  -12|7   |00ab|Z|wide|%|narrow]");
    EXPECT_EQ(lines[0].thread, "app");
}

// The target cuts a debug line at 255 characters; the host keeps all of it, arguments and all.
TEST_F(KernelTest, DebugOutKeepsALongLineWhole) {
    std::u16string wide(300, u'w');
    runThread([&] { DebugOut(L"%s|%d|%S", wptr(wide), 42, "end"); });
    const auto& lines = device().debug().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(300, 'w') + "|42|end");
}

TEST_F(KernelTest, TextHelpersWorkOnSixteenBitUnits) {
    WCHAR buffer[8];
    EXPECT_EQ(TextLength(L"COM1:"), 5u);
    // The texts differ from the sixth unit on, but only five are compared.
    EXPECT_EQ(TextCompareN(L"COM1:", L"COM1:x", 5), 0);
    EXPECT_LT(TextCompareN(L"COM1", L"COM2", 16), 0);
    TextCopyN(buffer, L"abc", 8);
    EXPECT_EQ(toUtf8(buffer), "abc");
    // A copy shorter than the count fills the rest of the buffer with zeros, right up to the last
    // unit.
    EXPECT_EQ(buffer[7], 0);
    EXPECT_EQ(TextFormatN(buffer, 8, L"Port%d", 7), 5);
    EXPECT_EQ(toUtf8(buffer), "Port7");
    // Room for four units holds "Por" and the terminator. The result is -1 and not a length, but
    // the buffer is still terminated.
    EXPECT_EQ(TextFormatN(buffer, 4, L"Port%d", 7), -1);
    EXPECT_EQ(toUtf8(buffer), "Por");
    // Enough for the longest case, 32 binary digits of a 32-bit value and the terminator.
    WCHAR digits[33];
    EXPECT_EQ(toUtf8(TextFromUnsigned(53248, digits, 10)), "53248");
    EXPECT_EQ(toUtf8(TextFromUnsigned(0x3F8, digits, 16)), "3F8");
    EXPECT_EQ(toUtf8(TextFromUnsigned(0, digits, 10)), "0");
    EXPECT_EQ(toUtf8(TextFromUnsigned(35, digits, 36)), "Z");
    EXPECT_EQ(toUtf8(TextFromUnsigned(5, digits, 2)), "101");
    // A radix outside 2 to 36 gives empty text and writes nothing beyond its end.
    for (DWORD radix : {0u, 1u, 37u, 0xFFFFFFFFu}) {
        std::fill(std::begin(digits), std::end(digits), WCHAR('x'));
        EXPECT_EQ(TextFromUnsigned(9, digits, radix), digits) << radix;
        EXPECT_EQ(digits[0], 0) << radix;
        EXPECT_EQ(digits[1], WCHAR('x')) << radix;
    }
}

TEST_F(KernelTest, CallerBufferOpenRefusesANullBufferWithBytesAndOneMadeInaccessible) {
    std::vector<std::uint8_t> block(16);
    struct Row {
        const char* what;
        void* pointer;
        DWORD size;
        DWORD descriptor;
        bool opens;
    };
    const Row rows[] = {
        {"a buffer", block.data(), 8, CALLER_BUFFER_DESCRIPTOR, true},
        {"a null buffer of no bytes", nullptr, 0, CALLER_BUFFER_DESCRIPTOR, true},
        {"a null buffer with bytes", nullptr, 4, CALLER_BUFFER_DESCRIPTOR, false},
        {"another descriptor", block.data(), 8, 3, false},
        {"a buffer made inaccessible", block.data() + 8, 4, CALLER_BUFFER_DESCRIPTOR, false},
    };
    // A single byte at offset 10 is blocked. The last row covers offsets 8 to 11 and is refused
    // for that one byte, while the first row, offsets 0 to 7, is unaffected.
    device().callerBuffers().makeInaccessible(block.data() + 10, 1);
    runThread([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            // Points at itself to begin with, which is neither null nor a row's pointer, so both
            // outcomes have to be written by the call.
            void* mapped = &mapped;
            const LONG result = CallerBufferOpen(&mapped, row.pointer, row.size, row.descriptor);
            if (row.opens) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(mapped, row.pointer);
            } else {
                EXPECT_LT(result, 0);
                EXPECT_EQ(mapped, nullptr);
            }
        }
        EXPECT_LT(CallerBufferOpen(nullptr, block.data(), 16, CALLER_BUFFER_DESCRIPTOR), 0)
            << "no place for the mapped pointer";
    });
}

TEST_F(KernelTest, OutsideInputIsPostedAtTheCurrentVirtualTime) {
    HANDLE ev = nullptr;
    Nanos woke = 0;
    runThread([&] { ev = EventCreate(); });
    ThreadId waiter = kernel().spawn("waiter", [&] {
        WaitForEvent(ev, WAIT_FOREVER);
        woke = kernel().now();
    });
    // Virtual time moves on to 10 ms with the waiter blocked. The posted action must then take
    // effect at that time, not at the time the wait began.
    kernel().runFor(10 * kMillisecond);
    kernel().post([&] { kernel().setEvent(ev, "test"); });
    kernel().runUntilFinished(waiter, kSecond);
    EXPECT_GE(woke, 10 * kMillisecond);
    EXPECT_LT(woke, 11 * kMillisecond);
}

// A thread that only spins on cheap platform calls still sees everything that should interrupt it
// at its next call: an event it scheduled itself, a more urgent thread a device event releases,
// outside input and a stop request from another host thread.
TEST_F(KernelTest, ASpinningThreadRunsTheEventItScheduledAtItsTime) {
    Nanos due = 0, ran = 0, seenAt = 0;
    runThread([&] {
        TickCountMs();
        due = kernel().now() + 10 * kMicrosecond + 1;
        device().events().at(due, [&] { ran = kernel().now(); });
        while (ran == 0) TickCountMs();
        seenAt = kernel().now();
    });
    // The event sees its exact due time as the current time, even though it comes due in the
    // middle of a platform call.
    EXPECT_EQ(ran, due);
    // Seen by the call during which it ran.
    EXPECT_GE(seenAt, due);
    EXPECT_LT(seenAt, due + kernel().timing().callCost);
}

TEST_F(KernelTest, ASpinningThreadIsPreemptedWhenADeviceEventReleasesAMoreUrgentOne) {
    HANDLE ev = nullptr;
    runThread([&] { ev = EventCreate(); });
    Nanos urgentRan = 0;
    kernel().spawn(
        "urgent",
        [&] {
            WaitForEvent(ev, WAIT_FOREVER);
            urgentRan = kernel().now();
        },
        100);
    Nanos spinnerSaw = 0;
    ThreadId spinner = kernel().spawn("spinner", [&] {
        while (urgentRan == 0) TickCountMs();
        spinnerSaw = kernel().now();
    });
    // Lets the urgent thread reach its wait and the spinner enter its loop before the device event
    // is queued.
    kernel().runFor(kMillisecond);
    device().events().at(3 * kMillisecond, [&] { kernel().setEvent(ev, "device"); });
    RunResult r = kernel().runUntilFinished(spinner, kSecond);
    EXPECT_EQ(r.end, RunEnd::Finished) << r.report;
    EXPECT_GE(urgentRan, 3 * kMillisecond);
    // The switch happens within the call the spinner is making when the event comes due; its
    // quantum does not have to run out first.
    EXPECT_LT(urgentRan, 3 * kMillisecond + kernel().timing().callCost + 1);
    EXPECT_GE(spinnerSaw, urgentRan);
}

TEST_F(KernelTest, AThreadTheSpinnerMakesRunnableGetsTheCpuAtTheEndOfTheSpinnersQuantum) {
    // Made runnable by the spinner's own call (not a device event): by creating it, or by
    // setting the event it waits on.
    for (bool bySetting : {false, true}) {
        SCOPED_TRACE(bySetting ? "released by a set" : "created");
        HANDLE ev = nullptr;
        runThread([&] { ev = EventCreate(); });
        Nanos otherRan = 0;
        auto other = [&] {
            if (bySetting) WaitForEvent(ev, WAIT_FOREVER);
            otherRan = kernel().now();
        };
        // Spawned before the spinner, so it is already waiting when the spinner sets the event.
        if (bySetting) kernel().spawn("waiter", other);
        Nanos started = 0;
        // The loop gives up after a second of virtual time, so a switch that never comes fails the
        // checks below instead of spinning on without end.
        runThread([&] {
            started = kernel().now();
            TickCountMs();
            if (bySetting) {
                EventModify(ev, EVENT_SET);
            } else {
                kernel().spawn("created", other);
            }
            while (otherRan == 0 && kernel().now() < started + kSecond) TickCountMs();
        });
        // Both threads have the default priority, so being made runnable does not preempt the
        // spinner. The other thread gets the CPU once the quantum is used up, and no more than a
        // millisecond later.
        EXPECT_GE(otherRan, started + kernel().timing().quantum);
        EXPECT_LT(otherRan, started + kernel().timing().quantum + kMillisecond);
    }
}

TEST_F(KernelTest, ASpinningThreadSeesInputAndStopRequestsFromOtherHostThreads) {
    // Input first, then a stop: each arrives while the spinner is inside its loop.
    for (bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stop request" : "outside input");
        // Atomic because a real host thread polls it. The flag posted is a plain bool, as the
        // kernel runs the posted action on its own side.
        std::atomic<bool> spinning{false};
        bool posted = false;
        // In the stop case the loop has no end of its own, so only the stop request can bring the
        // run back before its limit.
        ThreadId spinner = kernel().spawn("spinner", [&] {
            spinning = true;
            while (stopping || !posted) TickCountMs();
        });
        std::thread outside([&] {
            while (!spinning) std::this_thread::yield();
            if (stopping) {
                kernel().requestStop();
            } else {
                kernel().post([&] { posted = true; });
            }
        });
        RunResult r = kernel().runUntilFinished(spinner, 100 * kSecond);
        // Joined before the variables the host thread refers to go out of scope at the end of this
        // round.
        outside.join();
        EXPECT_EQ(r.end, stopping ? RunEnd::Stopped : RunEnd::Finished);
        EXPECT_LT(r.at, 100 * kSecond);
    }
}
// The wait for the wall clock under real-time pacing ends at once on outside input, so a bridged
// device answers its host side without waiting for virtual time to come due.
TEST(RealTimePacerTest, AWaitForTheWallClockEndsOnInputOrAStopRequest) {
    for (bool stop : {false, true}) {
        OutsideInput input;
        RealTimePacer pacer;
        pacer.setOn(true);
        // Ties virtual time 0 to the present moment, so the wait below would otherwise last a real
        // hour.
        pacer.restart(0);
        if (stop) {
            // The request is made before the wait starts, so the wait has to notice something
            // already pending as well as something that arrives later.
            input.requestStop();
        } else {
            input.post([] {});
        }
        EXPECT_FALSE(pacer.waitUntil(3600 * kSecond, input)) << (stop ? "stop" : "input");
    }
}

TEST(RealTimePacerTest, TheLagIsHowFarVirtualTimeIsBehindTheWallClock) {
    RealTimePacer pacer;
    // Makes 10 s of virtual time correspond to the present moment. A virtual time of 0 is then at
    // least 10 s behind, and one ahead of the clock has a lag of 0 instead of a negative value.
    pacer.restart(10 * kSecond);
    EXPECT_EQ(pacer.lag(0), 0u);  // not paced
    pacer.setOn(true);
    EXPECT_GE(pacer.lag(0), 10 * kSecond);
    EXPECT_EQ(pacer.lag(3600 * kSecond), 0u);  // ahead of it
    OutsideInput none;
    EXPECT_TRUE(pacer.waitUntil(10 * kSecond, none));  // already reached: no wait
}

}  // namespace
}  // namespace zan::sim

namespace zan::sim {
namespace {

TEST_F(KernelTest, OutsideInputThatWakesTheBlockingThreadItselfLeavesTheSchedulerSound) {
    // The posted action is found while the waiter itself is giving up the CPU (its quantum long
    // spent): it must wake the waiter, not switch threads from inside the hand-over.
    HANDLE ev = nullptr;
    runThread([&] { ev = EventCreate(); });
    Nanos woke = 0;
    ThreadId waiter = kernel().spawn("waiter", [&] {
        EXPECT_EQ(WaitForEvent(ev, WAIT_FOREVER), 0u);
        woke = kernel().now();
    });
    // The device event does not set the event itself but posts an action that does, so the wake
    // arrives as outside input. It comes 300 ms on, well after a quantum of 100 ms.
    device().events().at(kernel().now() + 300 * kMillisecond,
                         [&] { kernel().post([&] { kernel().setEvent(ev, "outside"); }); });
    RunResult r = kernel().runUntilFinished(waiter, kSecond);
    EXPECT_EQ(r.end, RunEnd::Finished) << r.report;
    EXPECT_GE(woke, 300 * kMillisecond);
    EXPECT_LT(woke, 301 * kMillisecond);
}

// ---- the application interface's objects --------------------------------------------------------

TEST_F(KernelTest, AWaitOnSeveralObjectsEndsOnTheOneADeviceEventSets) {
    Kernel& k = kernel();
    runThread([&] {
        void* manual = k.createEvent("manual", true, false);
        void* automatic = k.createEvent("automatic", false, false);
        // As an interrupt would: from a device event, 3 ms on.
        k.events().at(k.now() + 3 * kMillisecond,
                      [&k, automatic] { k.setEvent(automatic, "isr"); });
        // The position in this array is what the wait returns, so the automatic event answers as
        // 1.
        void* both[2] = {manual, automatic};
        Nanos t0 = k.now();
        EXPECT_EQ(k.waitAny(both, 2, 1000, "test"), 1u);
        EXPECT_EQ(k.now() - t0, 3 * kMillisecond);  // the wait started at once
        // The auto-reset event was taken by the wait; the other is as it was.
        EXPECT_EQ(k.waitAny(both, 2, 0, "test"), Kernel::kWaitTimeout);
        k.closeHandle(manual);
        k.closeHandle(automatic);
    });
}

// A wait on several objects must be withdrawn from all of them when one ends it. If the waiter
// stayed listed on the second event, the later set would be spent on a thread that has already
// finished.
TEST_F(KernelTest, AWaiterEndedByOneObjectLeavesTheOthers) {
    Kernel& k = kernel();
    void* first = nullptr;
    void* second = nullptr;
    ThreadId waiter = -1;
    runThread([&] {
        first = k.createEvent("first", false, false);
        second = k.createEvent("second", false, false);
        waiter = k.spawn("waiter", [&] {
            void* both[2] = {first, second};
            EXPECT_EQ(k.waitAny(both, 2, 0xFFFFFFFFu, "test"), 0u);
        });
        // Gives the new thread time to block on both events before the first is set.
        k.sleep(kMillisecond);
        k.setEvent(first, "test");
        k.sleep(kMillisecond);
        EXPECT_TRUE(k.finished(waiter));
        // Nobody waits on the second any more: its set stays for the next wait.
        k.setEvent(second, "test");
        EXPECT_EQ(k.waitEvent(second, 0, "test"), 0u);
    });
}

TEST_F(KernelTest, AReleasedMutexGoesToTheMostUrgentWaiter) {
    Kernel& k = kernel();
    std::vector<std::string> order;
    runThread([&] {
        // Created already owned by this thread, which is why the waiters spawned below have to
        // block.
        void* mutex = k.createMutex("m", true);
        void* self[1] = {mutex};
        EXPECT_EQ(k.waitAny(self, 1, 0, "test"), 0u);  // the owner again: count 2
        for (auto [name, priority] : {std::pair{"late urgent", 200}, std::pair{"normal", 251}}) {
            std::string who = name;
            k.spawn(
                who,
                [&k, &order, mutex, who] {
                    void* m[1] = {mutex};
                    EXPECT_EQ(k.waitAny(m, 1, 0xFFFFFFFFu, "test"), 0u);
                    order.push_back(who);
                    EXPECT_EQ(k.releaseMutex(mutex), Kernel::MutexRelease::Released);
                },
                priority);
        }
        // Both waiters block on the mutex during this sleep, before the first release.
        k.sleep(kMillisecond);
        // This undoes one of the two holds, so the mutex stays with this thread and no waiter may
        // run.
        EXPECT_EQ(k.releaseMutex(mutex), Kernel::MutexRelease::Released);
        EXPECT_TRUE(order.empty()) << "still owned once";
        EXPECT_EQ(k.releaseMutex(mutex), Kernel::MutexRelease::Released);
        k.sleep(kMillisecond);
        // By now both waiters have taken the mutex and given it back, so this thread no longer
        // owns it. Releasing something that is not a mutex gives a different answer.
        EXPECT_EQ(k.releaseMutex(mutex), Kernel::MutexRelease::NotOwner);
        EXPECT_EQ(k.releaseMutex(nullptr), Kernel::MutexRelease::NotAMutex);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"late urgent", "normal"}));
}

TEST_F(KernelTest, AThreadsHandleIsSignalledFromItsEndOn) {
    Kernel& k = kernel();
    runThread([&] {
        ThreadId worker = k.spawn("worker", [&k] { k.sleep(5 * kMillisecond); });
        void* handle[1] = {k.createThreadHandle(worker)};
        // The worker sleeps for 5 ms, so a limit of 1 ms runs out while it is still alive.
        EXPECT_EQ(k.waitAny(handle, 1, 1, "test"), Kernel::kWaitTimeout);
        EXPECT_EQ(k.waitAny(handle, 1, 0xFFFFFFFFu, "test"), 0u);
        // Unlike an auto-reset event, the ended thread stays signalled: the wait before this one
        // did not use the signal up.
        EXPECT_EQ(k.waitAny(handle, 1, 0, "test"), 0u);
        k.closeHandle(handle[0]);
        EXPECT_EQ(k.waitAny(handle, 1, 0, "test"), Kernel::kWaitFailed);
    });
}

// No thread has the number 99. Its handle can be created, but a wait on it fails at once, even
// without a limit, where it could otherwise block for good.
TEST_F(KernelTest, AHandleOfNoThreadFailsAWait) {
    Kernel& k = kernel();
    runThread([&] {
        void* handle[1] = {k.createThreadHandle(99)};
        EXPECT_EQ(k.waitAny(handle, 1, 0, "test"), Kernel::kWaitFailed);
        EXPECT_EQ(k.waitAny(handle, 1, 0xFFFFFFFFu, "test"), Kernel::kWaitFailed);
        k.closeHandle(handle[0]);
    });
}

// Only a simulated thread may wait. The call is refused even though the mutex is free and the
// limit is 0, and it must not leave the mutex owned.
TEST_F(KernelTest, AWaitOnObjectsFromOutsideTheDeviceIsAMisuse) {
    void* mutex[1] = {kernel().createMutex("m", false)};
    EXPECT_EQ(kernel().waitAny(mutex, 1, 0, "test"), Kernel::kWaitFailed);
    ASSERT_EQ(kernel().misuses().size(), 1u);
    kernel().clearMisuses();
    // The mutex is still free for a thread.
    runThread([&] {
        EXPECT_EQ(kernel().waitAny(mutex, 1, 0, "test"), 0u);
        EXPECT_EQ(kernel().releaseMutex(mutex[0]), Kernel::MutexRelease::Released);
    });
}

TEST_F(KernelTest, AReportNamesWhatAThreadIsDoing) {
    struct Doing final : Activity {
        std::string describe() const override { return "ReadFile on COM2:"; }
    };
    Kernel& k = kernel();
    // Static because the kernel is handed a pointer to it and reads it for the report while the
    // thread sleeps.
    static Doing doing;
    ThreadId reader = k.spawn("reader", [&k] {
        k.setActivity(&doing);
        k.sleep(kSecond);
        k.setActivity(nullptr);
    });
    // Stops while the reader is in its one-second sleep, so the report shows both the activity and
    // what the thread is blocked on.
    k.runFor(kMillisecond);
    // The double colon is expected: the first belongs to the name COM2: and the second is the
    // report's own separator.
    EXPECT_NE(k.describeThread(reader).find("\"reader\" (device.exe, priority 251): in ReadFile on "
                                            "COM2:: sleeps"),
              std::string::npos)
        << k.describeThread(reader);
    k.runUntilFinished(reader, 2 * kSecond);
    // The reader cleared its activity before it ended, so the text must be gone from its
    // description.
    EXPECT_EQ(k.describeThread(reader).find("ReadFile"), std::string::npos);
}

}  // namespace
}  // namespace zan::sim
