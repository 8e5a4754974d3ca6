// The UARTs a board built, their interrupt wiring and the peers on their lines: found by id or
// by I/O base.
//
// A card's "uarts" entry in a board file:
//   "uarts": [{"id": "A", "base": 53248, "irq": 9,
//              "peer": {"type": "loopback"} | {"type": "null_modem", "to": "B"} |
//                      {"type": "scripted", "format": {...}, "script": [...],
//                       "answers": [{"request": ..., "reply": ...}]} |
//                      {"type": "pty"} | {"type": "none"}}]
// "base" defaults to the card's "IoBase" number in PCI serial mode, else to the entry's place in
// the card's "IoBase" list (a hexadecimal text); "irq" defaults to the card's "irq". The format
// and script of a scripted peer are described in docs/serial-hardware.md.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/hw/serial_peers.h"
#include "sim/hw/uart16550.h"
#include "sim/interrupts.h"

namespace zan::sim {

class Device;

struct BoardUart {
    std::string id;
    std::uint32_t base = 0;
    std::uint32_t irq = 0;
    Uart16550* uart = nullptr;
    SerialPeer* peer = nullptr;  // null while nothing is plugged in
    InterruptController::SourceId source = 0;
};

// A UART mapped at base (8 ports) with its interrupt output wired onto `irq`; kept alive by the
// device. Throws std::invalid_argument when the id or the ports are taken already.
BoardUart& addUart(Device& device, const std::string& id, std::uint32_t base, std::uint32_t irq);

// Peers; each throws std::invalid_argument when the UART already has one.
LoopbackPlug& plugLoopback(Device& device, const std::string& id);
NullModemCable& connectNullModem(Device& device, const std::string& a, const std::string& b);
ScriptedPeer& attachScriptedPeer(Device& device, const std::string& id);
PtyPeer& attachPtyPeer(Device& device, const std::string& id);

// Lookups: null when the device has no such UART.
BoardUart* findBoardUart(Device& device, const std::string& id);
BoardUart* findBoardUartAt(Device& device, std::uint32_t base);
std::vector<BoardUart*> boardUarts(Device& device);
// The UART with this id; throws std::out_of_range when there is none.
Uart16550& findUart(Device& device, const std::string& id);
// The peer of that UART if it is of type P, else null.
template <class P>
P* findPeer(Device& device, const std::string& id) {
    BoardUart* u = findBoardUart(device, id);
    return u ? dynamic_cast<P*>(u->peer) : nullptr;
}

// Applies a scripted peer's "format" and "script" (the JSON of its peer entry); `where` names
// the entry in error messages.
void applyPeerScript(ScriptedPeer& peer, const nlohmann::json& entry, const std::string& where);
// Applies a scripted peer's "answers": each a request the peer answers with its reply whenever
// what it heard ends with it (sim/hw/peer_answer.h).
void addPeerAnswers(Device& device, ScriptedPeer& peer, const nlohmann::json& entry,
                    const std::string& where);

}  // namespace zan::sim
