#include "sim/isr/zan_isr.h"

#include <cstring>

#include "sim/io_bus.h"

namespace zan::sim {

namespace {
std::uint32_t word(const void* record, int index) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + 4 * index;
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}
}  // namespace

ZanIsr::ZanIsr(Variant variant) : variant_(variant) {}

std::optional<std::uint32_t> ZanIsr::service(IoBus& bus) {
    if (!configured_) return std::nullopt;
    bool pending = false;
    for (int p = 0; p < positions(); ++p) {
        if (iir_[p] == kNoPort) {
            latch_[p] = kNothingPending;
            continue;
        }
        latch_[p] = bus.read8(iir_[p]);
        if ((latch_[p] & 0x01) == 0) pending = true;
    }
    if (!pending) return std::nullopt;
    return sys_intr_;
}

bool ZanIsr::control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                     std::uint32_t outputSize) {
    bool pci = variant_ == Variant::Pci;
    if (code == (pci ? IOCTL_KQISR_INFO : IOCTL_KQISR_ISA_INFO)) {
        return configure(input, inputSize, outputSize);
    }
    if (code == (pci ? IOCTL_KQISR_PORTVALUE : IOCTL_KQISR_ISA_PORTVALUE)) {
        return answer(input, inputSize, output, outputSize);
    }
    return false;
}

bool ZanIsr::configure(const void* input, std::uint32_t inputSize, std::uint32_t outputSize) {
    std::uint32_t size = variant_ == Variant::Pci ? kPciRecordSize : kIsaRecordSize;
    if (!input || inputSize != size || outputSize != 0) return false;
    sys_intr_ = word(input, 0);
    sub_vendor_ = word(input, 1);
    for (int p = 0; p < kMaxPorts; ++p) {
        iir_[p] = p < positions() ? word(input, 2 + p) : kNoPort;
        latch_[p] = kNothingPending;
    }
    configured_ = true;
    return true;
}

bool ZanIsr::answer(const void* input, std::uint32_t inputSize, void* output,
                    std::uint32_t outputSize) {
    if (!input || inputSize != 1 || !output || outputSize != 1) return false;
    int position = *static_cast<const std::uint8_t*>(input);
    if (position >= positions()) return false;
    *static_cast<std::uint8_t*>(output) = latch_[position];
    latch_[position] = kNothingPending;
    return true;
}

}  // namespace zan::sim
