// What every function of the application interface starts with: the device it runs on, and a
// handle as the number the tables keep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sim/device.h"
#include "sim/kernel.h"

namespace zan::ceapp {

// Every function runs on a simulated application thread of the one device of the process.
inline sim::Device& device(const char* function) {
    if (!sim::Device::exists() || sim::Device::current().kernel().current() < 0) {
        std::fprintf(stderr,
                     "%s: CE application calls run only on a simulated thread of a booted device "
                     "(see docs/applications.md)\n",
                     function);
        std::abort();
    }
    return sim::Device::current();
}

inline std::uintptr_t handleWord(const void* h) {
    return reinterpret_cast<std::uintptr_t>(h);
}

inline void setError(sim::Device& d, std::uint32_t code) {
    d.kernel().setLastError(code);
}

// The virtual time of a call that does nothing else on the device.
inline void chargeCall(sim::Device& d) {
    d.kernel().charge(d.kernel().timing().callCost);
}

}  // namespace zan::ceapp
