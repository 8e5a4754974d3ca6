// The kernel's fast path for platform calls, its own and no part of its interface: most calls
// end before the next device event while the running thread has the CPU to itself, and then
// they only move the clock. The kernel keeps `until` to that moment and clears it at every
// change that could make a call switch threads or end the run.
#pragma once

#include <atomic>

#include "sim/clock.h"

namespace zan::sim {

struct QuietCalls {
    EventQueue* events = nullptr;
    // A call ending before this time neither switches nor ends the run (the running thread is
    // alone, no predicate, no pacing); 0 once anything that could change that has happened,
    // until the next full scheduling point finds it quiet again.
    Nanos until = 0;
    // Set from other host threads; looked at by every call.
    std::atomic<bool> inboxPending{false};
    std::atomic<bool> stopRequested{false};

    // True when a call of this cost only moves the clock, which it then has done.
    bool fits(Nanos cost) {
        Nanos target = events->now() + cost;
        return target < until && !inboxPending.load(std::memory_order_relaxed) &&
               !stopRequested.load(std::memory_order_relaxed) && events->skipTo(target);
    }
};

}  // namespace zan::sim
