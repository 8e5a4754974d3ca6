#include "sim/clock.h"

#include <cstdio>
#include <cstdlib>

namespace zan::sim {

EventQueue::Id EventQueue::at(Nanos when, Action action) {
    if (when < now_) when = now_;
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        if (slots_.size() > kSlotMask) {
            std::fprintf(stderr, "zan-sim: more than %llu device events pending\n",
                         static_cast<unsigned long long>(kSlotMask));
            std::abort();
        }
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Id id = (next_sequence_++ << kSlotBits) | slot;
    Slot& s = slots_[slot];
    s.id = id;
    s.action = std::move(action);
    heap_.push_back({});
    siftUp(heap_.size() - 1, Entry{when, id});
    return id;
}

bool EventQueue::pending(Id id) const {
    std::uint32_t slot = slotOf(id);
    return id != 0 && slot < slots_.size() && slots_[slot].id == id;
}

bool EventQueue::cancel(Id id) {
    if (!pending(id)) return false;
    std::uint32_t slot = slotOf(id);
    Slot& s = slots_[slot];
    removeAt(s.heapIndex);
    s.id = 0;
    s.action = Action();
    free_slots_.push_back(slot);
    return true;
}

bool EventQueue::runNext() {
    if (heap_.empty()) return false;
    Entry top = heap_.front();
    removeAt(0);
    std::uint32_t slot = slotOf(top.id);
    Action action = std::move(slots_[slot].action);
    slots_[slot].id = 0;
    free_slots_.push_back(slot);
    if (top.when > now_) now_ = top.when;
    action();
    return true;
}

void EventQueue::place(std::size_t index, const Entry& entry) {
    heap_[index] = entry;
    slots_[slotOf(entry.id)].heapIndex = static_cast<std::uint32_t>(index);
}

void EventQueue::siftUp(std::size_t index, Entry entry) {
    while (index > 0) {
        std::size_t parent = (index - 1) / 2;
        if (!entry.before(heap_[parent])) break;
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, entry);
    if (index == 0) next_due_ = entry.when;
}

void EventQueue::siftDown(std::size_t index, Entry entry) {
    if (index == 0) next_due_ = entry.when;  // corrected below if a child moves up
    std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1].before(heap_[child])) ++child;
        if (!heap_[child].before(entry)) break;
        if (index == 0) next_due_ = heap_[child].when;
        place(index, heap_[child]);
        index = child;
    }
    place(index, entry);
}

void EventQueue::removeAt(std::size_t index) {
    Entry last = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) next_due_ = ~Nanos(0);
    if (index == heap_.size()) return;
    if (index > 0 && last.before(heap_[(index - 1) / 2])) {
        siftUp(index, last);
    } else {
        siftDown(index, last);
    }
}

}  // namespace zan::sim
