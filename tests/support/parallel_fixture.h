// A printer port: the LPT device's active key and device key in the registry, the port model on
// the bus at 0x378 with whatever the test puts on the cable, and helpers that run the driver's
// entry points on simulated threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parallel/ieee1284.h"
#include "parallel/parallel_port.h"
#include "parallel/printing.h"
#include "sim/debug_log.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/parallel_port.h"
#include "sim/io_bus.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "sim/wide.h"
#include "tests/support/device_fixture.h"

namespace zan::test {

class ParallelTest : public DeviceTest {
  protected:
    static constexpr std::uint32_t kBase = 0x378;
    inline static const std::string kActiveKey = "Drivers\\Active\\07";
    inline static const std::string kDeviceKey = "Drivers\\BuiltIn\\ZanPciToParallel1";
    inline static const std::string kPortsKey = "Printers\\Ports";

    void SetUp() override {
        DeviceTest::SetUp();
        writeKeys("LPT1:");
    }

    sim::Registry& registry() { return device().registry(); }

    // The keys the device manager and the card leave for a parallel port.
    void writeKeys(const std::string& name) {
        registry().setText(kActiveKey, "Key", kDeviceKey);
        registry().setText(kActiveKey, "Name", name);
        registry().setDword(kDeviceKey, "IoBase", kBase);
        registry().setDword(kDeviceKey, "IoLen", 8);
        registry().setDword(kDeviceKey, "SysIntr", 0);
    }

    // A printer on a port at kBase.
    sim::Ieee1284Printer& attachPrinter(sim::PrinterTiming timing = {}) {
        auto printer = std::make_shared<sim::Ieee1284Printer>(timing);
        return *sim::addParallelPort(device(), 0, kBase, false, printer).printer;
    }
    // A port at kBase with nothing on its cable (or the given peripheral).
    sim::ParallelPortModel& attachPort(std::shared_ptr<sim::ParallelPeripheral> peripheral = {}) {
        sim::ParallelBoardPort& entry = sim::addParallelPort(device(), 0, kBase, false, nullptr);
        if (peripheral) entry.port->attach(std::move(peripheral));
        return *entry.port;
    }
    sim::ParallelPortModel& port() { return *sim::findParallelPort(device(), 0); }

    std::u16string activePath() const { return sim::toWide(kActiveKey); }

    // LPT_Init on a thread; the context stays for the test.
    DWORD init() {
        DWORD context = 0;
        std::u16string path = activePath();
        runThread([&] { context = LPT_Init(sim::wptr(path), nullptr); });
        context_ = context;
        return context;
    }
    // LPT_Init and LPT_Open; gives the virtual time the open took.
    sim::Nanos initAndOpen() {
        init();
        sim::Nanos start = 0, end = 0;
        DWORD opened = 0;
        runThread([&] {
            start = kernel().now();
            opened = LPT_Open(context_, ACCESS_WRITE, 0);
            end = kernel().now();
        });
        EXPECT_EQ(opened, context_);
        return end - start;
    }
    // Runs body on a thread and gives the virtual time it took.
    sim::Nanos timed(const std::function<void()>& body, sim::Nanos limit = 60 * sim::kSecond) {
        sim::Nanos start = 0, end = 0;
        runThread(
            [&] {
                start = kernel().now();
                body();
                end = kernel().now();
            },
            limit);
        return end - start;
    }
    ParallelPort& lpt() { return *Port_From_Context(context_); }
    DWORD context() const { return context_; }

    std::vector<std::string> listedPorts() {
        std::vector<std::string> listed;
        for (const sim::RegistryValue& v : registry().values(kPortsKey)) {
            listed.push_back(v.name + "=" + sim::decodeText(v.data));
        }
        return listed;
    }

    // Control writes and status reads since logging began, as seen on the bus.
    std::vector<sim::BusAccess> accessesTo(std::uint32_t address) {
        std::vector<sim::BusAccess> found;
        for (const sim::BusAccess& a : device().bus().log()) {
            if (a.address == address) found.push_back(a);
        }
        return found;
    }
    std::size_t portAccesses() {
        std::size_t n = 0;
        for (const sim::BusAccess& a : device().bus().log()) {
            if ((a.address >= kBase && a.address < kBase + 8) ||
                (a.address >= kBase + 0x400 && a.address < kBase + 0x408)) {
                ++n;
            }
        }
        return n;
    }

    DWORD context_ = 0;
};

inline std::string bytesText(const BYTE* data, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace zan::test
