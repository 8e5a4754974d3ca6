// Many boots in one process: each simulated device loads the driver afresh, so every boot starts
// from the driver's initial state and behaves as the first did (the same devices, the same
// virtual time, the same trace, the same lock classes), whether the driver is the Linux module
// or the PE file (ZAN_DRIVER).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"

namespace {

using zan::sim::Device;

constexpr std::uint32_t kPortReadWrite = 0xC0000000u;
constexpr std::uint32_t kPortWrite = 0x40000000u;
constexpr const char* kBuiltInSerialKey = "Drivers\\BuiltIn\\Serial";

// What one boot of the default board shows: the cards' activations, the devices that came up,
// the opens of every port the cards brought up, and the clock, trace and lock classes after them.
struct BootSeen {
    std::string devices;
    std::string opens;
    zan::sim::Nanos end = 0;
    std::uint64_t trace = 0;
    std::vector<std::string> lockClasses;
    std::vector<std::string> misuses;
};

BootSeen bootAndOpenPorts() {
    const nlohmann::json board = zan::sim::defaultBoardJson();
    Device& device = Device::create(zan::sim::boardOptions(board));
    zan::sim::BootResult boot = zan::sim::bootBoard(device, board);
    BootSeen seen;
    std::ostringstream devices;
    if (!boot.finished()) devices << "boot did not finish: " << boot.run.report << " ";
    for (const zan::sim::CardBoot& card : boot.cards) {
        devices << card.name << (card.handle != 0 ? " up " : " failed ");
    }
    for (const zan::sim::ActiveDevice& a : device.devices().active()) {
        devices << a.name << "=" << a.key << " ";
    }
    seen.devices = devices.str();

    // Every port the cards brought up (the built-in COM1: has no driver behind it).
    std::vector<std::string> ports;
    for (const zan::sim::ActiveDevice& a : device.devices().active()) {
        if ((a.prefix == "COM" || a.prefix == "LPT") && a.key != kBuiltInSerialKey) {
            ports.push_back(a.name);
        }
    }
    std::ostringstream opens;
    zan::sim::ThreadId app = device.kernel().spawn("app", [&] {
        for (const std::string& name : ports) {
            const bool lpt = name.rfind("LPT", 0) == 0;
            std::uint32_t h = device.devices().open(name, lpt ? kPortWrite : kPortReadWrite);
            opens << name << (h != 0 ? " opened" : " refused, error ")
                  << (h != 0 ? "" : std::to_string(device.kernel().lastError())) << "; ";
            if (h != 0) device.devices().close(h);
        }
    });
    zan::sim::RunResult r = device.kernel().runUntilFinished(app, 10 * zan::sim::kSecond);
    if (r.end != zan::sim::RunEnd::Finished) opens << "did not finish: " << r.report;
    seen.opens = opens.str();
    seen.end = device.kernel().now();
    seen.trace = device.kernel().traceHash();
    seen.lockClasses = device.kernel().lockClasses();
    seen.misuses = device.kernel().misuses();
    return seen;
}

TEST(RepeatedBoots, EveryBootStartsTheDriverAfresh) {
    const BootSeen first = bootAndOpenPorts();
    ASSERT_NE(first.opens.find("COM2: opened; "), std::string::npos) << first.opens;
    ASSERT_NE(first.opens.find("LPT1: opened; "), std::string::npos) << first.opens;
    ASSERT_EQ(first.opens.find("refused"), std::string::npos) << first.opens;
    EXPECT_TRUE(first.misuses.empty());
    for (int boot = 2; boot <= 25; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot) + " in this process");
        const BootSeen again = bootAndOpenPorts();
        EXPECT_EQ(again.opens, first.opens);
        EXPECT_EQ(again.devices, first.devices);
        EXPECT_EQ(again.end, first.end);
        EXPECT_EQ(again.trace, first.trace);
        // Named by place in the driver, never by where its copy is mapped.
        EXPECT_EQ(again.lockClasses, first.lockClasses);
        EXPECT_TRUE(again.misuses.empty());
        if (HasFailure()) break;
    }
}

}  // namespace
