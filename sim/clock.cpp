#include "sim/clock.h"

namespace zan::sim {

EventQueue::Id EventQueue::at(Nanos when, Action action) {
    if (when < now_) when = now_;
    Id id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
    times_[id] = when;
    return id;
}

bool EventQueue::cancel(Id id) {
    auto it = times_.find(id);
    if (it == times_.end()) return false;
    queue_.erase(Key{it->second, id});
    times_.erase(it);
    return true;
}

bool EventQueue::pending(Id id) const { return times_.count(id) != 0; }

std::optional<Nanos> EventQueue::nextTime() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.when;
}

bool EventQueue::runNext() {
    if (queue_.empty()) return false;
    auto it = queue_.begin();
    Key key = it->first;
    Action action = std::move(it->second);
    queue_.erase(it);
    times_.erase(key.id);
    if (key.when > now_) now_ = key.when;
    action();
    return true;
}

void EventQueue::advanceTo(Nanos until) {
    while (!queue_.empty() && queue_.begin()->first.when <= until) runNext();
    if (until > now_) now_ = until;
}

}  // namespace zan::sim
