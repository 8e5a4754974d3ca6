#include "sim/device.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/debug_log.h"
#include "sim/device_manager.h"
#include "sim/interrupts.h"
#include "sim/io_bus.h"
#include "sim/memory.h"
#include "sim/registry.h"

namespace zan::sim {

Device* Device::current_ = nullptr;

Device& Device::create(const DeviceOptions& options) {
    if (current_) {
        // Threads of the old device may still be parked inside it; it is never freed, only
        // kept reachable so leak checkers do not report it.
        current_->kernel().shutdown();
        static auto* retired = new std::vector<Device*>;
        retired->push_back(current_);
    }
    current_ = new Device(options);
    return *current_;
}

void Device::noDevice() {
    std::fprintf(stderr, "zan-sim: platform call with no simulated device\n");
    std::abort();
}

Device::Device(const DeviceOptions& options)
    : options_(options),
      kernel_(std::make_unique<Kernel>(options.timing, options.seed)),
      bus_(std::make_unique<IoBus>()),
      memory_(std::make_unique<Memory>()),
      caller_buffers_(std::make_unique<CallerBuffers>()),
      debug_(std::make_unique<DebugLog>()),
      registry_(std::make_unique<Registry>()),
      devices_(std::make_unique<DeviceManager>(*this)),
      interrupts_(std::make_unique<InterruptController>(*this)) {
    debug_->setEcho(options.echoDebug);
}

Device::~Device() = default;

}  // namespace zan::sim
