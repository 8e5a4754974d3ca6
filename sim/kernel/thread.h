// The record of one simulated thread: what the scheduler keeps (its state, priority, fiber and
// what it waits on) and what the kernel's objects keep per thread (the locks it holds, the
// mutexes it owns, the objects of its wait, the signal of its end).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/fiber.h"
#include "sim/kernel.h"

namespace zan::sim {

class Scheduler;
struct SimLock;
struct Waitable;

enum class ThreadState { Ready, Running, Blocked, Finished };
enum class WaitKind { None, Event, Lock, Sleep, Objects };

struct SimThread {
    ThreadId id = 0;
    std::string name;
    std::string process;
    int priority = kDefaultPriority;
    std::function<void()> body;
    std::unique_ptr<Fiber> fiber;
    Scheduler* scheduler = nullptr;
    ThreadState state = ThreadState::Ready;
    Nanos quantumEnd = 0;

    // What a blocked thread waits on, for reports, and how its wait ends.
    WaitKind waitKind = WaitKind::None;
    const void* waitObject = nullptr;
    std::string waitSite;
    EventQueue::Id timeout = 0;
    std::uint32_t wakeResult = 0;

    std::uint32_t lastError = 0;
    const Activity* activity = nullptr;

    std::vector<SimLock*> held;
    // A wait on several objects: what it waits on, in the caller's order (empty for a wait on
    // one event).
    std::vector<Waitable*> waitSet;
    std::shared_ptr<Waitable> exitSignal;  // signalled when the thread finishes
    std::vector<Waitable*> ownedMutexes;
};

}  // namespace zan::sim
