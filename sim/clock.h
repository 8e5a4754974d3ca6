// Virtual time and the queue of device events that run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace zan::sim {

using Nanos = std::uint64_t;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

// Device events (a stop bit arriving, a printer's Busy pulse ending) are callbacks scheduled on
// the virtual clock. They run between thread steps, in time order, ties in scheduling order.
class EventQueue {
public:
    using Id = std::uint64_t;
    using Action = std::function<void()>;

    Nanos now() const { return now_; }

    // Schedules action at an absolute time (clamped to now) and gives an id for cancel().
    Id at(Nanos when, Action action);
    Id after(Nanos delay, Action action) { return at(now_ + delay, std::move(action)); }
    bool cancel(Id id);
    bool pending(Id id) const;

    std::optional<Nanos> nextTime() const;
    bool empty() const { return queue_.empty(); }

    // Runs, in order, every event due at or before `until`, moving the clock to each event's
    // time; then leaves the clock at `until`. Events scheduled meanwhile for times up to
    // `until` run too.
    void advanceTo(Nanos until);
    // Runs the earliest event, if any, moving the clock to its time. Gives false when empty.
    bool runNext();

private:
    struct Key {
        Nanos when;
        Id id;
        bool operator<(const Key& other) const {
            return when != other.when ? when < other.when : id < other.id;
        }
    };
    Nanos now_ = 0;
    Id next_id_ = 1;
    std::map<Key, Action> queue_;
    std::map<Id, Nanos> times_;
};

}  // namespace zan::sim
