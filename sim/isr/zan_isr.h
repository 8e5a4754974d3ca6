// The card's installable interrupt handler "zaniisr44x.dll" as the interrupt controller sees it:
// an instance of the PE file that ships (built from isr/zaniisr44x.c), run natively with its
// register accesses going to the simulated bus (sim/isr/shipped_isr.h says how).
//
// One instance per IsrChainLoad, made with the handler's CreateInstance; `service` calls the
// entry it was loaded by, `control` its IOControl. The accessors report the last configuration
// record the handler accepted, as the kernel passed it on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/interrupts.h"

namespace zan::sim {

class Device;
class ShippedIsr;

class ZanIsr final : public InstallableIsr {
  public:
    enum class Variant { Pci, Isa };

    static constexpr const char* kLibrary = "zaniisr44x.dll";
    static constexpr const char* kPciEntry = "ZanISRHandler44x";
    static constexpr const char* kIsaEntry = "ZanISRHandler44xISA";

    enum Request : std::uint32_t {
        IOCTL_KQISR_INFO = 256,
        IOCTL_KQISR_PORTVALUE = 257,
        IOCTL_KQISR_ISA_INFO = 258,
        IOCTL_KQISR_ISA_PORTVALUE = 259
    };
    static constexpr std::uint32_t kPciRecordSize = 12;
    static constexpr std::uint32_t kIsaRecordSize = 24;
    static constexpr std::uint32_t kNoPort = 2;  // an IIR address of 2: base 0, no UART there
    static constexpr std::uint8_t kNothingPending = 0x01;
    static constexpr int kMaxPorts = 4;

    // A new instance, or null when the handler has none left (or cannot be loaded): of the
    // device's own copy of the handler, or of the shared one.
    static std::unique_ptr<ZanIsr> create(Variant variant, const Device& device);
    static std::unique_ptr<ZanIsr> create(Variant variant);
    explicit ZanIsr(Variant variant);  // throws when the handler has no instance left
    ~ZanIsr() override;
    ZanIsr(ZanIsr&& other) noexcept;
    ZanIsr& operator=(ZanIsr&&) = delete;
    ZanIsr(const ZanIsr&) = delete;

    std::optional<std::uint32_t> service(IoBus& bus) override;
    bool control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                 std::uint32_t outputSize) override;

    Variant variant() const { return variant_; }
    bool configured() const { return configured_; }
    std::uint32_t sysIntr() const { return sys_intr_; }
    std::uint32_t subVendorId() const { return sub_vendor_; }
    std::uint32_t iirAddress(int position) const { return iir_[position]; }

  private:
    struct NoInstance {};
    ZanIsr(Variant variant, ShippedIsr* handler, NoInstance);
    void noteConfiguration(std::uint32_t code, const void* input);

    Variant variant_;
    ShippedIsr* handler_;  // null when it cannot be loaded
    unsigned long instance_;
    bool configured_ = false;
    std::uint32_t sys_intr_ = 0;
    std::uint32_t sub_vendor_ = 0;
    std::array<std::uint32_t, kMaxPorts> iir_{kNoPort, kNoPort, kNoPort, kNoPort};
};

}  // namespace zan::sim
