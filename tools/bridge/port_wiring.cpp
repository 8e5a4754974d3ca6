/*
 * Ties active COM ports to the board's UARTs and puts a UART's line into words. A port leads to
 * its UART through the I/O base in its registry key. The way back has no index: active ports are
 * tried with that same lookup until the pointers match. The cable wording uses it to name the far
 * port.
 */
#include "tools/bridge/port_wiring.h"

#include "sim/device.h"
#include "sim/registry.h"

namespace zan::tools {

sim::BoardUart* uartOfPort(sim::Device& device, const sim::ActiveDevice& port) {
    auto base = device.registry().getDword(port.key, "IoBase");
    if (!base) return nullptr;
    return sim::findBoardUartAt(device, *base);
}

std::string portOfUart(sim::Device& device, const sim::BoardUart& uart) {
    for (const sim::ActiveDevice& a : device.devices().active()) {
        if (a.prefix != "COM" || a.name.empty()) continue;
        if (uartOfPort(device, a) == &uart) return a.name;
    }
    return "";
}

std::string attachedTo(sim::Device& device, const sim::BoardUart& uart) {
    if (!uart.peer) return "nothing on its line";
    std::string kind = uart.peer->kind();
    if (kind == "loopback") return "loopback plug";
    if (kind == "scripted") return "scripted peer";
    if (kind == "pty") return "host pseudo-terminal";
    if (kind == "null_modem") {
        auto* cable = static_cast<sim::NullModemCable*>(uart.peer);
        // Whichever end is not this UART is the far one, so the answer works from either side.
        sim::Uart16550& other = &cable->end(0) == uart.uart ? cable->end(1) : cable->end(0);
        for (sim::BoardUart* u : sim::boardUarts(device)) {
            if (u->uart != &other) continue;
            std::string port = portOfUart(device, *u);
            return "null-modem cable to " +
                   (port.empty() ? "UART " + u->id : port + " (UART " + u->id + ")");
        }
        // Reached when the far end is not in this device's UART list.
        return "null-modem cable";
    }
    return kind;
}

}  // namespace zan::tools
