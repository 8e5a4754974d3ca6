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

namespace {
Device* g_device = nullptr;  // the one process-wide device the platform layer runs on
}

Device& Device::create(const DeviceOptions& options) {
    if (g_device) {
        // Threads of the old device may still be parked inside it; it is never freed, only
        // kept reachable so leak checkers do not report it.
        g_device->kernel().shutdown();
        static auto* retired = new std::vector<Device*>;
        retired->push_back(g_device);
    }
    g_device = new Device(options);
    return *g_device;
}

Device& Device::current() {
    if (!g_device) {
        std::fprintf(stderr, "zan-sim: platform call with no simulated device\n");
        std::abort();
    }
    return *g_device;
}

bool Device::exists() { return g_device != nullptr; }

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
