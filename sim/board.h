// Boards: a JSON description of one simulated device (timing, seed, devices already active,
// registry contents, cards with their registry values and hardware), and its boot: the device
// manager's thread activating every card as the bus driver would.
//
// Every schema fault throws std::invalid_argument with a one-line reason that names the field,
// e.g. "cards[1].values.IoBase: must be a number, a text or a list of texts".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/kernel.h"

namespace zan::sim {

// The board zan-sim uses when given no file.
nlohmann::json defaultBoardJson();
// Reads and parses a board file (not yet checked against the schema).
nlohmann::json readBoardFile(const std::string& path);
// Checks the board's own fields; the hardware builders check "uarts" and "parallel".
void checkBoard(const nlohmann::json& board);

// The options a device for this board is created with: its timing and seed.
DeviceOptions boardOptions(const nlohmann::json& board, DeviceOptions base = {});
Timing boardTiming(const nlohmann::json& board);

// Where a card's device key lives: "Drivers\\BuiltIn\\PCI\\Instance\\<name>".
std::string cardKeyPath(const std::string& cardName);
// What a card's device key holds besides its own values.
inline constexpr const char* kCardLibrary = "QLX4470Ce50.dll";
inline constexpr const char* kCardPrefix = "ZAN";

// Applies timing, registry, active devices, card keys and hardware; loads no library.
void buildBoard(Device& device, const nlohmann::json& board);

struct CardBoot {
    std::string name;      // the card's name in the board
    std::string key;       // its device key
    std::uint32_t handle;  // what the activation gave; 0 when it failed
};

struct BootResult {
    std::vector<CardBoot> cards;  // one per card, in board order (short if the run stopped)
    RunResult run;                // how the boot run ended
    bool finished() const { return run.end == RunEnd::Finished; }
};

// buildBoard, then the device manager's thread ("device.exe", priority 251) activates each card
// in order; the clock runs until that thread has finished or the limit is reached.
BootResult bootBoard(Device& device, const nlohmann::json& board, Nanos limit = 60 * kSecond);

}  // namespace zan::sim
