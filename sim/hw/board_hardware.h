// Hooks through which the board loader builds the hardware of a board file. Each hardware family
// reads its own part of every card entry and throws std::invalid_argument with a one-line reason
// on a bad field.
#pragma once

#include <nlohmann/json.hpp>

namespace zan::sim {

class Device;

// The "uarts" entries of every card, their interrupt wiring and what hangs on each line.
void buildUartHardware(Device& device, const nlohmann::json& board);
// The "parallel" entry of every card and the peripheral on its cable.
void buildParallelHardware(Device& device, const nlohmann::json& board);

}  // namespace zan::sim
