#include "sim/clock.h"

#include <cstdio>
#include <cstdlib>

namespace zan::sim {

// The heap moves entries through a hole: each step copies one entry and tells its slot where it
// went, and the entry being placed is written once, at the end. The heap holds a handful of
// events, so the steps are few and calling through each helper would cost more than the steps:
// they are inlined.

[[gnu::always_inline]] inline void EventQueue::siftUp(std::size_t index, Entry entry) {
    Entry* heap = heap_.data();
    Slot* slots = slots_.data();
    while (index > 0) {
        std::size_t parent = (index - 1) / 2;
        if (!entry.before(heap[parent])) break;
        heap[index] = heap[parent];
        slots[slotOf(heap[index].id)].heapIndex = static_cast<std::uint32_t>(index);
        index = parent;
    }
    heap[index] = entry;
    slots[slotOf(entry.id)].heapIndex = static_cast<std::uint32_t>(index);
    if (index == 0) next_due_ = entry.when;
}

[[gnu::always_inline]] inline void EventQueue::siftDown(std::size_t index, Entry entry) {
    Entry* heap = heap_.data();
    Slot* slots = slots_.data();
    std::size_t size = heap_.size();
    std::size_t start = index;
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && heap[child + 1].before(heap[child])) ++child;
        if (!heap[child].before(entry)) break;
        heap[index] = heap[child];
        slots[slotOf(heap[index].id)].heapIndex = static_cast<std::uint32_t>(index);
        index = child;
    }
    heap[index] = entry;
    slots[slotOf(entry.id)].heapIndex = static_cast<std::uint32_t>(index);
    if (start == 0) next_due_ = heap[0].when;
}

[[gnu::always_inline]] inline void EventQueue::resettle(std::size_t index, Entry entry) {
    if (index > 0 && entry.before(heap_[(index - 1) / 2])) {
        siftUp(index, entry);
    } else {
        siftDown(index, entry);
    }
}

[[gnu::always_inline]] inline void EventQueue::removeAt(std::size_t index) {
    Entry last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) {
        if (index == 0) next_due_ = ~Nanos(0);
        return;
    }
    resettle(index, last);
}

std::uint32_t EventQueue::newSlot() {
    if (slots_.size() > kSlotMask) {
        std::fprintf(stderr, "zan-sim: more than %llu device events pending\n",
                     static_cast<unsigned long long>(kSlotMask));
        std::abort();
    }
    slots_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

EventQueue::Id EventQueue::schedule(std::uint32_t slot, Nanos when) {
    if (when < now_) when = now_;
    Id id = nextId(slot);
    slots_[slot].id = id;
    heap_.push_back({});
    siftUp(heap_.size() - 1, Entry{when, id});
    return id;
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

EventQueue::Id EventQueue::moveTo(Id id, Nanos when) {
    if (!pending(id)) return 0;
    if (when < now_) when = now_;
    std::uint32_t slot = slotOf(id);
    Slot& s = slots_[slot];
    // A new sequence number, as a new event would take: it runs after every event already
    // scheduled for its time.
    Id moved = nextId(slot);
    s.id = moved;
    resettle(s.heapIndex, Entry{when, moved});
    return moved;
}

bool EventQueue::runNext() {
    if (heap_.empty()) return false;
    Entry top = heap_.front();
    removeAt(0);
    std::uint32_t slot = slotOf(top.id);
    // Moved out: the action may schedule events, which may grow the slot table.
    Action action = std::move(slots_[slot].action);
    slots_[slot].id = 0;
    free_slots_.push_back(slot);
    if (top.when > now_) now_ = top.when;
    action();
    return true;
}

}  // namespace zan::sim
