#include "sim/isr/zan_isr.h"

#include <stdexcept>

#define ZAN_ISR_HOSTED
#include "isr/zaniisr44x.h"
#include "sim/io_bus.h"

namespace zan::sim {

namespace {
// The bus of the device whose interrupt the handler is serving: set only while its entry runs.
thread_local IoBus* serving_bus = nullptr;

std::uint32_t word(const void* record, int index) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + 4 * index;
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}
}  // namespace

extern "C" unsigned char ZanIsrHostRead8(unsigned long address) {
    // Outside an entry there is no bus to read: a floating one.
    return serving_bus ? serving_bus->read8(static_cast<std::uint32_t>(address)) : 0xFF;
}

ZanIsr::ZanIsr(Variant variant, NoInstance) : variant_(variant), instance_(CreateInstance()) {}

std::unique_ptr<ZanIsr> ZanIsr::create(Variant variant) {
    std::unique_ptr<ZanIsr> isr(new ZanIsr(variant, NoInstance{}));
    if (isr->instance_ == KQISR_NO_INSTANCE) return nullptr;
    return isr;
}

ZanIsr::ZanIsr(Variant variant) : ZanIsr(variant, NoInstance{}) {
    if (instance_ == KQISR_NO_INSTANCE) throw std::runtime_error("zaniisr44x: no instance left");
}

ZanIsr::ZanIsr(ZanIsr&& other) noexcept
    : variant_(other.variant_),
      instance_(other.instance_),
      configured_(other.configured_),
      sys_intr_(other.sys_intr_),
      sub_vendor_(other.sub_vendor_),
      iir_(other.iir_) {
    other.instance_ = KQISR_NO_INSTANCE;
}

ZanIsr::~ZanIsr() {
    if (instance_ != KQISR_NO_INSTANCE) DestroyInstance(instance_);
}

std::optional<std::uint32_t> ZanIsr::service(IoBus& bus) {
    IoBus* outer = serving_bus;
    serving_bus = &bus;
    unsigned long answer =
        variant_ == Variant::Pci ? ZanISRHandler44x(instance_) : ZanISRHandler44xISA(instance_);
    serving_bus = outer;
    if (answer == ZAN_SYSINTR_CHAIN || answer == ZAN_SYSINTR_NOP) return std::nullopt;
    return static_cast<std::uint32_t>(answer);
}

bool ZanIsr::control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                     std::uint32_t outputSize) {
    unsigned long returned = 0;
    bool done = IOControl(instance_, code, const_cast<void*>(input), inputSize, output, outputSize,
                          &returned) != 0;
    if (done && (code == IOCTL_KQISR_INFO || code == IOCTL_KQISR_ISA_INFO)) {
        noteConfiguration(code, input);
    }
    return done;
}

void ZanIsr::noteConfiguration(std::uint32_t code, const void* input) {
    int positions = code == IOCTL_KQISR_INFO ? 1 : kMaxPorts;
    configured_ = true;
    sys_intr_ = word(input, 0);
    sub_vendor_ = word(input, 1);
    for (int p = 0; p < kMaxPorts; ++p) iir_[p] = p < positions ? word(input, 2 + p) : kNoPort;
}

}  // namespace zan::sim
