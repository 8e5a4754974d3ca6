// "zaniisr44x.dll", the PE file built for the target, loaded into this process and run natively
// at interrupt time: one copy for each simulated device (a boot loads its handler afresh, so its
// instance table starts empty), and one shared by handlers made with no device.
//
// The handler reads the UARTs' identification registers itself, all through one function of
// its own, ZanIsrReadRegister: `in al, dx` for a port-space address, a byte load for a mapped
// one. Neither can reach the simulated bus from this user-mode process, so the simulator makes
// that one function's accesses go to the bus, in one of two ways:
// - Patched (the default): a jump to the simulator's bus read is written over the start of
//   ZanIsrReadRegister (found through the link map); everything else runs as shipped.
// - Trapped: the image is run exactly as shipped. A port instruction faults (SIGSEGV) in user
//   mode; the trap decodes it, performs the access on the bus and steps past it. This costs a
//   signal per register read (microseconds), so it is for tests of the shipped bytes.
// Mapped addresses are handed to the handler as addresses in a page of this process that always
// faults (each instance's positions have a slot there), and both ways map them back: no access
// of the handler reaches this process's own memory. The trap acts only on a fault whose
// instruction lies inside the handler's image while an entry runs on this thread; any other
// fault goes to the handler installed before it (the default one, or the sanitizers').
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zan::sim {

class Device;
class IoBus;

class ShippedIsr {
  public:
    // The handler shared by handlers made with no device; throws std::runtime_error with the
    // loader's reason when the file is missing or refused.
    static ShippedIsr& instance();
    // The device's own copy, loaded on first use; throws as instance() does. Every copy stays
    // mapped for the life of the process, as a replaced device is never freed.
    static ShippedIsr& of(const Device& device);

    static constexpr unsigned long kNoInstance = 0xFFFFFFFFul;
    static constexpr unsigned long kChain = 3;  // SYSINTR_CHAIN

    unsigned long createInstance();
    bool destroyInstance(unsigned long instance);
    // IOControl, with a configuration record's mapped addresses turned into trap-page slots.
    bool ioControl(unsigned long instance, std::uint32_t code, const void* input,
                   std::uint32_t inputSize, void* output, std::uint32_t outputSize);
    // The entry "ZanISRHandler44x" (isa false) or "ZanISRHandler44xISA", its register accesses
    // going to `bus`: the SysIntr it names or kChain.
    unsigned long serve(bool isa, unsigned long instance, IoBus& bus);

    enum class RegisterAccess { Patched, Trapped };
    void setRegisterAccess(RegisterAccess access);
    RegisterAccess registerAccess() const;

    const std::string& path() const { return path_; }
    // Register accesses made through the patch and through the trap, for tests.
    std::uint64_t patchedAccesses() const;
    std::uint64_t trappedAccesses() const;

    ShippedIsr(const ShippedIsr&) = delete;
    ShippedIsr& operator=(const ShippedIsr&) = delete;

  private:
    struct Loaded;
    ShippedIsr();
    ~ShippedIsr();

    std::string path_;
    std::unique_ptr<Loaded> loaded_;
};

}  // namespace zan::sim
