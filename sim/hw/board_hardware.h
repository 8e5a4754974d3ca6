// Hooks through which the board loader builds the hardware of a board file. Each hardware family
// reads its own part of every card entry and throws std::invalid_argument with a one-line reason
// on a bad field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zan::sim {

class Device;

// The "uarts" entries of every card, their interrupt wiring and what hangs on each line.
void buildUartHardware(Device& device, const nlohmann::json& board);
// The ids of the UARTs whose "peer" is "scripted", read from the board without building it (for
// checking a command line before boot). Entries not of the board's form are skipped: the build
// refuses them.
std::vector<std::string> scriptedPeerUarts(const nlohmann::json& board);
// The "parallel" entry of every card and the peripheral on its cable.
void buildParallelHardware(Device& device, const nlohmann::json& board);

}  // namespace zan::sim
