// Stand-in for the card's installable interrupt handler library "zaniisr44x.dll".
//
// Configured with request 256 (PCI: one UART) or 258 (ISA bridge: four UART slots), it reads each
// configured interrupt identification register once, through the bus, every time its line fires
// (which consumes a pending THRE in that UART, as the chip does), latches the byte per port and
// claims the interrupt for the configured SysIntr when any port has one pending. Requests 257
// and 259 hand out a port's latched byte.
//
// Latching: every run overwrites every latch; handing a latch out resets it to 0x01 (nothing
// pending), so one identification is never dispatched twice.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/interrupts.h"

namespace zan::sim {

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

    explicit ZanIsr(Variant variant);

    std::optional<std::uint32_t> service(IoBus& bus) override;
    bool control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                 std::uint32_t outputSize) override;

    Variant variant() const { return variant_; }
    int positions() const { return variant_ == Variant::Pci ? 1 : kMaxPorts; }
    bool configured() const { return configured_; }
    std::uint32_t sysIntr() const { return sys_intr_; }
    std::uint32_t subVendorId() const { return sub_vendor_; }
    std::uint32_t iirAddress(int position) const { return iir_[position]; }
    std::uint8_t latch(int position) const { return latch_[position]; }

  private:
    bool configure(const void* input, std::uint32_t inputSize, std::uint32_t outputSize);
    bool answer(const void* input, std::uint32_t inputSize, void* output, std::uint32_t outputSize);

    Variant variant_;
    bool configured_ = false;
    std::uint32_t sys_intr_ = 0;
    std::uint32_t sub_vendor_ = 0;
    std::array<std::uint32_t, kMaxPorts> iir_{kNoPort, kNoPort, kNoPort, kNoPort};
    std::array<std::uint8_t, kMaxPorts> latch_{kNothingPending, kNothingPending, kNothingPending,
                                               kNothingPending};
};

}  // namespace zan::sim
