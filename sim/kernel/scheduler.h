// Who runs, and when the clock moves: the simulated threads and their ready queue, the switches
// between their fibers, preemption at scheduling points, the cost of platform calls, and the runs
// that the outside starts. The kernel's objects (events, mutexes, locks) block and release
// threads through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/fiber.h"
#include "sim/kernel.h"
#include "sim/kernel/misuse_log.h"
#include "sim/kernel/outside_input.h"
#include "sim/kernel/pacing.h"
#include "sim/kernel/quiet_calls.h"
#include "sim/kernel/thread.h"
#include "sim/kernel/trace_hash.h"

namespace zan::sim {

// What the kernel's other parts keep per thread, set up as a thread is created and settled as
// its body returns (before its waiters see it finished).
class ThreadLife {
  public:
    virtual void started(SimThread& thread) = 0;
    virtual void ending(SimThread& thread) = 0;

  protected:
    ~ThreadLife() = default;
};

class Scheduler {
  public:
    Scheduler(Timing timing, std::uint64_t seed, MisuseLog& misuses, ThreadLife& life);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const Timing& timing() const { return timing_; }
    void setTiming(const Timing& timing) { timing_ = timing; }
    EventQueue& events() { return events_; }
    Nanos now() const { return events_.now(); }
    std::uint64_t seed() const { return seed_; }
    // Uniform in [0, bound) from the seeded generator; 0 when the seed is 0.
    std::uint64_t random(std::uint64_t bound);
    TraceHash& trace() { return trace_; }
    const TraceHash& trace() const { return trace_; }

    // --- Threads ---------------------------------------------------------------------------
    SimThread* running() const { return running_; }
    // Null when there is no such thread.
    SimThread* thread(ThreadId id) const;
    const std::vector<std::unique_ptr<SimThread>>& threads() const { return threads_; }
    ThreadId spawn(std::string name, std::function<void()> body, int priority, std::string process);
    void setPriority(SimThread& thread, int priority);

    // --- Runs (outside the device) ------------------------------------------------------------
    // Until `limit`, the predicate `done`, the end of thread `waitFor` (>= 0), or, with
    // `untilIdle`, a device with nothing left to do.
    RunResult run(Nanos limit, const std::function<bool()>* done, ThreadId waitFor, bool untilIdle);
    // No thread is switched to again.
    void shutdown();

    // --- Scheduling points (simulated threads) ------------------------------------------------
    void charge(Nanos cost);
    void yield();
    void sleep(Nanos duration);
    // Switches when a more urgent thread is runnable, the quantum is spent, or the seed says so.
    void preemptionPoint();
    // The running thread waits on `object`; returns once something made it ready again.
    void block(SimThread& me, WaitKind kind, const void* object, const char* site);
    void makeReady(SimThread& thread, bool front = false);

    // Reported with the running thread and the virtual time.
    void reportMisuse(const std::string& what, const char* site);

    // --- Outside input and pacing -----------------------------------------------------------
    OutsideInput& input() { return input_; }
    void setPacing(bool on);
    Nanos realTimeLag() const { return pacer_.lag(events_.now()); }
    void setExpectOutsideInput(bool on) { expectOutside_ = on; }

  private:
    struct RunState {
        Nanos limit = 0;
        const std::function<bool()>* done = nullptr;
        ThreadId waitFor = -1;
        bool untilIdle = false;
        RunEnd end = RunEnd::LimitReached;
        std::string report;
    };

    SimThread* bestReady() const;
    void removeReady(SimThread* thread);
    void handTo(SimThread* next);
    static void threadMain(void* argument);
    void reschedule() { handTo(pickNext()); }
    SimThread* pickNext();
    bool endConditionMet();
    bool anyWaitsOnLock() const;
    std::string deadlockReport() const;

    void drainInbox();
    [[gnu::noinline]] void drainInboxNow();
    bool paceTo(Nanos target);
    void advanceEvents(Nanos until);
    void runOneEvent(Nanos when);

    bool quietPoint() const;
    void noteQuiet();
    [[gnu::noinline]] void lookForPreemption();
    void chargeAtSchedulingPoint(Nanos cost);

    Timing timing_;
    EventQueue events_;
    QuietCalls quiet_;
    OutsideInput input_;
    TraceHash trace_;
    SimThread* running_ = nullptr;   // null while the controller runs
    std::vector<SimThread*> ready_;  // in queue order; a handful of threads at most
    RunState run_;
    int eventDepth_ = 0;
    RealTimePacer pacer_;
    bool expectOutside_ = false;
    bool shutDown_ = false;
    std::vector<std::unique_ptr<SimThread>> threads_;
    // The host thread's own context: where a run starts and where it returns to.
    Fiber controller_;
    MisuseLog& misuses_;
    ThreadLife& life_;
    std::uint64_t seed_;
    std::mt19937_64 rng_;
};

// The calls below run on every platform call or every switch, so they are inline.

inline void Scheduler::charge(Nanos cost) {
    if (!quiet_.fits(cost, events_, input_)) chargeAtSchedulingPoint(cost);
}

inline void Scheduler::preemptionPoint() {
    // Nothing has changed since the running thread was last found alone.
    if (quiet_.until != 0 && !input_.any()) return;
    lookForPreemption();
}

inline void Scheduler::makeReady(SimThread& thread, bool front) {
    quiet_.clear();
    thread.state = ThreadState::Ready;
    thread.waitKind = WaitKind::None;
    thread.waitObject = nullptr;
    if (front) {
        ready_.insert(ready_.begin(), &thread);
    } else {
        ready_.push_back(&thread);
    }
}

inline SimThread* Scheduler::bestReady() const {
    SimThread* best = nullptr;
    for (SimThread* t : ready_) {
        if (!best || t->priority < best->priority) best = t;
    }
    return best;
}

inline void Scheduler::removeReady(SimThread* thread) {
    std::erase(ready_, thread);
}

inline void Scheduler::drainInbox() {
    if (input_.posted()) drainInboxNow();
}

// Device events run between thread steps: nothing they do switches threads.
inline void Scheduler::runOneEvent(Nanos when) {
    trace_.deviceEvent(when);
    ++eventDepth_;
    quiet_.clear();
    events_.runNext();
    --eventDepth_;
}

inline void Scheduler::advanceEvents(Nanos until) {
    while (events_.dueBy(until)) runOneEvent(*events_.nextTime());
    events_.advanceTo(until);
}

// Nothing at this scheduling point can end the run or take the CPU from the running thread: no
// other thread is runnable, no input or stop request is waiting, no predicate is asked.
inline bool Scheduler::quietPoint() const {
    return ready_.empty() && !run_.done && !input_.any() &&
           (run_.waitFor < 0 || threads_[run_.waitFor]->state != ThreadState::Finished);
}

// Asked at every full scheduling point and between device events.
inline bool Scheduler::endConditionMet() {
    if (input_.stopRequested()) {
        run_.end = RunEnd::Stopped;
        return true;
    }
    if (run_.waitFor >= 0 && threads_[run_.waitFor]->state == ThreadState::Finished) {
        run_.end = RunEnd::Finished;
        return true;
    }
    if (run_.done && (*run_.done)()) {
        run_.end = RunEnd::Finished;
        return true;
    }
    return false;
}

inline SimThread* Scheduler::thread(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= threads_.size()) return nullptr;
    return threads_[id].get();
}

}  // namespace zan::sim
