// Interrupt lines, the kernel's logical interrupts and the installable-ISR chain.
#pragma once

namespace zan::sim {

class Device;

class InterruptController {
public:
    explicit InterruptController(Device& device) : device_(device) {}

private:
    Device& device_;
};

}  // namespace zan::sim
