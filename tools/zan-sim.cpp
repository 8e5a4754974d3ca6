// zan-sim: the simulated CE device on the command line. `zan-sim <command> [options]`.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command.h"

namespace zan::tools {

namespace {
// Being local to the function, the vector is built on first use, so addCommand works even during
// another source file's static initialization.
std::vector<Command>& table() {
    static std::vector<Command> commands;
    return commands;
}
}  // namespace

bool addCommand(Command command) {
    auto& commands = table();
    commands.push_back(std::move(command));
    // Sorting after each insertion keeps the usage list in name order, whatever order commands
    // were added in.
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    // The constant result lets a call initialize a namespace-scope variable.
    return true;
}

const std::vector<Command>& commands() {
    return table();
}

}  // namespace zan::tools

namespace {

void usage(std::FILE* out) {
    std::fprintf(out, "usage: zan-sim <command> [options]\n\ncommands:\n");
    for (const auto& c : zan::tools::commands()) {
        std::fprintf(out, "  %-40s %s\n", c.usage.c_str(), c.summary.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        // A bare call is an error, with usage on stderr and status 1; requested help goes to
        // stdout with status 0.
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? 1 : 0;
    }
    for (const auto& c : zan::tools::commands()) {
        // The command gets only the arguments after its name, and its result becomes the exit
        // status.
        if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "zan-sim: unknown command '%s'\n", args[0].c_str());
    usage(stderr);
    return 1;
}
