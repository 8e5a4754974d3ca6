// Read timeouts as an application sees them: every behaviour of the timeout table, with bytes
// sent by a peer on the line, in exact virtual milliseconds; and a receive abort during a read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

using sim::ScriptedPeer;

struct Arrival {
    DWORD atMs;  // after the read started
    DWORD count;
};
struct TimeoutRow {
    const char* what;
    pub::COMMTIMEOUTS timeouts;
    DWORD length;
    DWORD held;  // bytes in the ring before the read
    std::vector<Arrival> arrivals;
    DWORD result;
    DWORD endsAtMs;
};

class SerialTimeoutsTest : public SerialSystemTest {
  protected:
    void SetUp() override {
        boot(pciSerialBoard(json{{"type", "scripted"}}));
        peer_ = &peer<ScriptedPeer>("A");
        run([&] {
            h_ = openPort("COM1:", kReadWrite);
            ASSERT_NE(h_, 0u);
            // A fast line, so that a byte arrives within a tenth of a millisecond of being sent.
            pub::DCB dcb = getDcb(h_);
            dcb.BaudRate = 115200;
            ASSERT_TRUE(setDcb(h_, dcb));
        });
    }
    // Starts the next read on a millisecond boundary, so that the driver's millisecond clock and
    // the test's agree.
    void alignToMillisecond() {
        kernel().runUntil((now() / sim::kMillisecond + 2) * sim::kMillisecond);
    }
    void purge() {
        run([&] {
            DWORD flags = pub::kPURGE_RXCLEAR;
            ASSERT_TRUE(control(h_, pub::IOCTL_SERIAL_PURGE, &flags, sizeof flags));
        });
    }

    ScriptedPeer* peer_ = nullptr;
    std::uint32_t h_ = 0;
};

TEST_F(SerialTimeoutsTest, EveryTimeoutBehaviourEndsTheReadAtItsTime) {
    std::vector<Arrival> everyFifteenMs;  // gaps below the interval limit
    for (DWORD t = 10; t <= 145; t += 15) everyFifteenMs.push_back({t, 1});
    const TimeoutRow rows[] = {
        {"MAXDWORD,0,0: at once with nothing", {pub::kMAXDWORD, 0, 0, 0, 0}, 10, 0, {{5, 1}}, 0, 0},
        {"MAXDWORD,0,0: at once with what is held", {pub::kMAXDWORD, 0, 0, 0, 0}, 10, 4, {}, 4, 0},
        {"MAXDWORD,MAXDWORD,500: held bytes at once",
         {pub::kMAXDWORD, pub::kMAXDWORD, 500, 0, 0},
         100,
         5,
         {},
         5,
         0},
        {"MAXDWORD,MAXDWORD,500: first byte after 100 ms",
         {pub::kMAXDWORD, pub::kMAXDWORD, 500, 0, 0},
         100,
         0,
         {{100, 1}},
         1,
         100},
        {"MAXDWORD,MAXDWORD,500: nothing",
         {pub::kMAXDWORD, pub::kMAXDWORD, 500, 0, 0},
         100,
         0,
         {},
         0,
         500},
        {"MAXDWORD,m,k: first byte wait m*n+k", {pub::kMAXDWORD, 3, 40, 0, 0}, 20, 0, {}, 0, 100},
        {"MAXDWORD,m,k: first byte ends it",
         {pub::kMAXDWORD, 3, 40, 0, 0},
         20,
         0,
         {{30, 1}},
         1,
         30},
        {"MAXDWORD,m,k of zero: at once",
         {pub::kMAXDWORD, pub::kMAXDWORD, 0, 0, 0},
         20,
         0,
         {{3, 1}},
         0,
         0},
        {"0,0,0: until the length has arrived",
         {0, 0, 0, 0, 0},
         6,
         0,
         {{100, 3}, {3000, 3}},
         6,
         3000},
        {"i,m,k: a gap of i+8m ends it", {20, 1, 400, 0, 0}, 50, 0, {{10, 1}, {35, 1}}, 2, 63},
        {"i,m,k: the total ends it", {20, 1, 100, 0, 0}, 50, 0, everyFifteenMs, 10, 150},
        {"0,m,k: no gap limit", {0, 1, 100, 0, 0}, 10, 0, {{10, 1}}, 1, 110},
        {"defaults, 10 bytes, nothing", {150, 10, 100, 0, 0}, 10, 0, {}, 0, 200},
        {"defaults, 100 bytes, 3 at 50 ms", {150, 10, 100, 0, 0}, 100, 0, {{50, 3}}, 3, 280},
        {"defaults, 10 bytes, 3 at 50 ms", {150, 10, 100, 0, 0}, 10, 0, {{50, 3}}, 3, 200},
    };
    for (const TimeoutRow& row : rows) {
        SCOPED_TRACE(row.what);
        purge();
        run([&] { ASSERT_TRUE(setTimeouts(h_, row.timeouts)); });
        if (row.held) {
            peer_->send(std::vector<std::uint8_t>(row.held, 'h'), now());
            run([&] { SleepMs(5); });
        }
        alignToMillisecond();
        sim::Nanos start = now();
        for (const Arrival& a : row.arrivals) {
            peer_->send(std::vector<std::uint8_t>(a.count, 'b'),
                        start + a.atMs * sim::kMillisecond);
        }
        DWORD result = 0;
        sim::Nanos ended = 0;
        run([&] {
            std::vector<std::uint8_t> buffer(row.length);
            result = dm().read(h_, buffer.data(), row.length);
            ended = now();
        });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ((ended - start) / sim::kMillisecond, row.endsAtMs);
        // Let what is still on its way arrive before the next row purges it.
        run([&] { SleepMs(row.arrivals.empty() ? 1 : row.arrivals.back().atMs + 5); });
    }
}

TEST_F(SerialTimeoutsTest, ReceiveAbortEndsAWaitingReadWithWhatItHasAndNoError) {
    run([&] { ASSERT_TRUE(setTimeouts(h_, {0, 0, 0, 0, 0})); });
    peer_->sendText("ab", now() + 10 * sim::kMillisecond);
    DWORD result = 0, error = 0;
    sim::Nanos ended = 0, abortedAt = 0;
    sim::ThreadId reader = spawn("reader", [&] {
        std::vector<std::uint8_t> buffer(50);
        SetError(4321);
        result = dm().read(h_, buffer.data(), 50);
        error = lastError();
        ended = now();
    });
    run([&] {
        SleepMs(200);
        abortedAt = now();
        DWORD flags = pub::kPURGE_RXABORT;
        EXPECT_TRUE(control(h_, pub::IOCTL_SERIAL_PURGE, &flags, sizeof flags));
    });
    finish(reader);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(error, 4321u);
    EXPECT_LT(ended - abortedAt, sim::kMillisecond);
}

// Requests so long that the multiplier times the length passes 32 bits: each waits as long as it
// asks, or for ever once its limit passes the largest finite wait (0xFFFFFFFE ms), never for
// what is left of the product after a wrap.
struct LongReadRow {
    const char* what;
    pub::COMMTIMEOUTS timeouts;
    DWORD length;
    DWORD arrivingAtMs;   // one byte then, or none for 0
    sim::Nanos endsAtMs;  // 0: still waiting after kLongWait
};
constexpr sim::Nanos kLongWait = 60LL * 24 * 3600 * sim::kSecond;  // past 49.7 days

TEST_F(SerialTimeoutsTest, LongReadsWaitAsLongAsTheyAskOrForEver) {
    const LongReadRow rows[] = {
        // 10 x 0xFFFFFFFF + 100 wraps to 90.
        {"total past 32 bits: for ever", {0, 10, 100, 0, 0}, 0xFFFFFFFFu, 0, 0},
        {"total past the largest finite wait: for ever", {0, 1, 0xFFFFFFFEu, 0, 0}, 1, 0, 0},
        // The gap, 20 + 8 x 0x20000000, wraps to 20; it passes 32 bits, so only the total
        // of 2 x 0x20000000 ms ends the read.
        {"interval past 32 bits: no gap limit", {20, 0x20000000u, 0, 0, 0}, 2, 10, 0x40000000LL},
    };
    for (const LongReadRow& row : rows) {
        SCOPED_TRACE(row.what);
        purge();
        run([&] { ASSERT_TRUE(setTimeouts(h_, row.timeouts)); });
        alignToMillisecond();
        const sim::Nanos start = now();
        if (row.arrivingAtMs) peer_->sendText("b", start + row.arrivingAtMs * sim::kMillisecond);
        DWORD result = kRefused, error = 0;
        sim::Nanos ended = 0;
        // The length is what the driver waits for; nothing beyond what arrives is written.
        std::vector<std::uint8_t> buffer(16);
        sim::ThreadId reader = spawn("reader", [&] {
            SetError(4321);
            result = dm().read(h_, buffer.data(), row.length);
            error = lastError();
            ended = now();
        });
        const DWORD expected = row.arrivingAtMs ? 1 : 0;
        if (row.endsAtMs) {
            finish(reader, row.endsAtMs * sim::kMillisecond + sim::kSecond);
            EXPECT_EQ(result, expected);
            EXPECT_EQ((ended - start) / sim::kMillisecond, row.endsAtMs);
            continue;
        }
        kernel().runFor(kLongWait);
        EXPECT_EQ(ended, 0) << "ended after " << (ended - start) / sim::kMillisecond << " ms";
        run([&] {
            DWORD flags = pub::kPURGE_RXABORT;
            ASSERT_TRUE(control(h_, pub::IOCTL_SERIAL_PURGE, &flags, sizeof flags));
        });
        finish(reader);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(error, 4321u);
    }
}

TEST_F(SerialTimeoutsTest, LongWriteWaitsForEverOnceItsLimitPassesThirtyTwoBits) {
    // 1 x 0xFFFFFFFF + 20 wraps to 19. The held transmitter sends nothing, so the small buffer
    // is never read past.
    run([&] {
        pub::DCB dcb = getDcb(h_);
        dcb.Flags |= pub::DCB_fOutX;
        ASSERT_TRUE(setDcb(h_, dcb));
        ASSERT_TRUE(control(h_, pub::IOCTL_SERIAL_SET_XOFF, nullptr, 0));
        ASSERT_TRUE(setTimeouts(h_, {0, 0, 0, 1, 20}));
    });
    const sim::Nanos start = now();
    DWORD wrote = kRefused;
    sim::Nanos ended = 0;
    std::vector<std::uint8_t> data(16, 'w');
    sim::ThreadId writer = spawn("writer", [&] {
        wrote = dm().write(h_, data.data(), 0xFFFFFFFFu);
        ended = now();
    });
    kernel().runFor(kLongWait);
    EXPECT_EQ(ended, 0) << "ended after " << (ended - start) / sim::kMillisecond << " ms";
    run([&] {
        DWORD flags = pub::kPURGE_TXABORT;
        ASSERT_TRUE(control(h_, pub::IOCTL_SERIAL_PURGE, &flags, sizeof flags));
    });
    finish(writer);
    EXPECT_EQ(wrote, 0u);
}

}  // namespace
}  // namespace zan::test
