// What the libFuzzer harnesses share: reading an input as a stream of fields, booting the
// device they fuzz, and aborting (which libFuzzer records as a crash with the input) when a rule
// breaks or the platform reports misuse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/kernel.h"

namespace zan::fuzz {

// Ends the run with the harness's name and the broken rule.
[[noreturn]] inline void broken(const char* harness, const std::string& rule) {
    std::fprintf(stderr, "%s: %s\n", harness, rule.c_str());
    std::abort();
}

// Takes bytes from the input; gives zeros once it runs out.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t half() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= std::uint32_t(byte()) << (8 * i);
        return w;
    }
    void bytes(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = byte();
    }
    // Up to n bytes, fewer when the input ends first.
    std::vector<std::uint8_t> upTo(std::size_t n) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(byte());
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The process-wide device with this board booted; every card must come up.
inline sim::Device& bootFuzzDevice(const char* harness, const char* boardJson) {
    sim::Device& device = sim::Device::create();
    nlohmann::json board = nlohmann::json::parse(boardJson);
    sim::BootResult boot = sim::bootBoard(device, board);
    if (!boot.finished() || boot.cards.empty()) broken(harness, "the board did not boot");
    for (const sim::CardBoot& card : boot.cards) {
        if (card.handle == 0) broken(harness, "card " + card.name + " did not come up");
    }
    return device;
}

// A board of one PCI serial card whose one UART ("A") has a peer of `peerType` on its line.
inline std::string onePciSerialCardBoard(const std::string& description,
                                         const std::string& peerType) {
    nlohmann::json board = {{"description", description},
                            {"cards",
                             {{{"name", "serial-card"},
                               {"values",
                                {{"SubSystemID", 4096},
                                 {"SubVendorID", 40960},
                                 {"SysIntr", 16},
                                 {"irq", 9},
                                 {"IoBase", 53248}}},
                               {"uarts", {{{"id", "A"}, {"peer", {{"type", peerType}}}}}}}}}};
    return board.dump();
}

// The name ("COM2:") of the active device with this prefix, or empty when none came up.
inline std::string activeDeviceName(sim::Device& device, const std::string& prefix) {
    for (const sim::ActiveDevice& a : device.devices().active()) {
        if (a.prefix == prefix) return a.name;
    }
    return {};
}

// Platform misuse and lock-order cycles end the run.
inline void checkPlatform(const char* harness, sim::Kernel& kernel) {
    if (!kernel.misuses().empty()) broken(harness, "platform misuse: " + kernel.misuses()[0]);
    const auto cycles = kernel.lockOrderCycles();
    if (!cycles.empty()) broken(harness, "lock order: " + cycles[0]);
}

}  // namespace zan::fuzz
