// A fresh simulated device per test, and a check at the end that the driver misused no lock,
// event or heap block and left no lock-order cycle.
#pragma once

#include <gtest/gtest.h>

#include "sim/device.h"
#include "sim/kernel.h"

namespace zan::test {

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { device_ = &sim::Device::create(options()); }
    void TearDown() override {
        for (const auto& m : kernel().misuses()) ADD_FAILURE() << "platform misuse: " << m;
        if (!lockOrderCyclesExpected_) {
            for (const auto& c : kernel().lockOrderCycles()) ADD_FAILURE() << "lock order: " << c;
        }
    }
    virtual sim::DeviceOptions options() { return {}; }

    sim::Device& device() { return *device_; }
    sim::Kernel& kernel() { return device_->kernel(); }

    // Runs body on a simulated thread until it finishes (or the limit); fails on deadlock.
    sim::RunResult runThread(std::function<void()> body, sim::Nanos limit = 60 * sim::kSecond,
                             const char* name = "app") {
        sim::ThreadId id = kernel().spawn(name, std::move(body));
        sim::RunResult r = kernel().runUntilFinished(id, limit);
        EXPECT_EQ(r.end, sim::RunEnd::Finished) << sim::toString(r.end) << "\n" << r.report;
        return r;
    }

    // For a test that makes a lock-order cycle on purpose.
    void expectLockOrderCycles() { lockOrderCyclesExpected_ = true; }

  private:
    sim::Device* device_ = nullptr;
    bool lockOrderCyclesExpected_ = false;
};

}  // namespace zan::test
