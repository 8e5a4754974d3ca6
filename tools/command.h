// zan-sim's subcommands. Each lives in a file of its own and adds itself to the table at start-up:
//
//     namespace { const bool registered = zan::tools::addCommand(
//         {"demo", "demo [--board FILE]", "runs the demonstration", runDemo}); }
#pragma once

#include <string>
#include <vector>

namespace zan::tools {

struct Command {
    std::string name;
    std::string usage;    // the command line, e.g. "boot [--board FILE] [--seed N]"
    std::string summary;  // one line
    // Arguments after the command name; gives the exit status.
    int (*run)(const std::vector<std::string>& args);
};

bool addCommand(Command command);
const std::vector<Command>& commands();  // sorted by name

}  // namespace zan::tools
