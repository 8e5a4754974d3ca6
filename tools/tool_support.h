// What several zan-sim commands share: choosing a board from the command line and printing what
// a device did.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"

namespace zan::tools {

struct BoardArgs {
    nlohmann::json board;           // the file's board, or the default board
    sim::DeviceOptions options;     // its timing and seed (--seed wins)
    std::vector<std::string> rest;  // arguments not taken, in order
    std::string source;             // the board file, or "default board"
};

// Takes "--board FILE" and "--seed N" out of args and checks the board. Throws
// std::invalid_argument with a one-line reason.
BoardArgs takeBoardArgs(const std::vector<std::string>& args);

// Virtual time as seconds with nanoseconds: "   5.000250000".
std::string formatTime(sim::Nanos t);
// Every DebugOut line with its virtual time and thread.
void printDebugLines(sim::Device& device, std::ostream& out);
// The .reg text of each key that exists.
void printRegistry(sim::Device& device, std::ostream& out, const std::vector<std::string>& keys);
// One line per active device: name, prefix, device key.
void printActiveDevices(sim::Device& device, std::ostream& out);

}  // namespace zan::tools
