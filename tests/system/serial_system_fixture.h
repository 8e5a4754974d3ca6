// Whole-system serial tests: a board is booted (ZAN_Init, the port activations and the
// interrupt hookup all run as on the target) and applications reach the COM ports through the
// device manager by name, on simulated threads, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "sim/memory.h"
#include "tests/support/published_values.h"

namespace zan::test {

using json = nlohmann::json;
constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kReadWrite = kRead | kWrite;
constexpr std::uint32_t kRefused = 0xFFFFFFFFu;
// Set as the last error before a call that must leave it as it was.
constexpr std::uint32_t kUntouchedError = 0x5EED;

// A board with one card in PCI serial mode (UART "A" at 0xD000) and nothing else active.
inline json pciSerialBoard(const json& peer) {
    json board = json::parse(R"({"cards": [{"name": "serial-card",
        "values": {"SubSystemID": 4096, "SubVendorID": 40960, "SysIntr": 16, "irq": 9,
                   "IoBase": 53248},
        "uarts": [{"id": "A"}]}]})");
    if (!peer.is_null()) board["cards"][0]["uarts"][0]["peer"] = peer;
    return board;
}

// A card in ISA bridge mode with four UARTs A..D at 0x3F8, 0x2F8, 0x3E8, 0x2E8 on one
// interrupt.
inline json isaBridgeBoard(const std::vector<json>& peers) {
    json board = json::parse(R"({"cards": [{"name": "isa-card",
        "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                   "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
        "uarts": [{"id": "A"}, {"id": "B"}, {"id": "C"}, {"id": "D"}]}]})");
    for (std::size_t i = 0; i < peers.size() && i < 4; ++i) {
        if (!peers[i].is_null()) board["cards"][0]["uarts"][i]["peer"] = peers[i];
    }
    return board;
}

class SerialSystemTest : public ::testing::Test {
  protected:
    void boot(const json& board) {
        device_ = &sim::Device::create(sim::boardOptions(board));
        boot_ = sim::bootBoard(*device_, board);
        ASSERT_TRUE(boot_.finished()) << boot_.run.report;
    }
    void TearDown() override {
        if (!device_) return;
        for (const auto& m : kernel().misuses()) ADD_FAILURE() << "platform misuse: " << m;
        for (const auto& c : kernel().lockOrderCycles()) ADD_FAILURE() << "lock order: " << c;
    }

    sim::Device& device() { return *device_; }
    sim::Kernel& kernel() { return device_->kernel(); }
    sim::DeviceManager& dm() { return device_->devices(); }
    sim::Uart16550& uart(const std::string& id) { return sim::findUart(*device_, id); }
    template <class P>
    P& peer(const std::string& id) {
        P* p = sim::findPeer<P>(*device_, id);
        EXPECT_NE(p, nullptr) << id;
        return *p;
    }

    // Runs body on a simulated application thread to its end.
    void run(std::function<void()> body, sim::Nanos limit = 120 * sim::kSecond) {
        sim::ThreadId id = kernel().spawn("app", std::move(body));
        sim::RunResult r = kernel().runUntilFinished(id, limit);
        ASSERT_EQ(r.end, sim::RunEnd::Finished) << sim::toString(r.end) << "\n" << r.report;
    }
    sim::ThreadId spawn(const std::string& name, std::function<void()> body) {
        return kernel().spawn(name, std::move(body));
    }
    void finish(sim::ThreadId id, sim::Nanos limit = 120 * sim::kSecond) {
        sim::RunResult r = kernel().runUntilFinished(id, limit);
        ASSERT_EQ(r.end, sim::RunEnd::Finished) << sim::toString(r.end) << "\n" << r.report;
    }

    // --- Application calls (simulated threads only) -------------------------------------------
    std::uint32_t openPort(const std::string& name, std::uint32_t access) {
        return dm().open(name, access);
    }
    bool control(std::uint32_t h, std::uint32_t code, const void* in, std::uint32_t inSize,
                 void* out = nullptr, std::uint32_t outSize = 0) {
        std::uint32_t actual = 0;
        return dm().ioControl(h, code, const_cast<void*>(in), inSize, out, outSize, &actual);
    }
    pub::DCB getDcb(std::uint32_t h) {
        pub::DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        EXPECT_TRUE(control(h, pub::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb));
        return dcb;
    }
    bool setDcb(std::uint32_t h, const pub::DCB& dcb) {
        return control(h, pub::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb);
    }
    bool setTimeouts(std::uint32_t h, pub::COMMTIMEOUTS t) {
        return control(h, pub::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
    }
    bool setWaitMask(std::uint32_t h, DWORD mask) {
        return control(h, pub::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
    }
    // 0 when the wait failed or was ended without events.
    DWORD waitEvents(std::uint32_t h) {
        DWORD events = 0;
        if (!control(h, pub::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events))
            return 0;
        return events;
    }
    // Comm status: error word, then COMSTAT.
    struct CommStatus {
        DWORD errors;
        pub::COMSTAT stat;
    };
    CommStatus commStatus(std::uint32_t h) {
        CommStatus s;
        std::memset(&s, 0, sizeof s);
        EXPECT_TRUE(control(h, pub::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s));
        return s;
    }
    std::uint32_t lastError() { return kernel().lastError(); }
    sim::Nanos now() { return kernel().now(); }

    sim::Device* device_ = nullptr;
    sim::BootResult boot_;
};

// A stream of counters: byte i of the stream is a function of i that a single comparison of
// the whole received stream checks for loss, duplication and reordering.
inline std::vector<std::uint8_t> counterStream(std::size_t n, std::uint8_t stream = 0) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Low bits count, high bits carry the block number, so a dropped 256-byte block shows.
        bytes[i] = static_cast<std::uint8_t>((i & 0xFF) ^ ((i >> 8) * 0x1D) ^ stream);
    }
    return bytes;
}

}  // namespace zan::test
