// One simulated CE device: kernel, registry, device manager, bus, interrupts and the hardware
// models on it. A device is the process-wide thing the platform layer runs on; a test or tool
// creates it, boots cards into it and drives it from outside (it is never a simulated thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/kernel.h"

namespace zan::sim {

class IoBus;
class Memory;
class CallerBuffers;
class DebugLog;
class Registry;
class DeviceManager;
class InterruptController;

struct DeviceOptions {
    Timing timing;
    std::uint64_t seed = 0;
    std::string libraryDir;  // where "QLX4470Ce50.dll" is found; empty = the build's own
    // A driver file loaded wherever a "Dll" names a library of its file name (the PE
    // build/pe/QLX4470Ce50.dll, say); empty = $ZAN_DRIVER, or none.
    std::string driverFile;
    bool echoDebug = false;  // DebugOut lines also to stderr
};

class Device {
public:
    // Makes the process-wide device, replacing an earlier one (whose threads never run again).
    static Device& create(const DeviceOptions& options = {});
    static Device& current() {  // aborts with a message when there is none
        if (!current_) noDevice();
        return *current_;
    }
    static bool exists() { return current_ != nullptr; }

    Kernel& kernel() { return *kernel_; }
    EventQueue& events() { return kernel_->events(); }
    IoBus& bus() { return *bus_; }
    Memory& memory() { return *memory_; }
    CallerBuffers& callerBuffers() { return *caller_buffers_; }
    DebugLog& debug() { return *debug_; }
    Registry& registry() { return *registry_; }
    DeviceManager& devices() { return *devices_; }
    InterruptController& interrupts() { return *interrupts_; }
    const DeviceOptions& options() const { return options_; }

    // Keeps a hardware model, peer or other component alive as long as the device.
    template <class T, class... Args>
    T& add(Args&&... args) {
        auto owned = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *owned;
        components_.push_back(std::move(owned));
        return ref;
    }

    ~Device();

private:
    explicit Device(const DeviceOptions& options);
    [[noreturn]] static void noDevice();

    static Device* current_;  // the one process-wide device the platform layer runs on

    DeviceOptions options_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<IoBus> bus_;
    std::unique_ptr<Memory> memory_;
    std::unique_ptr<CallerBuffers> caller_buffers_;
    std::unique_ptr<DebugLog> debug_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<DeviceManager> devices_;
    std::unique_ptr<InterruptController> interrupts_;
    std::vector<std::shared_ptr<void>> components_;
};

}  // namespace zan::sim
