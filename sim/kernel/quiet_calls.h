// The fast path of platform calls, the scheduler's own and no part of the kernel's interface:
// most calls end before the next device event while the running thread has the CPU to itself,
// and then they only move the clock. The scheduler keeps `until` at that moment and clears it at
// every change that could make a call switch threads or end the run.
#pragma once

#include "sim/clock.h"
#include "sim/kernel/outside_input.h"

namespace zan::sim {

struct QuietCalls {
    // A call ending before this time neither switches nor ends the run (the running thread is
    // alone, no predicate, no pacing); 0 once anything that could change that has happened,
    // until the next full scheduling point finds it quiet again.
    Nanos until = 0;

    // True when a call of this cost only moves the clock, which it then has done. Outside
    // input and stop requests come from other host threads at any time, so every call looks.
    bool fits(Nanos cost, EventQueue& events, const OutsideInput& input) {
        Nanos target = events.now() + cost;
        return target < until && !input.any() && events.skipTo(target);
    }
    void clear() { until = 0; }
    // The running thread has the CPU to itself up to the run's limit.
    void holdUntil(Nanos limit) { until = limit == ~Nanos(0) ? limit : limit + 1; }
};

}  // namespace zan::sim
