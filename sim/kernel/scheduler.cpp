#include "sim/kernel/scheduler.h"

#include <algorithm>

namespace zan::sim {

Scheduler::Scheduler(Timing timing, std::uint64_t seed, MisuseLog& misuses, ThreadLife& life)
    : timing_(timing), misuses_(misuses), life_(life), seed_(seed), rng_(seed) {}

std::uint64_t Scheduler::random(std::uint64_t bound) {
    if (seed_ == 0 || bound == 0) return 0;
    return rng_() % bound;
}

void Scheduler::reportMisuse(const std::string& what, const char* site) {
    misuses_.report(what, site, running_ ? &running_->name : nullptr, events_.now());
}

// ---- threads ------------------------------------------------------------------------------------

ThreadId Scheduler::spawn(std::string name, std::function<void()> body, int priority,
                          std::string process) {
    auto thread = std::make_unique<SimThread>();
    SimThread* t = thread.get();
    t->id = static_cast<ThreadId>(threads_.size());
    t->name = std::move(name);
    t->process = std::move(process);
    t->priority = std::clamp(priority, 0, 255);
    t->body = std::move(body);
    threads_.push_back(std::move(thread));
    trace_.threadStarted(static_cast<std::uint64_t>(t->id));
    t->scheduler = this;
    life_.started(*t);
    t->fiber = std::make_unique<Fiber>(&Scheduler::threadMain, t);
    makeReady(*t);
    // A new thread more urgent than its creator runs at once.
    if (running_) preemptionPoint();
    return t->id;
}

void Scheduler::setPriority(SimThread& thread, int priority) {
    thread.priority = std::clamp(priority, 0, 255);
    if (running_) preemptionPoint();
}

// A simulated thread's whole life, on its own stack.
void Scheduler::threadMain(void* argument) {
    auto* t = static_cast<SimThread*>(argument);
    Scheduler& scheduler = *t->scheduler;
    t->body();
    t->body = nullptr;
    t->state = ThreadState::Finished;
    scheduler.life_.ending(*t);
    scheduler.trace_.threadEnded(static_cast<std::uint64_t>(t->id));
    scheduler.reschedule();  // never returns
}

// ---- switching ----------------------------------------------------------------------------------

// Gives the CPU to `next` (null: the outside controller) and returns on the caller's own next
// turn, unless the caller has finished.
void Scheduler::handTo(SimThread* next) {
    quiet_.clear();
    SimThread* me = running_;
    if (next == me && me) {
        removeReady(me);
        me->state = ThreadState::Running;
        return;
    }
    if (next) {
        removeReady(next);
        next->state = ThreadState::Running;
        next->quantumEnd = events_.now() + timing_.quantum;
        trace_.threadSwitch(static_cast<std::uint64_t>(next->id), events_.now());
    }
    Fiber& from = me ? *me->fiber : controller_;
    Fiber& to = next ? *next->fiber : controller_;
    if (&from == &to) return;
    running_ = next;
    if (me && me->state == ThreadState::Finished) from.exitTo(to);
    from.switchTo(to);
}

void Scheduler::block(SimThread& me, WaitKind kind, const void* object, const char* site) {
    quiet_.clear();
    me.state = ThreadState::Blocked;
    me.waitKind = kind;
    me.waitObject = object;
    me.waitSite = site ? site : "";
    reschedule();
}

// ---- scheduling points --------------------------------------------------------------------------

// The running thread has the CPU to itself up to the run's limit: until something changes, a
// call ending before then only moves the clock.
void Scheduler::noteQuiet() {
    if (!pacer_.on()) quiet_.holdUntil(run_.limit);
}

void Scheduler::lookForPreemption() {
    SimThread* me = running_;
    if (!me || eventDepth_ > 0 || me->state != ThreadState::Running) return;
    if (quietPoint()) return;
    drainInbox();
    if (endConditionMet()) {
        makeReady(*me, true);
        handTo(nullptr);
        return;
    }
    SimThread* best = bestReady();
    if (!best) return;
    bool switchNow = false;
    bool front = false;
    if (best->priority < me->priority) {
        switchNow = true;
        front = true;
    } else if (best->priority == me->priority) {
        if (events_.now() >= me->quantumEnd) {
            switchNow = true;
        } else if (seed_ != 0 && random(64) == 0) {
            switchNow = true;
        }
    }
    if (!switchNow) return;
    makeReady(*me, front);
    handTo(best);
}

void Scheduler::chargeAtSchedulingPoint(Nanos cost) {
    SimThread* me = running_;
    if (!me || eventDepth_ > 0) return;  // outside the device time does not move
    Nanos target = events_.now() + cost;
    if (!pacer_.on() && target <= run_.limit) {
        // The usual case: the call ends within the run, after the events it spans (most often
        // none, which costs one compare).
        if (events_.dueBy(target)) {
            advanceEvents(target);
        } else {
            events_.advanceTo(target);
        }
        if (me->state == ThreadState::Running && quietPoint()) {
            noteQuiet();
            return;
        }
        preemptionPoint();
        return;
    }
    for (;;) {
        Nanos step = std::min(target, std::max(run_.limit, events_.now()));
        if (pacer_.on()) paceTo(step);
        advanceEvents(step);
        if (events_.now() >= target) break;
        // The run's limit falls inside this call: pause here, finish the call later.
        run_.end = RunEnd::LimitReached;
        makeReady(*me, true);
        handTo(nullptr);
    }
    preemptionPoint();
}

void Scheduler::yield() {
    SimThread* me = running_;
    if (!me) return;
    charge(timing_.callCost);
    SimThread* best = bestReady();
    if (best && best->priority <= me->priority) {
        makeReady(*me);
        handTo(bestReady());
    }
}

void Scheduler::sleep(Nanos duration) {
    SimThread* me = running_;
    if (!me) return;
    charge(timing_.callCost);
    if (duration == 0) {
        yield();
        return;
    }
    me->timeout = events_.at(events_.now() + duration, [this, me] {
        me->timeout = 0;
        makeReady(*me);
    });
    block(*me, WaitKind::Sleep, nullptr, nullptr);
}

// ---- outside input and pacing -------------------------------------------------------------------

void Scheduler::drainInboxNow() {
    std::vector<std::function<void()>> actions = input_.take();
    // Outside input runs like a device event: nothing it does switches threads, even when the
    // thread that found it is on its way to blocking.
    ++eventDepth_;
    quiet_.clear();
    for (auto& action : actions) action();
    --eventDepth_;
}

void Scheduler::setPacing(bool on) {
    pacer_.setOn(on);
    quiet_.clear();
    pacer_.restart(events_.now());
}

// With pacing, waits (for input or the wall clock) until virtual time `target` is not ahead of
// the wall clock. Gives false when input arrived first (the clock then moves only to the
// wall-clock time).
bool Scheduler::paceTo(Nanos target) {
    if (!pacer_.on() || pacer_.waitUntil(target, input_)) return true;
    advanceEvents(std::max(events_.now(), std::min(pacer_.wallNow(), target)));
    return false;
}

}  // namespace zan::sim
