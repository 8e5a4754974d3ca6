// The platform's threads, events, mutexes, waits, critical sections and interlocked operations
// as a CE application calls them, on the simulated kernel: results, last errors and the exact
// virtual times at which waits end.
#include <string>
#include <vector>

#include "tests/support/comm_api_fixture.h"

namespace zan::test {
namespace {

using Routine = DWORD (*)(LPVOID);

// Test bodies are lambdas passed to run(), while thread routines are captureless lambdas, since
// only those convert to the plain function pointer Routine. A routine therefore reaches shared
// data through function-local statics or its LPVOID parameter. Statics outlive the body, so a test
// assigns their start values again on entry. Times are compared exactly because the clock is
// virtual: t0 is taken just before a wait and since() gives what that wait cost.
class CeThreads : public CommApiTest {
  protected:
    // Virtual milliseconds since t0.
    static DWORD since(DWORD t0) { return GetTickCount() - t0; }
};

// The check on the handle is not fatal, so after a failed creation the caller still gets NULL back
// and carries on. The caller owns the returned handle and has to close it.
HANDLE startThread(Routine routine, void* parameter, DWORD flags = 0, DWORD* id = nullptr) {
    HANDLE h = CreateThread(NULL, 0, routine, parameter, flags, id);
    EXPECT_NE(h, (HANDLE)NULL);
    return h;
}

// The start value 0xEEEE differs from every exit code expected in this file, so a call that fails
// without writing the code also fails the caller's comparison.
DWORD exitCodeOf(HANDLE thread) {
    DWORD code = 0xEEEE;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST_F(CeThreads, AThreadRunsItsRoutineAndEndsWithItsResult) {
    run([] {
        static LONG seen = 0;
        seen = 0;
        DWORD id = 0;
        HANDLE t = startThread(
            [](LPVOID p) -> DWORD {
                // The parameter carries a plain number in a pointer, here 7, so the routine needs
                // no shared memory to receive it.
                seen = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(p));
                Sleep(50);
                return 42;
            },
            reinterpret_cast<void*>(7), 0, &id);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());
        // Same priority: the new thread runs at the creator's next wait.
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(exitCodeOf(t), STILL_ACTIVE);
        // The new thread has not run yet, so its Sleep(50) starts at this same virtual instant,
        // when the first wait gives way to it. The short wait ends at 10, and the endless one
        // lasts the remaining 40 and ends at 50, both measured from t0.
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
        EXPECT_EQ(since(t0), 10u);
        EXPECT_EQ(seen, 7);
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(since(t0), 50u);
        EXPECT_EQ(exitCodeOf(t), 42u);
        // A finished thread stays signalled for every later wait.
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(t));
        // A marker value is put in the last error first, so the value read afterwards must have
        // been set by the call under test and cannot be left over from an earlier one.
        SetLastError(kUntouched);
        EXPECT_FALSE(CloseHandle(t));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(t, &code));
    });
}

TEST_F(CeThreads, TheThreadIdIsTheOneTheThreadSees) {
    run([] {
        static DWORD inside = 0;
        inside = 0;
        DWORD id = 0;
        HANDLE t = startThread(
            [](LPVOID) -> DWORD {
                inside = GetCurrentThreadId();
                return 0;
            },
            NULL, 0, &id);
        // Waiting for the thread to end guarantees that inside has been written before it is
        // compared with the id that the creation returned.
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(inside, id);
        CloseHandle(t);
    });
}

TEST_F(CeThreads, ClosingAThreadsHandleLeavesItRunning) {
    run([] {
        static HANDLE done = NULL;
        // The event stands in for the thread's handle: once that is closed, the thread can no
        // longer be waited on, so it reports through SetEvent that it got to its end.
        done = CreateEvent(NULL, TRUE, FALSE, NULL);
        HANDLE t = startThread(
            [](LPVOID) -> DWORD {
                Sleep(30);
                SetEvent(done);
                return 0;
            },
            NULL);
        // The handle is closed before the thread has run at all, since an equal thread first runs
        // at the creator's next wait. The thread must therefore start, sleep and set the event
        // with no handle open to it.
        EXPECT_TRUE(CloseHandle(t));
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(since(t0), 30u);
        CloseHandle(done);
    });
}

TEST_F(CeThreads, ClosingAnEventLeavesItsWaiterWaiting) {
    run([] {
        static HANDLE event = NULL;
        static DWORD result = 0;
        // Zero is also the value of WAIT_OBJECT_0, so the WAIT_TIMEOUT expected at the end can
        // only have been stored by the waiter.
        result = 0;
        event = CreateEvent(NULL, FALSE, FALSE, NULL);
        HANDLE waiter = startThread(
            [](LPVOID) -> DWORD {
                result = WaitForSingleObject(event, 50);
                return 0;
            },
            NULL);
        // The pause lets the waiter start and block on the event before the handle is closed.
        // Without it the wait would begin on a handle that is already closed.
        Sleep(10);
        EXPECT_TRUE(CloseHandle(event));
        // The waiter began its 50 ms wait at 0 and 10 ms have passed, so 40 remain. Closing the
        // handle neither wakes the waiter nor fails its wait; it runs to its own time-out.
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(waiter, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(since(t0), 40u);
        EXPECT_EQ(result, WAIT_TIMEOUT);
        CloseHandle(waiter);
    });
}

TEST_F(CeThreads, ASuspendedThreadWaitsForResumeThread) {
    run([] {
        static LONG ran = 0;
        ran = 0;
        HANDLE t = startThread(
            [](LPVOID) -> DWORD {
                ran = 1;
                return 5;
            },
            NULL, CREATE_SUSPENDED);
        // A thread that was merely runnable would get its turn during this sleep, so ran still
        // being 0 shows that the suspension holds it.
        Sleep(100);
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(exitCodeOf(t), STILL_ACTIVE);
        // ResumeThread returns the suspend count from before the call: 1 for a thread created
        // suspended, which now becomes runnable. The later call gives 0, here on a thread that has
        // already ended but whose handle is still open.
        EXPECT_EQ(ResumeThread(t), 1u);
        EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_OBJECT_0);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(ResumeThread(t), 0u);  // not suspended
        EXPECT_EQ(exitCodeOf(t), 5u);
        CloseHandle(t);
    });
}

TEST_F(CeThreads, RefusedCreations) {
    run([] {
        SetLastError(kUntouched);
        EXPECT_EQ(CreateThread(NULL, 0, NULL, NULL, 0, NULL), (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        Routine nothing = [](LPVOID) -> DWORD { return 0; };
        SetLastError(kUntouched);
        // An unknown creation flag is refused outright and not ignored. The routine is valid here,
        // so the flag alone causes the error.
        EXPECT_EQ(CreateThread(NULL, 0, nothing, NULL, 0x8, NULL), (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // The stack reservation is accepted (every simulated stack has 1 MiB).
        HANDLE t =
            CreateThread(NULL, 64 * 1024, nothing, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        ASSERT_NE(t, (HANDLE)NULL);
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    });
}

TEST_F(CeThreads, PrioritiesAreThePlatformsLevels) {
    run([] {
        // The eight levels are the kernel's 248..255; normal is 251.
        HANDLE self = GetCurrentThread();
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
        EXPECT_EQ(CeGetThreadPriority(self), 251);
        // The captureless routine record can use this list because it is static. It is cleared
        // because its contents would otherwise carry over if the body ran again in the same
        // process.
        static std::vector<int>* order = new std::vector<int>;
        order->clear();
        Routine record = [](LPVOID p) -> DWORD {
            order->push_back(static_cast<int>(reinterpret_cast<std::uintptr_t>(p)));
            return 0;
        };
        // Creating the thread suspended allows its priority to be set before it runs its first
        // instruction.
        HANDLE t = startThread(record, reinterpret_cast<void*>(1), CREATE_SUSPENDED);
        // The eight levels map to 248 plus the level, and a lower number is more urgent.
        // THREAD_PRIORITY_HIGHEST is 1, giving 249, which comes before the creator's 251.
        EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
        EXPECT_EQ(CeGetThreadPriority(t), 249);
        EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
        // A more urgent thread made runnable runs at once, inside the call that released it.
        ResumeThread(t);
        // The creator adds its 0 only after ResumeThread has returned. Finding 1 ahead of it
        // proves that the thread ran within that call.
        order->push_back(0);
        EXPECT_EQ(*order, (std::vector<int>{1, 0}));
        CloseHandle(t);

        HANDLE low = startThread(record, reinterpret_cast<void*>(2), CREATE_SUSPENDED);
        // Priority 100 is more urgent than all eight levels and has no level of its own, so
        // GetThreadPriority reports the nearest one, THREAD_PRIORITY_TIME_CRITICAL, while the CE
        // call gives the exact number.
        EXPECT_TRUE(CeSetThreadPriority(low, 100));
        EXPECT_EQ(CeGetThreadPriority(low), 100);
        EXPECT_EQ(GetThreadPriority(low), THREAD_PRIORITY_TIME_CRITICAL);
        SetLastError(kUntouched);
        // Levels run from 0 to 7, so 8 is the first one refused. The CE calls take 0 to 255, so
        // 256 and -1 lie just outside either end. After all three refusals the priority must still
        // be 100.
        EXPECT_FALSE(SetThreadPriority(low, 8));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(CeSetThreadPriority(low, 256));
        EXPECT_FALSE(CeSetThreadPriority(low, -1));
        EXPECT_EQ(CeGetThreadPriority(low), 100);
        ResumeThread(low);
        WaitForSingleObject(low, INFINITE);
        CloseHandle(low);

        // An event is a valid handle of the wrong kind, so the priority calls must check the type
        // of the object and not just that the handle is open.
        HANDLE event = CreateEvent(NULL, FALSE, FALSE, NULL);
        SetLastError(kUntouched);
        EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
        CloseHandle(event);
    });
}

TEST_F(CeThreads, SleepZeroGivesWayToAnEqualThread) {
    run([] {
        static LONG ran = 0;
        ran = 0;
        HANDLE t = startThread(
            [](LPVOID) -> DWORD {
                ran = 1;
                return 0;
            },
            NULL);
        EXPECT_EQ(ran, 0);
        DWORD t0 = GetTickCount();
        // Sleep(0) gives up the processor without letting time pass: the equal thread runs to its
        // end, yet the clock still shows t0.
        Sleep(0);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(since(t0), 0u);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    });
}

// ---- events -------------------------------------------------------------------------------------

// How many of n waiting threads one operation on the event releases, and whether it stays
// signalled afterwards.
struct EventCase {
    const char* name;
    BOOL manual;
    BOOL (*operation)(HANDLE);
    // Counted out of the three threads that wait on the event when the operation is called.
    int released;
    // Found by a wait with a zero time-out once the released threads have run.
    bool signalledAfter;
};

// For each case three threads block on a fresh event, one operation is applied, and the number
// that woke is compared with the table. An auto-reset event lets one waiter through and a
// manual-reset event lets all three through; a pulse differs from a set only in leaving a
// manual-reset event clear.
TEST_F(CeThreads, EachEventOperationReleasesThePlatformsWaiters) {
    const EventCase cases[] = {
        {"auto-reset set", FALSE, SetEvent, 1, false},
        {"auto-reset pulse", FALSE, PulseEvent, 1, false},
        {"auto-reset reset", FALSE, ResetEvent, 0, false},
        {"manual-reset set", TRUE, SetEvent, 3, true},
        {"manual-reset pulse", TRUE, PulseEvent, 3, false},
        {"manual-reset reset", TRUE, ResetEvent, 0, false},
    };
    run([&] {
        static HANDLE event = NULL;
        static LONG released = 0;
        released = 0;
        for (const EventCase& c : cases) {
            // The static handle is reused for every case. That works because all three waiters are
            // joined at the end of a case, so none of them can read the next case's event by
            // mistake.
            event = CreateEvent(NULL, c.manual, FALSE, NULL);
            ASSERT_NE(event, (HANDLE)NULL);
            released = 0;
            HANDLE waiters[3];
            for (HANDLE& w : waiters) {
                w = startThread(
                    [](LPVOID) -> DWORD {
                        // The 100 ms limit lets the waiters that were not released end by
                        // themselves. Only a wait ended by the signal counts as released.
                        if (WaitForSingleObject(event, 100) == WAIT_OBJECT_0) {
                            InterlockedIncrement(&released);
                        }
                        return 0;
                    },
                    NULL);
            }
            Sleep(10);  // all three wait
            EXPECT_TRUE(c.operation(event)) << c.name;
            // Gives the released threads time to run and count themselves. Only 20 ms have passed
            // by then, so no waiter has reached its 100 ms time-out.
            Sleep(10);
            EXPECT_EQ(released, c.released) << c.name;
            EXPECT_EQ(WaitForSingleObject(event, 0),
                      c.signalledAfter ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << c.name;
            // Waiters that were passed over finish at their time-out, well within the 1000 ms
            // allowed. All of them have to end before the event is closed and replaced.
            for (HANDLE w : waiters) {
                EXPECT_EQ(WaitForSingleObject(w, 1000), WAIT_OBJECT_0) << c.name;
                CloseHandle(w);
            }
            CloseHandle(event);
        }
    });
}

TEST_F(CeThreads, EventsKeepOrClearTheirSignal) {
    run([] {
        HANDLE automatic = CreateEvent(NULL, FALSE, TRUE, NULL);
        HANDLE manual = CreateEvent(NULL, TRUE, TRUE, NULL);
        // Initially signalled; an auto-reset event clears with the wait it satisfies.
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(manual));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
        // A set with nobody waiting stays for the next wait; a pulse leaves nothing.
        EXPECT_TRUE(SetEvent(automatic));
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(PulseEvent(automatic));
        EXPECT_TRUE(PulseEvent(manual));
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
        // EventModify is the single CE call behind the three event operations, which are numbered
        // pulse 1, reset 2 and set 3. The 4 tried next is therefore no operation and is refused.
        EXPECT_TRUE(EventModify(manual, EVENT_SET));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        SetLastError(kUntouched);
        EXPECT_FALSE(EventModify(manual, 4));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(automatic);
        CloseHandle(manual);
        SetLastError(kUntouched);
        EXPECT_FALSE(SetEvent(manual));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

TEST_F(CeThreads, NamedEventsAreOneObject) {
    run([] {
        // A successful creation also writes the last error: ERROR_SUCCESS for a new object,
        // ERROR_ALREADY_EXISTS for an opened one. As both return a valid handle, this is how a
        // caller tells them apart, and the marker proves that the success value was really
        // written.
        SetLastError(kUntouched);
        HANDLE first = CreateEvent(NULL, TRUE, FALSE, TEXT("ready"));
        ASSERT_NE(first, (HANDLE)NULL);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        // The second creation opens the first: its own kind and state are ignored.
        HANDLE second = CreateEvent(NULL, FALSE, TRUE, TEXT("ready"));
        ASSERT_NE(second, (HANDLE)NULL);
        // Each creation gives a handle of its own, even to the same object. That is why first can
        // be closed below while second goes on working.
        EXPECT_NE(second, first);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(first));
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // manual, as first made
        // Names are case sensitive, and each kind has its own.
        SetLastError(kUntouched);
        HANDLE other = CreateEvent(NULL, FALSE, FALSE, TEXT("Ready"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        HANDLE mutex = CreateMutex(NULL, FALSE, TEXT("ready"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
        // The object lives while any handle does; then the name is free again.
        CloseHandle(first);
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
        CloseHandle(second);
        SetLastError(kUntouched);
        // With both handles closed the old object is gone, so this creation makes a new one. It
        // starts unsignalled, although the earlier event was still set when its last handle was
        // closed.
        HANDLE again = CreateEvent(NULL, FALSE, FALSE, TEXT("ready"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
        // An empty name is a name.
        HANDLE empty = CreateEvent(NULL, FALSE, FALSE, TEXT(""));
        HANDLE empty2 = CreateEvent(NULL, FALSE, FALSE, TEXT(""));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        for (HANDLE h : {other, mutex, again, empty, empty2}) EXPECT_TRUE(CloseHandle(h));
    });
}

TEST_F(CeThreads, RefusedNames) {
    run([] {
        // The limit is MAX_PATH characters: one more is refused here, and the same string cut to
        // exactly MAX_PATH is accepted below. The other refused name is short and fails for its
        // backslash.
        std::u16string longName(MAX_PATH + 1, u'x');
        const WCHAR* names[] = {TEXT("a\\b"), reinterpret_cast<const WCHAR*>(longName.c_str())};
        for (const WCHAR* name : names) {
            SetLastError(kUntouched);
            EXPECT_EQ(CreateEvent(NULL, FALSE, FALSE, name), (HANDLE)NULL);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            SetLastError(kUntouched);
            EXPECT_EQ(CreateMutex(NULL, FALSE, name), (HANDLE)NULL);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        longName.resize(MAX_PATH);
        HANDLE h =
            CreateEvent(NULL, FALSE, FALSE, reinterpret_cast<const WCHAR*>(longName.c_str()));
        EXPECT_NE(h, (HANDLE)NULL);
        CloseHandle(h);
    });
}

// ---- waits -------------------------------------------------------------------------------------

TEST_F(CeThreads, WaitForMultipleObjectsGivesTheFirstSignalled) {
    run([] {
        HANDLE events[3];
        // The events are auto-reset, so a successful wait clears the one it reports. Repeated
        // zero-time waits can then show which event was consumed and which were left alone.
        for (HANDLE& e : events) e = CreateEvent(NULL, FALSE, FALSE, NULL);
        // None: the time-out, exactly.
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 25), WAIT_TIMEOUT);
        EXPECT_EQ(since(t0), 25u);
        // Several signalled: the lowest index, and only that one is consumed.
        SetEvent(events[2]);
        SetEvent(events[1]);
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
        // Signalled while waiting: that one, at that time; the others stay as they were.
        static HANDLE late = NULL;
        late = events[2];
        HANDLE setter = startThread(
            [](LPVOID) -> DWORD {
                Sleep(40);
                SetEvent(late);
                return 0;
            },
            NULL);
        // The setter has not run yet and starts its Sleep(40) when this wait begins, so the wait
        // ends 40 ms after t0.
        t0 = GetTickCount();
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
        EXPECT_EQ(since(t0), 40u);
        // A wait that timed out left no trace on the objects.
        SetEvent(events[0]);
        EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
        // One object twice: the lower index.
        HANDLE twice[3] = {events[1], events[0], events[0]};
        SetEvent(events[0]);
        EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0 + 1);
        // The first setter has already used late, since its signal ended the previous wait, so the
        // variable can be pointed at another event.
        late = events[0];
        HANDLE again = startThread(
            [](LPVOID) -> DWORD {
                // The delay makes the main thread block first, so the doubled handle is also tried
                // when a waiting thread is woken and not only when the signal is already there.
                Sleep(5);
                SetEvent(late);
                return 0;
            },
            NULL);
        EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);  // taken once
        WaitForSingleObject(again, INFINITE);
        CloseHandle(again);
        WaitForSingleObject(setter, INFINITE);
        CloseHandle(setter);
        for (HANDLE e : events) CloseHandle(e);
    });
}

TEST_F(CeThreads, RefusedWaits) {
    run([] {
        // Auto-reset and signalled from the start: if a refused wait took the signal, the accepted
        // wait after the loop would time out.
        HANDLE e = CreateEvent(NULL, FALSE, TRUE, NULL);
        HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // One entry more than the limit, all the same event, so the array serves both the refused
        // count and the largest accepted one.
        HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
        for (HANDLE& h : many) h = e;
        struct Refused {
            const char* name;
            DWORD count;
            const HANDLE* handles;
            BOOL all;
            DWORD error;
        };
        // The signalled event comes first and the unsuitable handle second. A wait that took the
        // first signalled object before checking the rest would succeed, so these cases require
        // the whole array to be checked first.
        HANDLE withPort[2] = {e, port};
        HANDLE withBad[2] = {e, INVALID_HANDLE_VALUE};
        const Refused cases[] = {
            {"wait for all (the platform waits for any)", 1, many, TRUE, ERROR_INVALID_PARAMETER},
            {"no objects", 0, many, FALSE, ERROR_INVALID_PARAMETER},
            {"more than MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE,
             ERROR_INVALID_PARAMETER},
            {"no array", 1, NULL, FALSE, ERROR_INVALID_PARAMETER},
            {"a port is no object to wait on", 2, withPort, FALSE, ERROR_INVALID_HANDLE},
            {"an invalid handle", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
        };
        for (const Refused& c : cases) {
            SetLastError(kUntouched);
            EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        // Nothing refused consumed the signal.
        EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
        SetLastError(kUntouched);
        EXPECT_EQ(WaitForSingleObject(port, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        CloseHandle(port);
        CloseHandle(e);
    });
}

TEST_F(CeThreads, WaitForMultipleObjectsOverAThreadAndAnEvent) {
    struct Case {
        const char* name;
        DWORD threadMs;  // the thread ends after this
        DWORD eventMs;   // another thread sets the event after this
        // Passed to the wait on both objects, in virtual milliseconds.
        DWORD timeout;
        DWORD result;
        // When the wait must end, counted from its start: the smallest of the two delays and the
        // time-out.
        DWORD at;
    };
    const Case cases[] = {
        {"the thread ends first", 20, 50, INFINITE, WAIT_OBJECT_0, 20},
        {"the event comes first", 50, 20, INFINITE, WAIT_OBJECT_0 + 1, 20},
        {"neither in time", 50, 50, 30, WAIT_TIMEOUT, 30},
    };
    run([&] {
        static DWORD delays[2];
        static HANDLE event = NULL;
        for (const Case& c : cases) {
            // Both routines read these statics only when they first run, which is at the main
            // thread's wait below. They can be overwritten for each case because both threads are
            // joined before the next one begins.
            delays[0] = c.threadMs;
            delays[1] = c.eventMs;
            event = CreateEvent(NULL, FALSE, FALSE, NULL);
            HANDLE worker = startThread(
                [](LPVOID) -> DWORD {
                    Sleep(delays[0]);
                    return 3;
                },
                NULL);
            HANDLE setter = startThread(
                [](LPVOID) -> DWORD {
                    Sleep(delays[1]);
                    SetEvent(event);
                    return 0;
                },
                NULL);
            // The order fixes the results in the table: index 0 is the thread and index 1 the
            // event.
            HANDLE objects[2] = {worker, event};
            DWORD t0 = GetTickCount();
            EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, c.timeout), c.result) << c.name;
            EXPECT_EQ(since(t0), c.at) << c.name;
            // In the last case the wait gave up at 30 while the thread runs until 50, so this
            // waits 20 ms more. Only then can its exit code be read as 3 and not STILL_ACTIVE.
            EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0) << c.name;
            EXPECT_EQ(exitCodeOf(worker), 3u) << c.name;
            // The setter must have made its SetEvent call before the event's handle is closed.
            WaitForSingleObject(setter, INFINITE);
            for (HANDLE h : {worker, setter, event}) CloseHandle(h);
        }
    });
}

// ---- mutexes ------------------------------------------------------------------------------------

TEST_F(CeThreads, AMutexHasOneOwnerAtATime) {
    run([] {
        static HANDLE mutex = NULL;
        static std::vector<std::string>* log = new std::vector<std::string>;
        log->clear();
        // Created already owned by the main thread. The wait that follows takes it a second time,
        // so two releases are needed before another thread can have it.
        mutex = CreateMutex(NULL, TRUE, NULL);
        ASSERT_NE(mutex, (HANDLE)NULL);
        // The owner may take it again; it must release as often.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        HANDLE other = startThread(
            [](LPVOID) -> DWORD {
                // The routine writes to the log whatever goes wrong. The final comparison allows
                // exactly two entries, so any complaint makes the test fail.
                SetLastError(kUntouched);
                if (ReleaseMutex(mutex)) log->push_back("released what it did not own");
                if (GetLastError() != static_cast<DWORD>(ERROR_NOT_OWNER)) log->push_back("error");
                if (WaitForSingleObject(mutex, 10) != WAIT_TIMEOUT) log->push_back("took it");
                DWORD r = WaitForSingleObject(mutex, INFINITE);
                log->push_back(r == WAIT_OBJECT_0 ? "owner" : "failed");
                Sleep(20);
                ReleaseMutex(mutex);
                return 0;
            },
            NULL);
        // By 30 the other thread has been refused the release, has timed out at 10 and is blocked
        // in its endless wait. The first release below therefore happens with a waiter present,
        // and must still not hand the mutex over.
        Sleep(30);
        EXPECT_TRUE(ReleaseMutex(mutex));
        Sleep(5);
        EXPECT_TRUE(log->empty());  // still owned once
        log->push_back("main releases");
        EXPECT_TRUE(ReleaseMutex(mutex));
        // Lets the waiter run, log its ownership and begin its Sleep(20) with no time passing, so
        // the main thread's own wait below lasts exactly 20.
        Sleep(0);
        // Handed to the waiter; the main thread waits its turn.
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(since(t0), 20u);
        EXPECT_EQ(*log, (std::vector<std::string>{"main releases", "owner"}));
        EXPECT_TRUE(ReleaseMutex(mutex));
        SetLastError(kUntouched);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        WaitForSingleObject(other, INFINITE);
        CloseHandle(other);
        // A named mutex opened again keeps its owner.
        HANDLE named = CreateMutex(NULL, TRUE, TEXT("port lock"));
        HANDLE again = CreateMutex(NULL, TRUE, TEXT("port lock"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(ReleaseMutex(again));
        EXPECT_FALSE(ReleaseMutex(named));
        CloseHandle(named);
        CloseHandle(again);
        CloseHandle(mutex);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

TEST_F(CeThreads, AThreadEndingWithAMutexIsReportedAndTheMutexPassesOn) {
    run([] {
        static HANDLE mutex = NULL;
        mutex = CreateMutex(NULL, FALSE, NULL);
        HANDLE t = startThread(
            [](LPVOID) -> DWORD {
                WaitForSingleObject(mutex, INFINITE);
                Sleep(10);
                return 0;
            },
            NULL);
        // Lets the thread take the mutex first. It ends at 10 without releasing it, and the main
        // thread, waiting from 1, gets it 9 ms later with an ordinary WAIT_OBJECT_0.
        Sleep(1);
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(since(t0), 9u);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(t);
        CloseHandle(mutex);
    });
    // The wait's result does not show that the previous owner ended holding the mutex; the kernel
    // records that in its list of misuses. The entry is checked by its text and then cleared.
    ASSERT_EQ(kernel().misuses().size(), 1u);
    EXPECT_NE(kernel().misuses()[0].find("ended owning a mutex"), std::string::npos);
    kernel().clearMisuses();
}

// ---- critical sections and interlocked operations
// ------------------------------------------------

TEST_F(CeThreads, ACriticalSectionKeepsTwoThreadsApart) {
    run([] {
        static CRITICAL_SECTION section;
        static LONG inside = 0;
        static LONG overlaps = 0;
        static LONG rounds = 0;
        inside = overlaps = rounds = 0;
        InitializeCriticalSection(&section);
        Routine worker = [](LPVOID) -> DWORD {
            for (int i = 0; i < 50; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);  // re-entrant
                // The counter is 1 while a single thread is within the section. Any other result
                // means that two were inside at once, and that is recorded for the check at the
                // end.
                if (InterlockedIncrement(&inside) != 1) InterlockedIncrement(&overlaps);
                // Sleeping while holding the section lets the other threads run and try to enter;
                // without a switch here an overlap could hardly show.
                Sleep(1);
                InterlockedDecrement(&inside);
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
                InterlockedIncrement(&rounds);
                // The pause outside is longer than the hold, so even with two workers the section
                // is sometimes free for the main thread's tries.
                Sleep(2);
            }
            return 0;
        };
        HANDLE threads[2] = {startThread(worker, NULL), startThread(worker, NULL)};
        Sleep(5);
        // Held by a worker now and then: TryEnter fails then, and succeeds otherwise.
        int refused = 0;
        int taken = 0;
        // Forty tries 1 ms apart end long before the workers do, as each needs at least 50 rounds
        // of 3 ms, so the section is still in use throughout.
        for (int i = 0; i < 40; ++i) {
            if (TryEnterCriticalSection(&section)) {
                ++taken;
                // Workers lower the counter before they leave, so whoever holds the section next
                // must find it at 0.
                EXPECT_EQ(inside, 0);
                LeaveCriticalSection(&section);
            } else {
                ++refused;
            }
            Sleep(1);
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(taken, 0);
        EXPECT_EQ(WaitForMultipleObjects(1, &threads[0], FALSE, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(threads[1], INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(overlaps, 0);
        // Two workers with 50 rounds each; a worker that stopped early would leave the total
        // short.
        EXPECT_EQ(rounds, 100);
        // Deleted only after both workers have ended, since no thread may use the section from
        // here on.
        DeleteCriticalSection(&section);
        for (HANDLE t : threads) CloseHandle(t);
    });
}

TEST_F(CeThreads, LeavingACriticalSectionNotHeldIsReported) {
    run([] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        // The section is initialised but was never entered. LeaveCriticalSection returns nothing,
        // so the mistake can be seen only in the kernel's list of misuses, which is checked after
        // the run.
        LeaveCriticalSection(&section);
        DeleteCriticalSection(&section);
    });
    ASSERT_EQ(kernel().misuses().size(), 1u);
    EXPECT_NE(kernel().misuses()[0].find("LeaveCriticalSection"), std::string::npos);
    kernel().clearMisuses();
}

TEST_F(CeThreads, InterlockedOperationsGiveThePlatformsValues) {
    run([] {
        // Increment and decrement return the new value, while the exchanging calls return the one
        // they replaced. So v goes 5, 6, 5, 9 and then 5, with the last two calls returning 5 and
        // 9.
        LONG v = 5;
        EXPECT_EQ(InterlockedIncrement(&v), 6);
        EXPECT_EQ(InterlockedDecrement(&v), 5);
        EXPECT_EQ(InterlockedExchange(&v, 9), 5);
        EXPECT_EQ(InterlockedExchangeAdd(&v, -4), 9);
        EXPECT_EQ(v, 5);
        EXPECT_EQ(InterlockedCompareExchange(&v, 1, 4), 5);  // no match: unchanged
        EXPECT_EQ(InterlockedCompareExchange(&v, 1, 5), 5);
        EXPECT_EQ(v, 1);
        // InterlockedTestExchange takes the expected value before the new one, the reverse of
        // InterlockedCompareExchange. Here it expects 2, finds 1 and changes nothing.
        EXPECT_EQ(InterlockedTestExchange(&v, 2, 3), 1);  // not 2: unchanged
        EXPECT_EQ(InterlockedTestExchange(&v, 1, 3), 1);
        EXPECT_EQ(v, 3);
        // Incrementing the largest LONG wraps to the most negative one and does not stop at the
        // limit.
        LONG big = MAXLONG;
        EXPECT_EQ(InterlockedIncrement(&big), static_cast<LONG>(0x80000000UL));
        int a = 0;
        int b = 0;
        PVOID p = &a;
        EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
        // The pointer now holds &b, so comparing with &a does not match and leaves it unchanged.
        // The next comparison, with &b, matches and stores &a.
        EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);
        EXPECT_EQ(p, &b);
        EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
        EXPECT_EQ(p, &a);
    });
}

TEST_F(CeThreads, ASpinLockOnInterlockedCallsLetsTheOwnerRun) {
    run([] {
        // 1 means taken and 0 free. The lock starts taken on behalf of the owner thread, which
        // frees it after 5 ms.
        static LONG lock = 1;
        lock = 1;
        HANDLE owner = startThread(
            [](LPVOID) -> DWORD {
                Sleep(5);
                InterlockedExchange(&lock, 0);
                return 0;
            },
            NULL);
        DWORD t0 = GetTickCount();
        // Every call is a scheduling point: the spin ends once the owner has run.
        while (InterlockedCompareExchange(&lock, 1, 0) != 0) {
        }
        // A lower bound only: the lock cannot be freed before 5 ms, and the main thread notices it
        // at whichever of its calls comes next.
        EXPECT_GE(since(t0), 5u);
        WaitForSingleObject(owner, INFINITE);
        CloseHandle(owner);
    });
}

// ---- determinism
// ---------------------------------------------------------------------------------

// Two threads append to one log at every call; the interleaving is the seed's.
std::string interleaving(std::uint64_t seed) {
    nlohmann::json board = sim::defaultBoardJson();
    sim::DeviceOptions options = sim::boardOptions(board);
    // The seed must be in the options before the device is created from them; everything else is
    // the same for every call.
    options.seed = seed;
    sim::Device& device = sim::Device::create(options);
    EXPECT_TRUE(sim::bootBoard(device, board).finished());
    // Static so that the captureless writer can reach it, and cleared because this function is
    // called several times in one process. The result is returned as a copy, so a later call does
    // not disturb it.
    static std::string* log = new std::string;
    log->clear();
    sim::ThreadId id = device.kernel().spawn(
        "app",
        [] {
            Routine writer = [](LPVOID p) -> DWORD {
                char c = static_cast<char>(reinterpret_cast<std::uintptr_t>(p));
                for (int i = 0; i < 200; ++i) {
                    // The variable is private to the round and its value is never used. The
                    // interlocked call on it is there as a scheduling point, where the kernel may
                    // switch to the other writer.
                    LONG dummy = 0;
                    InterlockedIncrement(&dummy);
                    *log += c;
                }
                return 0;
            };
            HANDLE t[2] = {CreateThread(NULL, 0, writer, reinterpret_cast<void*>('a'), 0, NULL),
                           CreateThread(NULL, 0, writer, reinterpret_cast<void*>('b'), 0, NULL)};
            WaitForSingleObject(t[0], INFINITE);
            WaitForSingleObject(t[1], INFINITE);
            CloseHandle(t[0]);
            CloseHandle(t[1]);
        },
        sim::kDefaultPriority, "app.exe");
    // The run is limited to ten virtual seconds, so writers that never finish fail this check and
    // do not hang the test.
    EXPECT_EQ(device.kernel().runUntilFinished(id, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    return *log;
}

TEST(CeThreadsSeed, TheSameSeedGivesTheSameInterleaving) {
    // Each call boots its own device, so two equal logs of 400 letters show that the order depends
    // on the seed and not on anything kept from the earlier run.
    std::string first = interleaving(7);
    EXPECT_EQ(interleaving(7), first);
    EXPECT_NE(interleaving(8), first);
    // With seed 0 equal threads switch only at the quantum: each runs its loop whole.
    EXPECT_EQ(interleaving(0), std::string(200, 'a') + std::string(200, 'b'));
    EXPECT_NE(first.find("ab"), std::string::npos);
}

}  // namespace
}  // namespace zan::test
