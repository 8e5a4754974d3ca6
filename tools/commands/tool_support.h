// What several zan-sim commands share: choosing a board from the command line and printing what
// a device did.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "tools/commands/options.h"

namespace zan::tools {

struct BoardArgs {
    // The file's board, or the default board; held, so that a command passes it on without the
    // JSON library.
    std::shared_ptr<const nlohmann::json> board;
    sim::DeviceOptions options;  // its timing and seed (--seed wins), the --driver file
    std::string source;          // the board file, or "default board"
};

// The options "--board FILE", "--seed N" and "--driver FILE" of a command, and the board and
// device options they choose.
class BoardChoice {
  public:
    void declare(OptionSet& options);
    // Reads and checks the board. Throws std::invalid_argument with a one-line reason that
    // names the file.
    BoardArgs load() const;

  private:
    std::string file_;
    std::string seed_;
    std::string driver_;
};

// Boots the chosen board on the device. The hardware builders check the cards' hardware entries
// while building: a fault there throws std::invalid_argument naming the file.
sim::BootResult bootChosenBoard(sim::Device& device, const BoardArgs& chosen);

// Checks that an option's value is a whole number no larger than max.
OptionCheck wholeNumberUpTo(std::uint64_t max);

// Every command that writes traces names their folder with this option; `alias` is the name the
// command had for it before ("--trace" on bridge), still accepted.
inline constexpr const char* kTraceDirOption = "--trace-dir";
Option& addTraceDirOption(OptionSet& options, std::string& dir, const std::string& help,
                          const std::string& alias = "");
// Makes the folder `dir` (and its parents) when missing. Throws OptionError naming `option` when
// it is empty, is not a folder or cannot be made.
void makeOutputFolder(const std::string& option, const std::string& dir);

// Virtual time as seconds with nanoseconds: "   5.000250000".
std::string formatTime(sim::Nanos t);
// Every DebugOut line with its virtual time and thread.
void printDebugLines(sim::Device& device, std::ostream& out);
// The .reg text of each key that exists.
void printRegistry(sim::Device& device, std::ostream& out, const std::vector<std::string>& keys);
// One line per active device: name, prefix, device key.
void printActiveDevices(sim::Device& device, std::ostream& out);

}  // namespace zan::tools
