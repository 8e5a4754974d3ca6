// zan-sim boot: boots a board and shows what the driver did: its debug output, the registry it
// wrote and the devices that are active.
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "tools/commands/command.h"
#include "tools/commands/tool_support.h"

namespace zan::tools {

namespace {

// Boots once and prints all its reports before judging the result, so a failed boot still shows
// the debug output and registry that explain it.
class BootCommand : public Command {
  public:
    void declare(OptionSet& options) override { board_.declare(options); }
    // Loads the board ahead of run(), which then works from the kept result.
    void prepare() override { chosen_ = board_.load(); }
    int run() override;

  private:
    BoardChoice board_;
    BoardArgs chosen_;
};

int BootCommand::run() {
    const BoardArgs& chosen = chosen_;
    sim::Device& device = sim::Device::create(chosen.options);
    sim::BootResult boot = bootChosenBoard(device, chosen);

    std::cout << "== Debug output\n";
    printDebugLines(device, std::cout);
    std::cout << "\n== Registry\n";
    printRegistry(device, std::cout, {"Drivers\\BuiltIn", "Drivers\\Active", "Printers\\Ports"});
    std::cout << "\n== Active devices\n";
    printActiveDevices(device, std::cout);
    std::cout << "\n== Boot\n";
    bool allUp = true;
    for (const sim::CardBoot& card : boot.cards) {
        std::cout << card.name << ": ";
        // A zero handle marks a card that did not start. The loop goes on, so the cards after it
        // are listed too.
        if (card.handle) {
            std::cout << "handle " << card.handle << "\n";
        } else {
            std::cout << "FAILED\n";
            allUp = false;
        }
    }
    std::cout << "boot " << sim::toString(boot.run.end) << " at " << formatTime(boot.run.at)
              << " s\n";
    // Pushes the report out before anything goes to stderr, which keeps the order when both
    // streams share one destination.
    std::cout.flush();
    // Tested before the cards: an unfinished boot gives status 2 even when a card also failed,
    // which alone gives 3.
    if (!boot.finished()) {
        std::fprintf(stderr, "zan-sim: boot did not finish: %s\n%s", sim::toString(boot.run.end),
                     boot.run.report.c_str());
        return 2;
    }
    if (!allUp) {
        // The reason may be empty; the colon is then left out as well.
        std::string why = device.devices().lastFailure();
        std::fprintf(stderr, "zan-sim: a card failed to start%s%s\n", why.empty() ? "" : ": ",
                     why.c_str());
        return 3;
    }
    return 0;
}

const bool registered =
    addCommand({"boot", "boots a board and prints its debug output, registry and active devices",
                [] { return std::make_unique<BootCommand>(); }});

}  // namespace

}  // namespace zan::tools
