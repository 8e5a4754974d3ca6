// The I/O bus: port-space and memory-space windows onto device models.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zan::sim {

// A register block on the bus. Offsets are from the start of its window.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t read8(std::uint32_t offset) = 0;
    virtual void write8(std::uint32_t offset, std::uint8_t value) = 0;
};

struct BusAccess {
    bool write;
    std::uint32_t address;
    std::uint8_t value;
};

class IoBus {
  public:
    // Port-space window [base, base + length).
    void mapIo(std::uint32_t base, std::uint32_t length, IoDevice& device);
    // A bus address range that TranslateBusAddress reports as memory space; MapIoSpace then
    // gives a register address for it.
    void mapMemory(std::uint32_t busBase, std::uint32_t length, IoDevice& device);
    void unmap(IoDevice& device);

    // TranslateBusAddress: true when the address lies in a window; *isIo tells which space.
    bool translate(std::uint32_t busAddress, bool* isIo, std::uint32_t* translated) const;
    // MapIoSpace for a translated memory address: a register address, or 0.
    std::uint32_t mapIoSpace(std::uint32_t physical, std::uint32_t length);

    // A read of an address no device answers gives 0xFF (a floating bus).
    std::uint8_t read8(std::uint32_t address);
    void write8(std::uint32_t address, std::uint8_t value);

    // Optional log of every access, for tests that check register sequences.
    void setLogging(bool on) { logging_ = on; }
    std::vector<BusAccess>& log() { return log_; }

  private:
    struct Window {
        std::uint32_t base;
        std::uint32_t length;
        IoDevice* device;
    };
    const Window* find(const std::vector<Window>& windows, std::uint32_t address) const;
    const Window* findIo(std::uint32_t address) const {
        if (address < port_window_.size()) {
            if (std::uint8_t slot = port_window_[address]) return &io_[slot - 1];
        }
        return find(io_, address);
    }
    void indexPorts();

    // Port space below this is looked up in port_window_, so a register access costs one load
    // rather than a walk over the windows.
    static constexpr std::uint32_t kIndexedPorts = 0x10000;

    std::vector<Window> io_;
    // For each port below kIndexedPorts: 1 + the index in io_ of the first window holding it,
    // or 0 for none (or a window too far down the list to be indexed).
    std::vector<std::uint8_t> port_window_;
    std::vector<Window> memory_;  // by bus address
    std::vector<Window> mapped_;  // MapIoSpace results, by register address
    std::uint32_t next_mapping_ = 0xE0000000u;
    bool logging_ = false;
    std::vector<BusAccess> log_;
};

}  // namespace zan::sim
