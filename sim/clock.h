// Virtual time and the queue of device events that run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zan::sim {

using Nanos = std::uint64_t;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

// A callable run once by the event queue. Small callables (the usual lambda capturing a few
// pointers) live inside it, so scheduling an event allocates nothing; larger ones go to the heap.
class EventAction {
public:
    EventAction() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventAction>>>
    EventAction(F&& callable) {  // NOLINT: converts like std::function
        init(std::forward<F>(callable));
    }
    EventAction(EventAction&& other) noexcept { take(other); }
    EventAction& operator=(EventAction&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    EventAction(const EventAction&) = delete;
    EventAction& operator=(const EventAction&) = delete;
    ~EventAction() { reset(); }

    // Replaces what this holds by callable, built in place (no temporary to move).
    template <class F>
    void emplace(F&& callable) {
        if constexpr (std::is_same_v<std::decay_t<F>, EventAction>) {
            *this = std::move(callable);
        } else {
            reset();
            init(std::forward<F>(callable));
        }
    }

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() { invoke_(buffer_); }

private:
    static constexpr std::size_t kInline = 24;
    using Invoke = void (*)(void* self);
    // Moves *from into `to` and ends *from; with `to` null, only ends *from.
    using Manage = void (*)(void* to, void* from);

    template <class F>
    void init(F&& callable) {
        using Stored = std::decay_t<F>;
        if constexpr (sizeof(Stored) <= kInline && alignof(Stored) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Stored>) {
            ::new (static_cast<void*>(buffer_)) Stored(std::forward<F>(callable));
            invoke_ = [](void* self) { (*static_cast<Stored*>(self))(); };
            if constexpr (!std::is_trivially_copyable_v<Stored>) {
                manage_ = [](void* to, void* from) {
                    auto* source = static_cast<Stored*>(from);
                    if (to) ::new (to) Stored(std::move(*source));
                    source->~Stored();
                };
            }
        } else {
            *reinterpret_cast<Stored**>(buffer_) = new Stored(std::forward<F>(callable));
            invoke_ = [](void* self) { (**static_cast<Stored**>(self))(); };
            manage_ = [](void* to, void* from) {
                auto** source = static_cast<Stored**>(from);
                if (to) {
                    *static_cast<Stored**>(to) = *source;
                } else {
                    delete *source;
                }
            };
        }
    }
    void take(EventAction& other) {
        invoke_ = other.invoke_;
        manage_ = other.manage_;
        if (manage_) {
            manage_(buffer_, other.buffer_);
        } else {
            std::memcpy(buffer_, other.buffer_, kInline);
        }
        other.invoke_ = nullptr;
        other.manage_ = nullptr;
    }
    void reset() {
        if (manage_) manage_(nullptr, buffer_);
        invoke_ = nullptr;
        manage_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buffer_[kInline];
    Invoke invoke_ = nullptr;
    Manage manage_ = nullptr;
};

// Device events (a stop bit arriving, a printer's Busy pulse ending) are callbacks scheduled on
// the virtual clock. They run between thread steps, in time order, ties in scheduling order.
//
// A binary heap of (time, id) over a table of slots that are reused: scheduling, cancelling and
// running an event allocate nothing once the table has grown to the most events ever pending.
class EventQueue {
public:
    using Id = std::uint64_t;
    using Action = EventAction;

    Nanos now() const { return now_; }

    // Schedules action at an absolute time (clamped to now) and gives an id for cancel(). The
    // action is built straight into its slot.
    template <class F>
    Id at(Nanos when, F&& action) {
        std::uint32_t slot = claimSlot();
        slots_[slot].action.emplace(std::forward<F>(action));
        return schedule(slot, when);
    }
    template <class F>
    Id after(Nanos delay, F&& action) {
        return at(now_ + delay, std::forward<F>(action));
    }
    bool cancel(Id id);
    // Moves a pending event to another time (clamped to now) with its action: the same as
    // cancelling it and scheduling the action anew, in one step. Gives the event's new id, or 0
    // when it was not pending.
    Id moveTo(Id id, Nanos when);
    bool pending(Id id) const {
        std::uint32_t slot = slotOf(id);
        return id != 0 && slot < slots_.size() && slots_[slot].id == id;
    }

    std::optional<Nanos> nextTime() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().when;
    }
    bool empty() const { return heap_.empty(); }

    // Runs, in order, every event due at or before `until`, moving the clock to each event's
    // time; then leaves the clock at `until`. Events scheduled meanwhile for times up to
    // `until` run too.
    void advanceTo(Nanos until) {
        while (dueBy(until)) runNext();
        if (until > now_) now_ = until;
    }
    // Runs the earliest event, if any, moving the clock to its time. Gives false when empty.
    bool runNext();
    // Whether an event is due at or before `time`.
    bool dueBy(Nanos time) const { return next_due_ <= time && !heap_.empty(); }
    // Moves the clock to `time` if no event is due by then; gives false (and leaves the clock)
    // otherwise, or when an event is at the very largest time.
    bool skipTo(Nanos time) {
        if (time >= next_due_) return false;
        if (time > now_) now_ = time;
        return true;
    }

private:
    // An id is a sequence number (which orders ties) above the index of its slot.
    static constexpr int kSlotBits = 22;
    static constexpr Id kSlotMask = (Id(1) << kSlotBits) - 1;
    static constexpr Id kSequenceStep = Id(1) << kSlotBits;

    struct Entry {
        Nanos when;
        Id id;
        bool before(const Entry& other) const {
            return when != other.when ? when < other.when : id < other.id;
        }
    };
    struct Slot {
        Id id = 0;  // 0 while free
        std::uint32_t heapIndex = 0;
        Action action;
    };

    static std::uint32_t slotOf(Id id) { return static_cast<std::uint32_t>(id & kSlotMask); }
    std::uint32_t claimSlot() {
        if (free_slots_.empty()) return newSlot();
        std::uint32_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }
    std::uint32_t newSlot();
    // Gives the claimed slot, whose action is set, its id and its place in the heap.
    Id schedule(std::uint32_t slot, Nanos when);
    Id nextId(std::uint32_t slot) {
        Id id = next_sequence_ | slot;
        next_sequence_ += kSequenceStep;
        return id;
    }
    void siftUp(std::size_t index, Entry entry);
    void siftDown(std::size_t index, Entry entry);
    // Puts entry at index, up or down from there as its time says.
    void resettle(std::size_t index, Entry entry);
    void removeAt(std::size_t index);

    Nanos now_ = 0;
    // The heap top's time (the largest time while empty), so the common "nothing due yet" check
    // on every platform call is one compare.
    Nanos next_due_ = ~Nanos(0);
    // The next sequence number, kept shifted into place (a 64-bit shift is a small routine on
    // the 32-bit target).
    Id next_sequence_ = kSequenceStep;
    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
};

}  // namespace zan::sim
