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

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() { invoke_(buffer_); }

private:
    static constexpr std::size_t kInline = 24;
    using Invoke = void (*)(void* self);
    // Moves *from into `to` and ends *from; with `to` null, only ends *from.
    using Manage = void (*)(void* to, void* from);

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

    // Schedules action at an absolute time (clamped to now) and gives an id for cancel().
    Id at(Nanos when, Action action);
    Id after(Nanos delay, Action action) { return at(now_ + delay, std::move(action)); }
    bool cancel(Id id);
    bool pending(Id id) const;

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
    void place(std::size_t index, const Entry& entry);
    void siftUp(std::size_t index, Entry entry);
    void siftDown(std::size_t index, Entry entry);
    void removeAt(std::size_t index);

    Nanos now_ = 0;
    // The heap top's time (the largest time while empty), so the common "nothing due yet" check
    // on every platform call is one compare.
    Nanos next_due_ = ~Nanos(0);
    Id next_sequence_ = 1;
    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
};

}  // namespace zan::sim
