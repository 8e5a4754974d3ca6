// The parallel ports a board built, and what hangs on each: found by card index (the card's
// place in the board's "cards" list).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_port.h"

namespace zan::sim {

class Device;

struct ParallelBoardPort {
    int card = 0;
    std::uint32_t base = 0;
    bool memorySpace = false;
    ParallelPortModel* port = nullptr;
    std::shared_ptr<Ieee1284Printer> printer;  // null for "none"
};

// Builds one port on the device's bus (kept alive by the device) and records it for the
// lookups below. printer may be null (nothing attached).
ParallelBoardPort& addParallelPort(Device& device, int card, std::uint32_t base, bool memorySpace,
                                   std::shared_ptr<Ieee1284Printer> printer);

// The port or printer of a card, or null when the board gave that card none.
ParallelPortModel* findParallelPort(Device& device, int card);
Ieee1284Printer* findPrinter(Device& device, int card);

}  // namespace zan::sim
