// Shared helpers of the host platform layer: the device every call runs on, and the cost of a
// call in virtual time.
#pragma once

#include "sim/device.h"
#include "sim/kernel.h"

namespace zan::host {

inline sim::Device& device() {
    return sim::Device::current();
}
inline sim::Kernel& kernel() {
    return sim::Device::current().kernel();
}
// An ordinary platform call: a scheduling point costing the board's call cost.
inline void chargeCall() {
    kernel().charge(kernel().timing().callCost);
}

}  // namespace zan::host
