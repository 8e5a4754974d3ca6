/*
 * Owns one instance of the interrupt handler and turns the interrupt controller's calls into calls
 * on the ShippedIsr that holds the loaded image. A create function or the public constructor finds
 * the handler and takes an instance number from it. After that, control passes configuration on
 * and notes the records that were accepted, service runs the entry and translates its answer, and
 * the destructor gives the instance back. kNoInstance marks an object that owns nothing, after a
 * failed creation or a move, and such an object must not be asked to service or control.
 */
#include "sim/isr/zan_isr.h"

#include <cstdio>
#include <stdexcept>

#include "sim/io_bus.h"
#include "sim/isr/shipped_isr.h"

namespace zan::sim {

namespace {
// Builds the word from single bytes, low byte first, so the record needs no alignment: bytes 02 01
// 00 00 give 258.
std::uint32_t word(const void* record, int index) {
    const auto* bytes = static_cast<const std::uint8_t*>(record) + 4 * index;
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void reportUnloadable(const std::exception& e) {
    std::fprintf(stderr, "zaniisr44x.dll cannot be loaded: %s\n", e.what());
}

// The shared handler, or null when it cannot be loaded (said once, on stderr).
ShippedIsr* sharedIsr() {
    // The static remembers a null result too, so a failed load is not tried again by later
    // callers.
    static ShippedIsr* isr = []() -> ShippedIsr* {
        try {
            return &ShippedIsr::instance();
        } catch (const std::exception& e) {
            reportUnloadable(e);
            return nullptr;
        }
    }();
    return isr;
}
}  // namespace

// A missing handler gives kNoInstance, the same value as a handler with no instance left, so
// callers need only test instance_ for both failures.
ZanIsr::ZanIsr(Variant variant, ShippedIsr* handler, NoInstance)
    : variant_(variant),
      handler_(handler),
      instance_(handler ? handler->createInstance() : ShippedIsr::kNoInstance) {}

std::unique_ptr<ZanIsr> ZanIsr::create(Variant variant, const Device& device) {
    ShippedIsr* handler = nullptr;
    try {
        handler = &ShippedIsr::of(device);
    } catch (const std::exception& e) {
        reportUnloadable(e);
        return nullptr;
    }
    std::unique_ptr<ZanIsr> isr(new ZanIsr(variant, handler, NoInstance{}));
    // The object is destroyed on this return; its destructor skips destroyInstance because there
    // is no instance to give back.
    if (isr->instance_ == ShippedIsr::kNoInstance) return nullptr;
    return isr;
}

std::unique_ptr<ZanIsr> ZanIsr::create(Variant variant) {
    std::unique_ptr<ZanIsr> isr(new ZanIsr(variant, sharedIsr(), NoInstance{}));
    if (isr->instance_ == ShippedIsr::kNoInstance) return nullptr;
    return isr;
}

ZanIsr::ZanIsr(Variant variant) : ZanIsr(variant, sharedIsr(), NoInstance{}) {
    if (instance_ == ShippedIsr::kNoInstance)
        throw std::runtime_error("zaniisr44x.dll: no instance");
}

ZanIsr::ZanIsr(ZanIsr&& other) noexcept
    : variant_(other.variant_),
      handler_(other.handler_),
      instance_(other.instance_),
      configured_(other.configured_),
      sys_intr_(other.sys_intr_),
      sub_vendor_(other.sub_vendor_),
      iir_(other.iir_) {
    // Without this the source's destructor would destroy the instance that this object now holds.
    other.instance_ = ShippedIsr::kNoInstance;
}

ZanIsr::~ZanIsr() {
    if (instance_ != ShippedIsr::kNoInstance) handler_->destroyInstance(instance_);
}

std::optional<std::uint32_t> ZanIsr::service(IoBus& bus) {
    unsigned long answer = handler_->serve(variant_ == Variant::Isa, instance_, bus);
    if (answer == ShippedIsr::kChain || answer == 0) return std::nullopt;  // chain, or "no event"
    return static_cast<std::uint32_t>(answer);
}

bool ZanIsr::control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                     std::uint32_t outputSize) {
    bool done = handler_->ioControl(instance_, code, input, inputSize, output, outputSize);
    // A refused record leaves the accessors at the last accepted configuration.
    if (done && (code == IOCTL_KQISR_INFO || code == IOCTL_KQISR_ISA_INFO)) {
        noteConfiguration(code, input);
    }
    return done;
}

void ZanIsr::noteConfiguration(std::uint32_t code, const void* input) {
    // A PCI record holds one address after its two leading words, so positions 1 to 3 are set to
    // kNoPort, which also clears addresses left by an earlier ISA record. The input is the
    // caller's own record, so the addresses kept are bus addresses and not the trap-page slots
    // that ioControl substitutes in its copy.
    int positions = code == IOCTL_KQISR_INFO ? 1 : kMaxPorts;
    configured_ = true;
    sys_intr_ = word(input, 0);
    sub_vendor_ = word(input, 1);
    for (int p = 0; p < kMaxPorts; ++p) iir_[p] = p < positions ? word(input, 2 + p) : kNoPort;
}

}  // namespace zan::sim
