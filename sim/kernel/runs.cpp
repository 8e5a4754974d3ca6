// The scheduler's runs: how the outside starts one, what ends it (its limit, a predicate, a
// thread's end, an idle device, a deadlock, a stop request), and the device events that run
// while no thread is runnable.
#include <algorithm>
#include <chrono>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/thread_report.h"

namespace zan::sim {

namespace {
// How long an idle device that expects outside input waits for it before looking again.
constexpr std::chrono::nanoseconds kInputPoll{50'000'000};
}  // namespace

RunResult Scheduler::run(Nanos limit, const std::function<bool()>* done, ThreadId waitFor,
                         bool untilIdle) {
    if (running_) {
        reportMisuse("a run started from inside the device", nullptr);
        return {RunEnd::Stopped, events_.now(), "run started from a simulated thread"};
    }
    if (shutDown_) return {RunEnd::Stopped, events_.now(), "device shut down"};
    run_ = {};
    run_.limit = limit;
    run_.done = done;
    run_.waitFor = waitFor;
    run_.untilIdle = untilIdle;
    input_.clearStop();
    quiet_.clear();
    if (pacer_.on()) pacer_.restart(events_.now());
    SimThread* next = pickNext();
    if (next) handTo(next);
    return {run_.end, events_.now(), run_.report};
}

void Scheduler::shutdown() {
    // A thread that has not finished is never switched to again; its stack stays as it is.
    if (running_) return;
    shutDown_ = true;
}

bool Scheduler::anyWaitsOnLock() const {
    for (const auto& t : threads_) {
        if (t->state == ThreadState::Blocked && t->waitKind == WaitKind::Lock) return true;
    }
    return false;
}

std::string Scheduler::deadlockReport() const {
    std::string text = "deadlock at " + std::to_string(events_.now()) +
                       " ns: no runnable thread and nothing pending\n";
    for (const auto& t : threads_) {
        if (t->state != ThreadState::Finished) text += describeThread(*t);
    }
    return text;
}

// Picks the next thread to run, running device events while nothing is runnable. Null means the
// run is over and the controller gets the CPU back.
SimThread* Scheduler::pickNext() {
    for (;;) {
        drainInbox();
        if (endConditionMet()) return nullptr;
        if (events_.now() >= run_.limit) {
            run_.end = RunEnd::LimitReached;
            return nullptr;
        }
        if (SimThread* t = bestReady()) return t;
        auto next = events_.nextTime();
        if (!next) {
            if (expectOutside_) {
                input_.waitFor(kInputPoll);
                if (pacer_.on()) advanceEvents(std::max(events_.now(), pacer_.wallNow()));
                continue;
            }
            if (anyWaitsOnLock() || run_.waitFor >= 0) {
                run_.end = RunEnd::Deadlock;
                run_.report = deadlockReport();
                return nullptr;
            }
            if (run_.untilIdle) {
                run_.end = RunEnd::Idle;
                return nullptr;
            }
            advanceEvents(run_.limit);
            run_.end = RunEnd::LimitReached;
            return nullptr;
        }
        Nanos target = std::min(*next, run_.limit);
        if (pacer_.on() && !paceTo(target)) continue;
        if (*next > run_.limit) {
            advanceEvents(run_.limit);
            run_.end = RunEnd::LimitReached;
            return nullptr;
        }
        runOneEvent(*next);
    }
}

}  // namespace zan::sim
