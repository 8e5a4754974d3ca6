// Which UART of the board is behind a COM port, and what is plugged onto its line, in words.
#pragma once

#include <string>

#include "sim/device_manager.h"
#include "sim/hw/uart_board.h"

namespace zan::tools {

// The UART whose base the port's device key names; null for a port no driver of this card
// serves (a board's built-in port).
sim::BoardUart* uartOfPort(sim::Device& device, const sim::ActiveDevice& port);
// "COM3:", or empty when no active port sits on that UART.
std::string portOfUart(sim::Device& device, const sim::BoardUart& uart);
// "loopback plug", "null-modem cable to COM3: (UART B)", "scripted peer", ...
std::string attachedTo(sim::Device& device, const sim::BoardUart& uart);

}  // namespace zan::tools
