// What the serial and UART unit fixtures share: the card a port binds to, as ZAN_Init would
// leave it for COM_Init, and a receive ring filled by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "card/card_context.h"
#include "serial/serial_records.h"
#include "sim/device.h"
#include "sim/kernel.h"
#include "sim/registry.h"

namespace zan::test {

// A card with these identity values, zero-filled otherwise, its dispatch lock made. Call it from
// the test body, not from a simulated thread.
inline CardContext& addCard(sim::Device& device, DWORD subSystem, DWORD subVendor) {
    CardContext& card = device.add<CardContext>();
    std::memset(&card, 0, sizeof card);
    card.SubSystemID = subSystem;
    card.SubVendorID = subVendor;
    sim::ThreadId id = device.kernel().spawn("card", [&card] { LockInit(&card.DispatchLock); });
    device.kernel().runUntilFinished(id, sim::kSecond);
    return card;
}

// A card in PCI serial mode with its one UART at uartBase, and activeKey's "ClientInfo"
// pointing at it.
inline CardContext& addPciSerialCard(sim::Device& device, DWORD uartBase,
                                     const std::string& activeKey) {
    CardContext& card = addCard(device, 0x1000, 0xA000);
    card.PciPortBase[0] = uartBase;
    device.registry().setDword(activeKey, "ClientInfo",
                               static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(&card)));
    return card;
}

// Pretends the receive ring holds count bytes (contents 0x5A) from index 0.
inline void fillRing(SerialPort& port, DWORD count) {
    std::memset(port.RxBuffer, 0x5A, count);
    port.RxRead = 0;
    port.RxWrite = count;
}

}  // namespace zan::test
