// Registry set-up shared by the card tests: a card's device key, its active key, and active
// devices that hold COM numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/registry.h"

namespace zan::test {

struct CardIdentity {
    std::uint32_t subSystem;
    std::uint32_t subVendor;
    std::uint32_t sysIntr = 0x15;
    std::uint32_t irq = 11;
};

// The card's device key with what the device manager needs to load it under the ZAN prefix.
inline void writeCardKey(sim::Registry& registry, const std::string& key, const CardIdentity& id) {
    registry.setText(key, "Dll", "QLX4470Ce50.dll");
    registry.setText(key, "Prefix", "ZAN");
    registry.setDword(key, "SubSystemID", id.subSystem);
    registry.setDword(key, "SubVendorID", id.subVendor);
    registry.setDword(key, "SysIntr", id.sysIntr);
    registry.setDword(key, "irq", id.irq);
}

// An active key naming the device key, as the device manager makes it for a card; for calling
// ZAN_Init directly.
inline void writeActiveKey(sim::Registry& registry, const std::string& activeKey,
                           const std::string& deviceKey) {
    registry.setText(activeKey, "Key", deviceKey);
}

// Devices that are already active under these COM numbers (known to the device manager too).
inline void holdComNumbers(sim::Device& device, const std::vector<int>& numbers) {
    for (int n : numbers) {
        std::string name = "COM" + std::to_string(n) + ":";
        device.devices().addExisting(name, "Drivers\\BuiltIn\\Other" + std::to_string(n), "COM");
    }
}

inline const std::vector<int>& allComNumbers() {
    static const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    return all;
}

}  // namespace zan::test
