/*
 * Ties virtual time to the steady clock through one pair of readings taken in `restart`; later
 * wall times are measured from that pair, so a restart must come before the first wait.
 */
#include "sim/kernel/pacing.h"

#include <algorithm>

namespace zan::sim {

namespace {
// The longest single wait for the wall clock; outside input ends a wait at once.
constexpr std::chrono::nanoseconds kLongestWait{50'000'000};
}  // namespace

void RealTimePacer::restart(Nanos now) {
    wall0_ = std::chrono::steady_clock::now();
    virtual0_ = now;
}

Nanos RealTimePacer::wallNow() const {
    auto elapsed = std::chrono::steady_clock::now() - wall0_;
    return virtual0_ + static_cast<Nanos>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

Nanos RealTimePacer::lag(Nanos now) const {
    if (!on_) return 0;
    Nanos wall = wallNow();
    return wall > now ? wall - now : 0;
}

bool RealTimePacer::waitUntil(Nanos target, OutsideInput& input) const {
    for (;;) {
        Nanos wall = wallNow();
        // A target already reached returns true without looking at the input.
        if (wall >= target) return true;
        // A target 120 ms ahead takes waits of at most 50, 50 and 20 ms.
        auto wait = std::min(std::chrono::nanoseconds(target - wall), kLongestWait);
        if (input.waitFor(wait)) return false;
    }
}

}  // namespace zan::sim
