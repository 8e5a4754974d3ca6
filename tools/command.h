// zan-sim's subcommands. Each lives in a file of its own and adds itself to the table at start-up:
//
//     namespace { const bool registered = zan::tools::addCommand(
//         {"demo", "runs the demonstration", [] { return std::make_unique<DemoCommand>(); }}); }
//
// The command line is parsed by CLI11: a command declares its options on its own subcommand, and
// every command gets --help and the same one-line refusal of a bad argument (exit status 1).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zan::tools {

class Command {
  public:
    virtual ~Command() = default;
    // Declares the command's options on its subcommand, bound to members of the command.
    virtual void declare(CLI::App& app) = 0;
    // Runs once the options are parsed; gives the exit status. A bad input found here (a board
    // file, an option's value) throws std::invalid_argument with a one-line reason: status 1.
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
