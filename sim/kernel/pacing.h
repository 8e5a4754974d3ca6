// Real-time pacing (the terminal bridge runs the device so): the virtual clock never runs ahead
// of the wall clock. The pacer knows which virtual time the wall clock has reached, and waits for
// it, or for outside input, whichever comes first.
#pragma once

#include <chrono>

#include "sim/clock.h"
#include "sim/kernel/outside_input.h"

namespace zan::sim {

class RealTimePacer {
  public:
    bool on() const { return on_; }
    void setOn(bool on) { on_ = on; }
    // From now on the wall clock counts from virtual time `now`.
    void restart(Nanos now);
    // The virtual time the wall clock has reached.
    Nanos wallNow() const;
    // How far virtual time `now` is behind the wall clock (0 when not paced or not behind).
    Nanos lag(Nanos now) const;
    // Waits until the wall clock reaches `target`: true, or false when outside input or a stop
    // request came first.
    bool waitUntil(Nanos target, OutsideInput& input) const;

  private:
    bool on_ = false;
    std::chrono::steady_clock::time_point wall0_;
    Nanos virtual0_ = 0;
};

}  // namespace zan::sim
