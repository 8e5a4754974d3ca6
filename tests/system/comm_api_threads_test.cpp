// The cases a two-thread serial program meets, through the API alone: a second thread made with
// CreateThread blocks in WaitCommEvent or ReadFile, and the first thread ends its call (an
// event raised through the loopback plug or a scripted peer, a new mask, a purge, a close), or
// both write at once. Threads hand over with events and thread waits, as programs do.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/comm_api_fixture.h"

namespace zan::test {
namespace {

// What the second thread's call gave.
struct Outcome {
    BOOL result = FALSE;
    DWORD value = 0;  // the events of a wait; the count of a read
    DWORD error = 0;
    std::string data;  // what a read gave
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{result " << o.result << ", value 0x" << std::hex << o.value << std::dec
              << ", error " << o.error << ", data \"" << o.data << "\"}";
}

// The second thread's work: announce, then block in one call on the port.
struct Blocked {
    HANDLE port = NULL;
    HANDLE started = NULL;  // set just before the call
    DWORD readLength = 0;   // 0: WaitCommEvent, else ReadFile of this many bytes
    Outcome outcome;
};

DWORD WINAPI blockInCall(LPVOID parameter) {
    Blocked& b = *static_cast<Blocked*>(parameter);
    char buffer[64] = {0};
    SetEvent(b.started);
    SetLastError(kUntouched);
    if (b.readLength == 0) {
        b.outcome.value = 0xEEEEEEEE;
        b.outcome.result = WaitCommEvent(b.port, &b.outcome.value, NULL);
    } else {
        b.outcome.result = ReadFile(b.port, buffer, b.readLength, &b.outcome.value, NULL);
        b.outcome.data.assign(buffer, b.outcome.result ? b.outcome.value : 0);
    }
    b.outcome.error = GetLastError();
    return 0;
}

// Each case runs with seed 0 and with seeds that switch the threads at random scheduling
// points: its outcome must not depend on the interleaving.
class CommApiThreads : public CommApiTest, public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    std::uint64_t seed() const override { return GetParam(); }

    void SetUp() override {
        CommApiTest::SetUp();
        // COM6: has nothing on its line on the default board; a scripted device goes there.
        peer_ = &sim::attachScriptedPeer(device(), "isa3");
    }

    // Starts the second thread blocked in its call on port; gives its handle once the call is
    // under way and has not ended.
    static HANDLE startBlocked(Blocked& b) {
        b.started = CreateEvent(NULL, FALSE, FALSE, NULL);
        HANDLE thread = CreateThread(NULL, 0, blockInCall, &b, 0, NULL);
        EXPECT_NE(thread, (HANDLE)NULL);
        EXPECT_EQ(WaitForSingleObject(b.started, 1000), WAIT_OBJECT_0);
        Sleep(10);
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "the call ended by itself";
        CloseHandle(b.started);
        return thread;
    }
    // The second thread ends within the time limit after what ended its call.
    static void joined(HANDLE thread) {
        EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0) << "the call did not end";
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        CloseHandle(thread);
    }

    sim::ScriptedPeer& peer() { return *peer_; }

  private:
    sim::ScriptedPeer* peer_ = nullptr;
};

void noReadTimeouts(HANDLE h) {
    COMMTIMEOUTS t = {0, 0, 0, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(h, &t));
}

// ---- WaitCommEvent in the second thread, ended by each event from the first ---------------------

struct EventCase {
    const char* name;
    const WCHAR* port;
    DWORD mask;
    std::function<void(HANDLE)> before;  // on the port, before the wait
    std::function<void(HANDLE)> raise;   // on the first thread, the wait in progress
    DWORD events;
};

TEST_P(CommApiThreads, EachOfTheNineEventsEndsAWaitInTheOtherThread) {
    sim::ScriptedPeer& line = peer();
    sim::Kernel& k = kernel();
    auto escape = [](DWORD f) { return [f](HANDLE h) { EXPECT_TRUE(EscapeCommFunction(h, f)); }; };
    const WCHAR* loop = kLoopPort;
    const WCHAR* scripted = TEXT("COM6:");
    const std::vector<EventCase> cases = {
        {"EV_RXCHAR: a byte round the plug", loop, EV_RXCHAR, nullptr,
         [](HANDLE h) { send(h, "a"); }, EV_RXCHAR},
        {"EV_RXFLAG: the event character round the plug", loop, EV_RXFLAG, nullptr,
         [](HANDLE h) { send(h, "\r"); }, EV_RXFLAG},
        {"EV_TXEMPTY: the first thread's write ends", loop, EV_TXEMPTY, nullptr,
         [](HANDLE h) { send(h, "abc"); }, EV_TXEMPTY},
        {"EV_CTS: RTS dropped, CTS follows on the plug", loop, EV_CTS, nullptr, escape(CLRRTS),
         EV_CTS},
        {"EV_DSR: DTR dropped, DSR follows on the plug", loop, EV_DSR, nullptr, escape(CLRDTR),
         EV_DSR},
        {"EV_RLSD: DTR dropped, DCD follows on the plug", loop, EV_RLSD, nullptr, escape(CLRDTR),
         EV_RLSD},
        {"EV_BREAK: a break round the plug", loop, EV_BREAK, nullptr,
         [](HANDLE h) {
             EXPECT_TRUE(SetCommBreak(h));
             Sleep(5);
             EXPECT_TRUE(ClearCommBreak(h));
         },
         EV_BREAK},
        {"EV_ERR: the peer sends a byte with a parity error", scripted, EV_ERR,
         [](HANDLE h) { setParity(h, EVENPARITY); },
         [&line, &k](HANDLE) { line.sendWithParityError('p', k.now()); }, EV_ERR},
        {"EV_RING: the peer's ring signal ends", scripted, EV_RING, nullptr,
         [&line, &k](HANDLE) {
             line.setLine(sim::ScriptedPeer::ModemLine::Ri, true, k.now());
             line.setLine(sim::ScriptedPeer::ModemLine::Ri, false, k.now() + sim::kMillisecond);
         },
         EV_RING},
    };
    run([&] {
        for (const EventCase& c : cases) {
            HANDLE port = open(c.port, GENERIC_READ | GENERIC_WRITE);
            ASSERT_NE(port, INVALID_HANDLE_VALUE) << c.name;
            if (c.before) c.before(port);
            EXPECT_TRUE(SetCommMask(port, c.mask)) << c.name;
            Blocked b;
            b.port = port;
            HANDLE waiter = startBlocked(b);
            c.raise(port);
            joined(waiter);
            EXPECT_EQ(b.outcome, (Outcome{TRUE, c.events, kUntouched, ""})) << c.name;
            Sleep(20);  // the line settles before the next case
            CloseHandle(port);
        }
    });
}

// ---- the wait ended by the other thread's mask or close
// ------------------------------------------

TEST_P(CommApiThreads, ANewMaskFromTheOtherThreadEndsTheWaitWithNoEvents) {
    run([] {
        HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
        Blocked b;
        b.port = port;
        HANDLE waiter = startBlocked(b);
        EXPECT_TRUE(SetCommMask(port, EV_CTS | EV_DSR));
        joined(waiter);
        EXPECT_EQ(b.outcome, (Outcome{TRUE, 0, kUntouched, ""}));
        DWORD mask = 0;
        EXPECT_TRUE(GetCommMask(port, &mask));
        EXPECT_EQ(mask, static_cast<DWORD>(EV_CTS | EV_DSR));
        // The new mask is the next wait's: a line change ends it.
        waiter = startBlocked(b);
        EXPECT_TRUE(EscapeCommFunction(port, CLRRTS));
        joined(waiter);
        EXPECT_EQ(b.outcome, (Outcome{TRUE, EV_CTS, kUntouched, ""}));
        CloseHandle(port);
    });
}

TEST_P(CommApiThreads, ClosingThePortFromTheOtherThreadEndsTheWait) {
    struct Case {
        const char* name;
        bool anotherHandleOpen;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the last handle", false, {FALSE, 0, ERROR_INVALID_HANDLE, ""}},
        {"another handle stays open", true, {TRUE, 0, kUntouched, ""}},
    };
    run([&] {
        for (const Case& c : cases) {
            HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
            HANDLE other = c.anotherHandleOpen ? open(kLoopPort, 0) : NULL;
            ASSERT_TRUE(SetCommMask(port, EV_RXCHAR)) << c.name;
            Blocked b;
            b.port = port;
            HANDLE waiter = startBlocked(b);
            EXPECT_TRUE(CloseHandle(port)) << c.name;
            joined(waiter);
            EXPECT_EQ(b.outcome, c.outcome) << c.name;
            // The handle is gone for every thread.
            DWORD mask = 0;
            EXPECT_FALSE(GetCommMask(port, &mask)) << c.name;
            if (other) CloseHandle(other);
        }
    });
}

// ---- ReadFile blocked while the other thread writes, purges or closes
// ----------------------------

TEST_P(CommApiThreads, AReadBlockedInTheOtherThreadEndsByWhatTheFirstDoes) {
    struct Case {
        const char* name;
        DWORD length;            // of the blocked read
        bool anotherHandleOpen;  // a handle with access 0 beside the reading one
        std::function<void(HANDLE)> act;
        Outcome outcome;
        bool closed;  // act closed the reading handle
    };
    const std::vector<Case> cases = {
        {"a write comes round the plug",
         5,
         false,
         [](HANDLE h) { send(h, "hello"); },
         {TRUE, 5, kUntouched, "hello"},
         false},
        {"a receive-abort purge: what came so far",
         10,
         false,
         [](HANDLE h) {
             send(h, "abc");
             Sleep(10);
             EXPECT_TRUE(PurgeComm(h, PURGE_RXABORT));
         },
         {TRUE, 3, kUntouched, "abc"},
         false},
        {"the last close: what came so far, last error 6",
         10,
         false,
         [](HANDLE h) {
             send(h, "ab");
             Sleep(10);
             EXPECT_TRUE(CloseHandle(h));
         },
         {TRUE, 2, ERROR_INVALID_HANDLE, "ab"},
         true},
        {"the reading handle's close, another open",
         10,
         true,
         [](HANDLE h) {
             send(h, "ab");
             Sleep(10);
             EXPECT_TRUE(CloseHandle(h));
         },
         {TRUE, 2, kUntouched, "ab"},
         true},
    };
    run([&] {
        for (const Case& c : cases) {
            HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
            HANDLE other = c.anotherHandleOpen ? open(kLoopPort, 0) : NULL;
            noReadTimeouts(port);
            Blocked b;
            b.port = port;
            b.readLength = c.length;
            HANDLE reader = startBlocked(b);
            c.act(port);
            joined(reader);
            EXPECT_EQ(b.outcome, c.outcome) << c.name;
            if (!c.closed) CloseHandle(port);
            if (other) CloseHandle(other);
        }
    });
}

// ---- two threads writing at once ---------------------------------------------------------------

// Each writer sends one block whose bytes carry the writer (high bit) and a counter.
struct Writer {
    HANDLE port;
    BYTE tag;
    DWORD written;
    BOOL result;
};
constexpr DWORD kBlock = 96;

DWORD WINAPI writeBlock(LPVOID parameter) {
    Writer& w = *static_cast<Writer*>(parameter);
    BYTE block[kBlock];
    for (DWORD i = 0; i < kBlock; ++i) block[i] = static_cast<BYTE>(w.tag | i);
    w.result = WriteFile(w.port, block, kBlock, &w.written, NULL);
    return 0;
}

TEST_P(CommApiThreads, TwoThreadsWritingAtOnceKeepEachWriteWhole) {
    run([] {
        HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        COMMTIMEOUTS t = {50, 0, 2000, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(port, &t));
        Writer writers[2] = {{port, 0x00, 0, FALSE}, {port, 0x80, 0, FALSE}};
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = CreateThread(NULL, 0, writeBlock, &writers[i], 0, NULL);
        BYTE got[2 * kBlock + 1];
        DWORD total = 0;
        while (total < 2 * kBlock) {
            DWORD n = 0;
            if (!ReadFile(port, got + total, sizeof got - total, &n, NULL) || n == 0) break;
            total += n;
        }
        for (HANDLE h : threads) {
            EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
        for (const Writer& w : writers) {
            EXPECT_TRUE(w.result);
            EXPECT_EQ(w.written, kBlock);
        }
        ASSERT_EQ(total, 2 * kBlock);
        // Writes on a port are served one at a time: each block whole and in order.
        int first = got[0] & 0x80;
        for (DWORD i = 0; i < 2 * kBlock; ++i) {
            BYTE expected = static_cast<BYTE>((i < kBlock ? first : first ^ 0x80) | (i % kBlock));
            ASSERT_EQ(got[i], expected) << "byte " << i;
        }
        CloseHandle(port);
    });
}

// ---- WaitForMultipleObjects over a reader thread and a stop event
// --------------------------------

TEST_P(CommApiThreads, AWaitOverTheReaderAndAStopEventSeesWhicheverComesFirst) {
    run([] {
        HANDLE port = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
        HANDLE stop = CreateEvent(NULL, TRUE, FALSE, NULL);
        Blocked b;
        b.port = port;
        HANDLE reader = startBlocked(b);
        HANDLE both[2] = {reader, stop};
        // Nothing yet: the time-out, at its time.
        DWORD t0 = GetTickCount();
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
        EXPECT_EQ(GetTickCount() - t0, 30u);
        // The reader ends on a byte: its handle.
        send(port, "x");
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(b.outcome.value, static_cast<DWORD>(EV_RXCHAR));
        CloseHandle(reader);
        // A new reader; the stop event comes first.
        Sleep(20);
        PurgeComm(port, PURGE_RXCLEAR);
        reader = startBlocked(b);
        both[0] = reader;
        EXPECT_TRUE(SetEvent(stop));
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(WaitForSingleObject(reader, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetCommMask(port, 0));  // ends the reader's wait
        joined(reader);
        CloseHandle(stop);
        CloseHandle(port);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, CommApiThreads, ::testing::Values(0u, 1u, 7u, 2026u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zan::test
