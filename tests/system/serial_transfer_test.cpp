// Bulk transfers between two ports of one card over a null-modem cable: every byte of a counter
// stream must arrive, in order, under RTS/CTS flow control.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

class SerialTransferTest : public SerialSystemTest {
  protected:
    // Both ports at `baud` with RTS/CTS flow control. The writer sends `total` bytes in chunks;
    // the reader polls with reads that return at once, and every `pauseEvery` bytes stops for
    // `pauseMs`, long enough for the ring to pass three quarters so that the flow control has
    // to hold the sender.
    void transfer(DWORD baud, std::size_t total, std::size_t pauseEvery, DWORD pauseMs) {
        std::vector<std::uint8_t> sent = counterStream(total, 0x5A);
        std::vector<std::uint8_t> got(total, 0);
        std::uint32_t a = 0, b = 0;
        run([&] {
            a = openPort("COM1:", kReadWrite);
            b = openPort("COM2:", kReadWrite);
            ASSERT_NE(a, 0u);
            ASSERT_NE(b, 0u);
            for (std::uint32_t h : {a, b}) {
                pub::DCB dcb = getDcb(h);
                dcb.BaudRate = baud;
                dcb.Flags |= pub::DCB_fOutxCtsFlow;
                pub::setRtsControl(&dcb, pub::kRTS_CONTROL_HANDSHAKE);
                ASSERT_TRUE(setDcb(h, dcb));
            }
            ASSERT_TRUE(setTimeouts(a, {0, 0, 0, 0, 0}));
            ASSERT_TRUE(setTimeouts(b, {pub::kMAXDWORD, 0, 0, 0, 0}));
        });
        int rtsDrops = 0;
        bool rts = uart("B").modemOutputs().rts;
        uart("B").watchPins([&] {
            bool now = uart("B").modemOutputs().rts;
            if (rts && !now) ++rtsDrops;
            rts = now;
        });
        std::size_t written = 0, read = 0;
        sim::ThreadId writer = spawn("writer", [&] {
            while (written < total) {
                std::size_t n = std::min<std::size_t>(4000, total - written);
                DWORD w = dm().write(a, sent.data() + written, n);
                if (w == kRefused || w == 0) break;
                written += w;
            }
        });
        sim::ThreadId reader = spawn("reader", [&] {
            std::size_t nextPause = pauseEvery;
            while (read < total) {
                DWORD r = dm().read(b, got.data() + read, total - read);
                if (r == kRefused) break;
                read += r;
                if (read >= nextPause) {
                    SleepMs(pauseMs);
                    nextPause += pauseEvery;
                } else {
                    SleepMs(5);
                }
            }
        });
        finish(writer, 3600 * sim::kSecond);
        finish(reader, 3600 * sim::kSecond);
        EXPECT_EQ(written, total);
        EXPECT_EQ(read, total);
        EXPECT_TRUE(got == sent) << "stream differs";
        // Flow control costs time but no bytes: the receiving UART never overran.
        EXPECT_EQ(uart("B").counters().overruns, 0u);
        EXPECT_GE(rtsDrops, int(total / pauseEvery) - 1);
    }
};

TEST_F(SerialTransferTest, OneMebibyteCrossesANullModemAt115200WithRtsCtsFlowControl) {
    boot(isaBridgeBoard({json{{"type", "null_modem"}, {"to", "B"}}}));
    sim::Nanos start = now();
    transfer(115200, 1 << 20, 64 << 10, 300);
    double lineSeconds = (1 << 20) * 10.0 / 115200;
    EXPECT_LT(double(now() - start) / sim::kSecond, lineSeconds + 16 * 0.3 + 2);
}

}  // namespace
}  // namespace zan::test
