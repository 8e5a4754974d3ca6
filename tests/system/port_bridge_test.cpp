// The bridge's port side in virtual time, on COM2:'s loopback plug: a transmit purge during a
// long write and a line held back by its own handshake, with no host endpoint and no wall clock.
#include "tools/bridge/port_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "sim/kernel.h"

namespace zan::test {
namespace {

using tools::PortBridge;
using tools::TerminalLine;

class PortBridgeTest : public ::testing::Test {
  protected:
    // Boots the default board with the scheduler's seed and bridges COM2: at the given line.
    void bridge(std::uint64_t seed, const TerminalLine& line) {
        nlohmann::json board = sim::defaultBoardJson();
        sim::DeviceOptions options = sim::boardOptions(board);
        options.seed = seed;
        device_ = &sim::Device::create(options);
        sim::BootResult boot = sim::bootBoard(*device_, board);
        ASSERT_TRUE(boot.finished()) << boot.run.report;
        uart_ = &sim::findUart(*device_, "pci0");
        port_ = std::make_unique<PortBridge>(*device_, "COM2:", log_, [] {});
        sim::ThreadId setUp = kernel().spawn(
            "bridge set-up",
            [&] {
                refusal_ = port_->openPort();
                opened_ = !refusal_;
                if (opened_) refusal_ = port_->setLine(line);
            },
            sim::kDefaultPriority, "bridge.exe");
        ASSERT_EQ(kernel().runUntilFinished(setUp, 10 * sim::kSecond).end, sim::RunEnd::Finished);
        ASSERT_FALSE(refusal_) << *refusal_;
        port_->start();
        port_->hostOpened();
    }
    void TearDown() override {
        if (!device_) return;
        if (port_ && opened_) {
            sim::ThreadId close = kernel().spawn(
                "bridge shut-down", [&] { port_->closePort(); }, sim::kDefaultPriority,
                "bridge.exe");
            EXPECT_EQ(kernel().runUntilFinished(close, 10 * sim::kSecond).end,
                      sim::RunEnd::Finished);
            for (sim::ThreadId id : port_->threads()) {
                EXPECT_EQ(kernel().runUntilFinished(id, 10 * sim::kSecond).end,
                          sim::RunEnd::Finished)
                    << kernel().threadName(id);
            }
        }
        for (const auto& m : kernel().misuses()) ADD_FAILURE() << "platform misuse: " << m;
    }

    sim::Kernel& kernel() { return device_->kernel(); }
    std::uint64_t sent() const { return uart_->counters().bytesSent; }
    // Runs until the outcome of the ticket is in (kept for later looks).
    PortBridge::Outcome await(PortBridge::Ticket ticket) {
        std::optional<PortBridge::Outcome> found;
        kernel().runUntil(
            [&] {
                for (const PortBridge::Outcome& o : port_->takeOutcomes()) {
                    if (o.ticket == ticket) found = o;
                }
                return found.has_value();
            },
            kernel().now() + 10 * sim::kSecond);
        EXPECT_TRUE(found) << "no outcome for ticket " << ticket;
        return found.value_or(PortBridge::Outcome{});
    }
    // What the plug brought back so far, taken from the bridge.
    std::vector<std::uint8_t> takeBack() {
        std::vector<std::uint8_t> got = port_->peekFromPort(PortBridge::kQueueLimit);
        port_->tookFromPort(got.size());
        return got;
    }

    sim::Device* device_ = nullptr;
    sim::Uart16550* uart_ = nullptr;
    tools::BridgeLog log_;
    std::unique_ptr<PortBridge> port_;
    bool opened_ = false;
    std::optional<std::string> refusal_;
};

TerminalLine at(std::uint32_t baud, bool rtsCts = false) {
    TerminalLine line;
    line.baud = baud;
    line.rtsCts = rtsCts;
    return line;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t salt) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return bytes;
}

class PortBridgePurgeTest : public PortBridgeTest,
                            public ::testing::WithParamInterface<std::uint64_t> {};

// A 4 KiB write at 9600 baud takes over 4 s. It is purged at moments a few microseconds
// apart around the start of the write and of a later write slice, where the writer has looked
// at the purge count but its write has not yet reached the driver, with the scheduler
// switching at random among equal threads: there the purge's abort can come before the write
// it was meant for. Whichever moment, once the purge's outcome is in the line carries no more
// of the chunk than the UART's FIFO held and one write slice (10 ms, about 10 characters)
// adds, and what is sent next goes out whole.
TEST_P(PortBridgePurgeTest, ATransmitPurgeEndsTheChunkOnTheLineWithinOneWriteSlice) {
    ASSERT_NO_FATAL_FAILURE(bridge(GetParam(), at(9600)));
    constexpr std::uint64_t kFifo = 16;
    constexpr std::uint64_t kSlice = 10 + 2;  // 10 ms at 960 characters a second, and rounding
    std::vector<sim::Nanos> delays;
    for (sim::Nanos d = 0; d <= 4 * sim::kMicrosecond; d += 125) {
        delays.push_back(d);
        delays.push_back(10 * sim::kMillisecond + d);
    }
    delays.push_back(250 * sim::kMillisecond);
    for (sim::Nanos delay : delays) {
        SCOPED_TRACE("purged after " + std::to_string(delay) + " ns");
        std::uint64_t before = sent();
        port_->sendToPort(pattern(4096, 1));
        kernel().runFor(delay);
        PortBridge::Outcome purged = await(port_->purge(PortBridge::Control::PurgeTransmit));
        EXPECT_TRUE(purged.done);
        std::uint64_t atPurge = sent();
        kernel().runFor(100 * sim::kMillisecond);
        ASSERT_LE(sent() - atPurge, kFifo + kSlice)
            << "of the purged chunk, " << sent() - before << " bytes went out";
        takeBack();
    }
    const std::vector<std::uint8_t> next = pattern(100, 9);
    std::uint64_t nextFrom = sent();
    port_->sendToPort(next);
    kernel().runFor(1 * sim::kSecond);
    EXPECT_EQ(sent() - nextFrom, next.size());
    EXPECT_EQ(takeBack(), next);
    EXPECT_NE(port_->summary().find(" discarded by purges;"), std::string::npos)
        << port_->summary();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PortBridgePurgeTest, ::testing::Range<std::uint64_t>(0, 12));

// With RTS/CTS on the plug and a host that takes nothing for 3 s, the bridge stops reading, the
// ring fills, RTS drops and the line holds the writes back for hundreds of write slices; once
// the host takes again everything arrives, in order, and nothing is counted lost.
TEST_F(PortBridgeTest, ALineHeldBackByItsHandshakeLosesNothingOfWhatWaits) {
    ASSERT_NO_FATAL_FAILURE(bridge(0, at(115200, true)));
    std::vector<std::uint8_t> all;
    for (std::uint8_t salt = 0; salt < 16; ++salt) {
        std::vector<std::uint8_t> chunk = pattern(PortBridge::kQueueLimit, salt);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    std::size_t queued = 0;
    std::vector<std::uint8_t> back;
    std::optional<std::uint64_t> heldAt;
    sim::Nanos start = kernel().now();
    while (back.size() < all.size() && kernel().now() - start < 60 * sim::kSecond) {
        std::size_t room = std::min(port_->roomToPort(), all.size() - queued);
        if (room > 0) {
            port_->sendToPort({all.begin() + queued, all.begin() + queued + room});
            queued += room;
        }
        kernel().runFor(10 * sim::kMillisecond);
        if (!heldAt && kernel().now() - start >= 1 * sim::kSecond) heldAt = sent();
        if (kernel().now() - start >= 3 * sim::kSecond && back.empty()) {
            EXPECT_EQ(sent(), *heldAt) << "the line was not held back";
        }
        if (kernel().now() - start >= 3 * sim::kSecond) {
            std::vector<std::uint8_t> got = takeBack();
            back.insert(back.end(), got.begin(), got.end());
        }
    }
    ASSERT_EQ(back.size(), all.size());
    EXPECT_TRUE(back == all) << "the bytes came back changed or out of order";
    EXPECT_NE(port_->summary().find("; nothing lost"), std::string::npos) << port_->summary();
    EXPECT_EQ(uart_->counters().lostWrites, 0u) << "a write slice overfilled the transmit FIFO";
}

}  // namespace
}  // namespace zan::test
