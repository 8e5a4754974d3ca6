// zan-sim: the simulated CE device on the command line. `zan-sim <command> [options]`.
// The only file that compiles CLI11: the commands declare their options as plain data.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tools/commands/command.h"
#include "tools/commands/version.h"

namespace zan::tools {

namespace {
// The list is created on the first call and not at program start, so addCommand can run from a
// static initializer before main, whatever order the initializers take.
std::vector<CommandEntry>& table() {
    static std::vector<CommandEntry> entries;
    return entries;
}
}  // namespace

// Sorts after each insertion, so commands() is in name order however the commands were registered.
// The result is always true, which lets a call initialise a static variable.
bool addCommand(CommandEntry entry) {
    auto& entries = table();
    entries.push_back(std::move(entry));
    std::sort(entries.begin(), entries.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    return true;
}

const std::vector<CommandEntry>& commands() {
    return table();
}

}  // namespace zan::tools

namespace {

using zan::tools::Command;
using zan::tools::OptionSet;

// A command's declarations as CLI11 options of its subcommand.
void addOptions(CLI::App& app, const OptionSet& options) {
    // CLI11 keeps a reference to the variable behind declared.target() and writes it during
    // app.parse, by which time main has destroyed the OptionSet. The target must therefore live as
    // long as the command, not just as long as its declaration.
    for (const zan::tools::Option& declared : options.options()) {
        CLI::Option* option = std::visit(
            [&](auto* value) -> CLI::Option* {
                using Value = std::remove_pointer_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, bool>) {
                    return app.add_flag(declared.names(), *value, declared.help());
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    return app.add_option(declared.names(), *value, declared.help());
                } else {
                    // An occurrence takes exactly one value and repeats add up: "--x a --x b"
                    // gives both values, while in "--x a b" the b is left over and main refuses
                    // it.
                    return app.add_option(declared.names(), *value, declared.help())
                        ->expected(1)
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                }
            },
            declared.target());
        if (!declared.typeName().empty()) option->type_name(declared.typeName());
        for (const zan::tools::OptionCheck& check : declared.checks()) {
            // The check is copied into the validator because it runs after the OptionSet is gone.
            // CLI11 takes an empty result as acceptance and other text as the reason for refusal.
            option->check(CLI::Validator([check](std::string& value) { return check(value); }, ""));
        }
        // Reads the target's present value, so a default must be in place before this point.
        if (declared.showsDefault()) option->capture_default_str();
    }
}

struct Subcommand {
    CLI::App* app;
    std::unique_ptr<Command> command;
};

// CLI11's reason, in the words the rest of zan-sim uses where they differ.
std::string reasonOf(const CLI::ParseError& e) {
    std::string why = e.what();
    if (e.get_name() == "ArgumentMismatch") {
        // "--board: 1 required TEXT missing"
        const std::string missing = " missing";
        // "--board: 1 required TEXT missing" is cut at its colon and becomes "--board needs a
        // value"; a mismatch that does not end in " missing" keeps CLI11's text.
        std::size_t colon = why.find(": ");
        if (colon != std::string::npos && why.size() > missing.size() &&
            why.compare(why.size() - missing.size(), missing.size(), missing) == 0) {
            return why.substr(0, colon) + " needs a value";
        }
    }
    return why;
}

// One line on stderr: "zan-sim: boot: unknown argument '--x'; see 'zan-sim boot --help'".
int refuse(const std::string& command, const std::string& why) {
    std::string where = command.empty() ? "" : command + ": ";
    std::string help = command.empty() ? "zan-sim --help" : "zan-sim " + command + " --help";
    std::fprintf(stderr, "zan-sim: %s%s; see '%s'\n", where.c_str(), why.c_str(), help.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string version = std::string("zan-sim ") + zan::tools::versionText();
    CLI::App app(version + ": the simulated CE device with the driver, on the command line",
                 "zan-sim");
    app.set_version_flag("--version", version, "prints the version and exits");
    app.require_subcommand(0, 1);
    app.allow_extras();
    std::vector<Subcommand> subcommands;
    for (const auto& entry : zan::tools::commands()) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.summary);
        sub->allow_extras();  // refused below, in zan-sim's own words
        auto command = entry.make();
        OptionSet options;
        command->declare(options);
        addOptions(*sub, options);
        subcommands.push_back({sub, std::move(command)});
    }
    app.footer("'zan-sim COMMAND --help' shows the options of a command.");
    auto chosen = [&]() -> Subcommand* {
        for (Subcommand& s : subcommands) {
            if (s.app->parsed()) return &s;
        }
        return nullptr;
    };

    // `zan-sim help` is `zan-sim --help`.
    const bool askedForHelp = argc == 2 && std::string(argv[1]) == "help";
    // CallForHelp and CallForVersion derive from ParseError, so their handlers have to stand
    // before its handler, or a request for help would be reported as an error.
    try {
        if (askedForHelp) throw CLI::CallForHelp();
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);  // the chosen command's help, if one was named
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", version.c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        Subcommand* s = chosen();
        return refuse(s ? s->app->get_name() : "", reasonOf(e));
    }

    Subcommand* s = chosen();
    // require_subcommand(0, 1) accepts a line without a command, so that case is worded here:
    // "zan-sim foo" leaves foo in app.remaining().
    if (!s) {
        if (!app.remaining().empty()) {
            return refuse("", "unknown command '" + app.remaining().front() + "'");
        }
        return refuse("", "needs a command");
    }
    const std::string name = s->app->get_name();
    // Words ahead of the command's name stay with app and those after it with the subcommand, so
    // both lists are looked at. The first leftover stops the program before the command has done
    // anything.
    for (const std::vector<std::string>& extra : {app.remaining(), s->app->remaining()}) {
        if (!extra.empty()) return refuse(name, "unknown argument '" + extra.front() + "'");
    }
    try {
        // An OptionError is reported with a pointer to the command's help, other failures with the
        // bare reason; in both cases run() is not reached.
        s->command->prepare();
    } catch (const zan::tools::OptionError& e) {
        return refuse(name, e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zan-sim: %s\n", e.what());
        return 1;
    }
    try {
        return s->command->run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zan-sim: %s\n", e.what());
        return 1;
    }
}
