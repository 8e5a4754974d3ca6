/*
 * Routes 8-bit register accesses to the device model whose window holds the address. Port windows
 * are reached directly, through a lookup table for low ports. Memory windows serve only
 * translate() and mapIoSpace(), which hands out the register addresses that read8() and write8()
 * accept. Windows hold plain device pointers, so a device must be unmapped before it is destroyed.
 */
#include "sim/io_bus.h"

#include <algorithm>

namespace zan::sim {

void IoBus::mapIo(std::uint32_t base, std::uint32_t length, IoDevice& device) {
    io_.push_back({base, length, &device});
    indexPorts();
}

void IoBus::indexPorts() {
    port_window_.assign(kIndexedPorts, 0);
    // A slot is one byte and 0 means none, so 255 windows fit; findIo() reaches later ones by
    // walking the list.
    std::size_t indexed = std::min<std::size_t>(io_.size(), 255);
    // Later windows first, so that where windows overlap the first one in the list wins, as in
    // find().
    for (std::size_t i = indexed; i-- > 0;) {
        const Window& w = io_[i];
        if (w.base >= kIndexedPorts) continue;
        // The sum needs 64 bits: 0xFF00 + 0xFFFFFF80 would wrap to 0xFE80 and leave the window
        // unindexed.
        std::uint32_t end =
            std::min<std::uint64_t>(std::uint64_t(w.base) + w.length, kIndexedPorts);
        for (std::uint32_t port = w.base; port < end; ++port) {
            port_window_[port] = static_cast<std::uint8_t>(i + 1);
        }
    }
}

void IoBus::mapMemory(std::uint32_t busBase, std::uint32_t length, IoDevice& device) {
    memory_.push_back({busBase, length, &device});
}

void IoBus::unmap(IoDevice& device) {
    for (auto* windows : {&io_, &memory_, &mapped_}) {
        std::erase_if(*windows, [&](const Window& w) { return w.device == &device; });
    }
    // Erasing shifts the positions in io_ that the table stores, so it must be rebuilt.
    indexPorts();
}

const IoBus::Window* IoBus::find(const std::vector<Window>& windows, std::uint32_t address) const {
    for (const Window& w : windows) {
        // Subtracting instead of computing base + length keeps a window that ends at the top of
        // the address space working.
        if (address >= w.base && address - w.base < w.length) return &w;
    }
    return nullptr;
}

bool IoBus::translate(std::uint32_t busAddress, bool* isIo, std::uint32_t* translated) const {
    if (find(memory_, busAddress)) {
        *isIo = false;
        *translated = busAddress;
        return true;
    }
    // Port space is identity-mapped on x86, whether or not a device answers there.
    *isIo = true;
    *translated = busAddress;
    return true;
}

std::uint32_t IoBus::mapIoSpace(std::uint32_t physical, std::uint32_t length) {
    const Window* w = find(memory_, physical);
    if (!w || length == 0) return 0;
    std::uint32_t address = next_mapping_;
    next_mapping_ += std::max<std::uint32_t>(0x10000u, (length + 0xFFFu) & ~0xFFFu);
    // For a window at 0xD0000000 and physical 0xD0000100, the first mapping returns 0xE0000000 but
    // is stored with base 0xDFFFFF00, so an access there reaches the device at offset 0x100.
    std::uint32_t offset = physical - w->base;
    // The mapping covers the window from `physical` on; offsets keep their meaning.
    mapped_.push_back({address - offset, w->length, w->device});
    return address;
}

std::uint8_t IoBus::read8(std::uint32_t address) {
    std::uint8_t value = 0xFF;
    if (const Window* w = findIo(address)) {
        value = w->device->read8(address - w->base);
    } else if (const Window* m = find(mapped_, address)) {
        value = m->device->read8(address - m->base);
    }
    if (logging_) log_.push_back({false, address, value});
    return value;
}

void IoBus::write8(std::uint32_t address, std::uint8_t value) {
    // Logged before the device acts, so accesses it makes in response come later in the log;
    // read8() must wait for the value.
    if (logging_) log_.push_back({true, address, value});
    if (const Window* w = findIo(address)) {
        w->device->write8(address - w->base, value);
    } else if (const Window* m = find(mapped_, address)) {
        m->device->write8(address - m->base, value);
    }
}

}  // namespace zan::sim
