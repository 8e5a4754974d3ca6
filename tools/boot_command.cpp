// zan-sim boot: boots a board and shows what the driver did: its debug output, the registry it
// wrote and the devices that are active.
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "tools/command.h"
#include "tools/tool_support.h"

namespace zan::tools {

namespace {

int runBoot(const std::vector<std::string>& args) {
    BoardArgs chosen;
    try {
        chosen = takeBoardArgs(args);
        // Whatever the board options did not consume is refused, and the first leftover is named.
        if (!chosen.rest.empty()) {
            throw std::invalid_argument("boot: unknown argument '" + chosen.rest[0] + "'");
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zan-sim: %s\n", e.what());
        return 1;
    }
    sim::Device& device = sim::Device::create(chosen.options);
    sim::BootResult boot;
    // A bad hardware entry is an input error like a bad argument, so it also returns 1, but the
    // message names the board's source.
    try {
        boot = sim::bootBoard(device, chosen.board);
    } catch (const std::invalid_argument& e) {
        // The hardware builders check the cards' hardware entries while building.
        std::fprintf(stderr, "zan-sim: %s: %s\n", chosen.source.c_str(), e.what());
        return 1;
    }

    // The report is printed before the outcome is judged, so a boot that hangs or fails still
    // shows how far it came.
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
        // A null handle marks a card that did not start; the loop goes on so that each card gets
        // its line.
        if (card.handle) {
            std::cout << "handle " << card.handle << "\n";
        } else {
            std::cout << "FAILED\n";
            allUp = false;
        }
    }
    std::cout << "boot " << sim::toString(boot.run.end) << " at " << formatTime(boot.run.at)
              << " s\n";
    // Flushed first so that the report comes ahead of the error text on stderr.
    std::cout.flush();
    // An unfinished boot is checked before failed cards, so 2 takes precedence over 3 when both
    // apply.
    if (!boot.finished()) {
        std::fprintf(stderr, "zan-sim: boot did not finish: %s\n%s", sim::toString(boot.run.end),
                     boot.run.report.c_str());
        return 2;
    }
    if (!allUp) {
        std::string why = device.devices().lastFailure();
        std::fprintf(stderr, "zan-sim: a card failed to start%s%s\n", why.empty() ? "" : ": ",
                     why.c_str());
        return 3;
    }
    return 0;
}

// The initializer runs during static initialization, which registers the command without a call
// from elsewhere.
const bool registered = addCommand(
    {"boot", "boot [--board FILE] [--seed N]",
     "boots a board (default: the built-in one) and prints debug output, registry, devices",
     runBoot});

}  // namespace

}  // namespace zan::tools
