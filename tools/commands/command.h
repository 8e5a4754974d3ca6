// zan-sim's subcommands. Each lives in a file of its own and adds itself to the table at start-up:
//
//     namespace { const bool registered = zan::tools::addCommand(
//         {"demo", "runs the demonstration", [] { return std::make_unique<DemoCommand>(); }}); }
//
// A command declares its options (options.h); zan-sim's main file parses the command line with
// CLI11, so every command gets --help and the same one-line refusal of a bad argument (exit
// status 1).
// A command runs in three steps: declare (the options), prepare (every value checked, nothing
// booted yet) and run.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/commands/options.h"

namespace zan::tools {

// An option's value that its form allows but that cannot be used: refused like a bad argument,
// "zan-sim: bridge: --trace-dir: x is not a directory; see 'zan-sim bridge --help'".
class OptionError : public std::invalid_argument {
  public:
    // option: "--trace-dir"; why: "x is not a directory".
    OptionError(const std::string& option, const std::string& why)
        : std::invalid_argument(option + ": " + why) {}
};

class Command {
  public:
    virtual ~Command() = default;
    // Declares the command's options, bound to members of the command.
    virtual void declare(OptionSet& options) = 0;
    // Once the options are parsed and before anything is built or booted: reads the board and
    // checks every value against it and the host (folders made here). Throws OptionError for a
    // value, std::invalid_argument for a fault of the board file: both status 1.
    virtual void prepare() = 0;
    // Runs the command; gives the exit status. A fault of the board's hardware entries, found
    // while it is built, throws std::invalid_argument: status 1.
    virtual int run() = 0;
};

struct CommandEntry {
    std::string name;
    std::string summary;  // one line
    std::function<std::unique_ptr<Command>()> make;
};

bool addCommand(CommandEntry entry);
const std::vector<CommandEntry>& commands();  // sorted by name

}  // namespace zan::tools
