#include "sim/kernel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "sim/fiber.h"
#include "sim/lock_order.h"
#include "sim/quiet_calls.h"

namespace zan::sim {

const char* toString(RunEnd end) {
    switch (end) {
        case RunEnd::LimitReached:
            return "limit reached";
        case RunEnd::Idle:
            return "idle";
        case RunEnd::Finished:
            return "finished";
        case RunEnd::Deadlock:
            return "deadlock";
        case RunEnd::Stopped:
            return "stopped";
    }
    return "?";
}

namespace {

constexpr std::uint32_t kLockLive = 0x4B434F4Cu;     // "LOCK"
constexpr std::uint32_t kLockDeleted = 0x44454144u;  // "DEAD"
constexpr std::uintptr_t kFirstHandle = 0x1000;

// FNV-1a over the value's eight bytes, low byte first. Written out on 32-bit halves: a 64-bit
// shift by a variable count is a small routine on the 32-bit target, and this runs on every
// switch and device event.
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
inline std::uint64_t fnvByte(std::uint64_t hash, std::uint32_t byte) {
    return (hash ^ byte) * kFnvPrime;
}
inline std::uint64_t fnvWord(std::uint64_t hash, std::uint32_t word) {
    // A zero byte only multiplies by the prime, so a word of one byte (ids, the high half of
    // most times) takes two multiplications instead of four.
    if (word <= 0xFF) return fnvByte(hash, word) * (kFnvPrime * kFnvPrime * kFnvPrime);
    hash = fnvByte(hash, word & 0xFF);
    hash = fnvByte(hash, (word >> 8) & 0xFF);
    hash = fnvByte(hash, (word >> 16) & 0xFF);
    return fnvByte(hash, word >> 24);
}
inline std::uint64_t fnv(std::uint64_t hash, std::uint64_t value) {
    hash = fnvWord(hash, static_cast<std::uint32_t>(value));
    return fnvWord(hash, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

struct Kernel::Impl {
    enum class State { Ready, Running, Blocked, Finished };
    enum class WaitKind { None, Event, Lock, Sleep, Objects };

    struct Lock;
    struct Event;

    struct Thread {
        ThreadId id = 0;
        std::string name;
        std::string process;
        int priority = kDefaultPriority;
        std::function<void()> body;
        std::unique_ptr<Fiber> fiber;
        Impl* owner = nullptr;
        State state = State::Ready;
        WaitKind waitKind = WaitKind::None;
        const void* waitObject = nullptr;
        std::string waitSite;
        EventQueue::Id timeout = 0;
        std::uint32_t wakeResult = 0;
        std::uint32_t lastError = 0;
        Nanos quantumEnd = 0;
        std::vector<Lock*> held;
        // A wait on several objects: what it waits on, in the caller's order (empty for a wait
        // on one event).
        std::vector<Event*> waitSet;
        std::shared_ptr<Event> exitSignal;  // signalled when the thread finishes
        std::vector<Event*> ownedMutexes;
        const Activity* activity = nullptr;
    };

    // Everything a thread can wait on: an event (auto-reset unless manualReset), a mutex, or a
    // thread's end.
    struct Event {
        enum class Type { Event, Mutex, ThreadExit } type = Type::Event;
        bool signalled = false;
        bool manualReset = false;
        std::string site;
        std::vector<Thread*> waiters;  // in arrival order; a few at most
        Thread* owner = nullptr;       // a mutex's
        std::uint32_t count = 0;       // a mutex's recursion count
    };

    struct Lock {
        std::uint32_t id = 0;
        std::string cls;          // site of LockInit
        std::uint32_t clsId = 0;  // the class as a number, for the order check's fast path
        Thread* owner = nullptr;
        int count = 0;
        std::vector<Thread*> waiters;  // in arrival order; a few at most
        bool live = true;
    };

    struct Handle {
        enum class Kind { Event, Thread, Mutex } kind;
        std::shared_ptr<Event> event;
        ThreadId thread = -1;
    };

    struct RunState {
        bool active = false;
        Nanos limit = 0;
        const std::function<bool()>* done = nullptr;
        ThreadId waitFor = -1;
        bool untilIdle = false;
        RunEnd end = RunEnd::LimitReached;
        std::string report;
    };

    Timing timing;
    std::uint64_t seed;
    std::mt19937_64 rng;
    EventQueue events;

    // The host thread's own context: where a run starts and where it returns to.
    Fiber controller;
    Thread* running = nullptr;  // null while the controller runs

    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Thread*> ready;  // in queue order; a handful of threads at most
    std::unordered_map<std::uintptr_t, Handle> handles;
    std::uintptr_t nextHandle = kFirstHandle;
    std::vector<std::unique_ptr<Lock>> locks;

    LockOrderGraph lockOrder;  // by lock class: what was taken while what was held
    std::vector<std::string> misuses;

    std::uint64_t hash = 1469598103934665603ull;
    std::uint32_t outsideLastError = 0;

    RunState run;
    QuietCalls quiet;  // charge()'s fast path

    // Outside input.
    std::mutex inboxMutex;
    std::condition_variable inboxCv;
    std::vector<std::function<void()>> inbox;
    bool pacing = false;
    bool expectOutside = false;
    std::chrono::steady_clock::time_point paceWall0;
    Nanos paceVirt0 = 0;

    bool shutDown = false;
    int eventDepth = 0;

    Impl(Timing t, std::uint64_t s) : timing(t), seed(s), rng(s) { quiet.events = &events; }

    Thread* self() const { return running; }

    // ---- charge()'s fast path -------------------------------------------------------------
    // Called at every change that can make a platform call switch threads or end the run.
    void unquiet() { quiet.until = 0; }
    // The running thread has the CPU to itself up to the run's limit: until something changes,
    // a call ending before then only moves the clock.
    void noteQuiet() {
        if (!pacing) quiet.until = run.limit == ~Nanos(0) ? run.limit : run.limit + 1;
    }

    // ---- tracing ---------------------------------------------------------------------
    void trace(std::uint64_t a, std::uint64_t b) { hash = fnv(fnv(hash, a), b); }

    // ---- ready queue -----------------------------------------------------------------
    Thread* bestReady() const {
        if (ready.empty()) return nullptr;
        Thread* best = nullptr;
        for (Thread* t : ready) {
            if (!best || t->priority < best->priority) best = t;
        }
        return best;
    }
    void removeReady(Thread* t) { std::erase(ready, t); }
    void makeReady(Thread* t, bool front = false) {
        unquiet();
        t->state = State::Ready;
        t->waitKind = WaitKind::None;
        t->waitObject = nullptr;
        if (front) {
            ready.insert(ready.begin(), t);
        } else {
            ready.push_back(t);
        }
    }

    // ---- switching -------------------------------------------------------------------
    // Gives the CPU to `next` (null: the outside controller) and returns on the caller's own
    // next turn, unless the caller has finished.
    void handTo(Thread* next) {
        unquiet();
        Thread* me = self();
        if (next == me && me) {
            removeReady(me);
            me->state = State::Running;
            return;
        }
        if (next) {
            removeReady(next);
            next->state = State::Running;
            next->quantumEnd = events.now() + timing.quantum;
            trace(static_cast<std::uint64_t>(next->id), events.now());
        }
        Fiber& from = me ? *me->fiber : controller;
        Fiber& to = next ? *next->fiber : controller;
        if (&from == &to) return;
        running = next;
        if (me && me->state == State::Finished) from.exitTo(to);
        from.switchTo(to);
    }

    // A simulated thread's whole life, on its own stack.
    static void threadMain(void* argument) {
        auto* t = static_cast<Thread*>(argument);
        Impl& impl = *t->owner;
        t->body();
        t->body = nullptr;
        t->state = State::Finished;
        for (Lock* l : t->held) {
            impl.misuse("thread \"" + t->name + "\" ended holding lock " + l->cls, nullptr);
        }
        // The platform hands an abandoned mutex to its next waiter; the host says so.
        while (!t->ownedMutexes.empty()) {
            Event* m = t->ownedMutexes.front();
            impl.misuse("thread \"" + t->name + "\" ended owning a mutex", m->site.c_str());
            impl.releaseWholly(*m);
        }
        t->exitSignal->signalled = true;
        impl.serveWaiters(*t->exitSignal);
        impl.trace(0xF1F1, static_cast<std::uint64_t>(t->id));
        impl.reschedule();  // never returns
    }

    // ---- outside input and pacing ----------------------------------------------------
    void drainInbox() {
        if (quiet.inboxPending.load(std::memory_order_acquire)) drainInboxNow();
    }
    [[gnu::noinline]] void drainInboxNow() {
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard<std::mutex> lock(inboxMutex);
            actions.swap(inbox);
            quiet.inboxPending.store(false, std::memory_order_release);
        }
        // Outside input runs like a device event: nothing it does switches threads, even when
        // the thread that found it is on its way to blocking.
        ++eventDepth;
        unquiet();
        for (auto& action : actions) action();
        --eventDepth;
    }

    Nanos wallVirtualNow() const {
        auto elapsed = std::chrono::steady_clock::now() - paceWall0;
        return paceVirt0 +
               static_cast<Nanos>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }

    // With pacing, waits (for input or the wall clock) until virtual time `target` is not
    // ahead of the wall clock. Gives false when input arrived first (the clock then moves only
    // to the wall-clock time).
    bool paceTo(Nanos target) {
        if (!pacing) return true;
        for (;;) {
            Nanos wall = wallVirtualNow();
            if (wall >= target) return true;
            std::unique_lock<std::mutex> lock(inboxMutex);
            if (quiet.inboxPending.load() || quiet.stopRequested.load()) {
                lock.unlock();
                Nanos nowWall = std::max(events.now(), std::min(wallVirtualNow(), target));
                advanceEvents(nowWall);
                return false;
            }
            auto wait = std::chrono::nanoseconds(target - wall);
            inboxCv.wait_for(lock, std::min(wait, std::chrono::nanoseconds(50'000'000)));
        }
    }

    void advanceEvents(Nanos until) {
        while (events.dueBy(until)) runOneEvent(*events.nextTime());
        events.advanceTo(until);
    }

    // Device events run between thread steps: nothing they do switches threads.
    void runOneEvent(Nanos when) {
        trace(0xE0E0, when);
        ++eventDepth;
        unquiet();
        events.runNext();
        --eventDepth;
    }

    // ---- scheduling ------------------------------------------------------------------
    bool endConditionMet() {
        if (quiet.stopRequested.load()) {
            run.end = RunEnd::Stopped;
            return true;
        }
        if (run.waitFor >= 0 && threads[run.waitFor]->state == State::Finished) {
            run.end = RunEnd::Finished;
            return true;
        }
        if (run.done && (*run.done)()) {
            run.end = RunEnd::Finished;
            return true;
        }
        return false;
    }

    std::string describeThreads() const {
        std::string text;
        for (const auto& t : threads) {
            if (t->state != State::Finished) text += describeThread(*t);
        }
        return text;
    }

    std::string describeThread(const Thread& thread) const {
        const Thread* t = &thread;
        std::ostringstream out;
        {
            out << "  thread " << t->id << " \"" << t->name << "\" (" << t->process << ", priority "
                << t->priority << "): ";
            if (t->activity && t->state != State::Finished) {
                out << "in " << t->activity->describe() << ": ";
            }
            switch (t->state) {
                case State::Ready:
                    out << "runnable";
                    break;
                case State::Running:
                    out << "running";
                    break;
                case State::Finished:
                    out << "finished";
                    break;
                case State::Blocked:
                    switch (t->waitKind) {
                        case WaitKind::Event:
                            out << "waits on an event";
                            break;
                        case WaitKind::Lock: {
                            auto* l = static_cast<const Lock*>(t->waitObject);
                            out << "waits on lock " << l->cls;
                            if (l->owner) out << " held by \"" << l->owner->name << "\"";
                            break;
                        }
                        case WaitKind::Sleep:
                            out << "sleeps";
                            break;
                        case WaitKind::Objects:
                            out << "waits on " << t->waitSet.size()
                                << (t->waitSet.size() == 1 ? " object" : " objects");
                            break;
                        case WaitKind::None:
                            out << "blocked";
                            break;
                    }
                    if (t->timeout == 0 && t->waitKind != WaitKind::Sleep) out << " for ever";
                    if (!t->waitSite.empty()) out << " at " << t->waitSite;
                    break;
            }
            out << "\n";
        }
        return out.str();
    }

    bool anyWaitsOnLock() const {
        for (const auto& t : threads) {
            if (t->state == State::Blocked && t->waitKind == WaitKind::Lock) return true;
        }
        return false;
    }

    // Picks the next thread to run, running device events while nothing is runnable. Null
    // means the run is over and the controller gets the CPU back.
    Thread* pickNext() {
        for (;;) {
            drainInbox();
            if (endConditionMet()) return nullptr;
            if (events.now() >= run.limit) {
                run.end = RunEnd::LimitReached;
                return nullptr;
            }
            if (Thread* t = bestReady()) return t;
            auto next = events.nextTime();
            if (!next) {
                if (expectOutside) {
                    std::unique_lock<std::mutex> lock(inboxMutex);
                    inboxCv.wait_for(lock, std::chrono::milliseconds(50), [&] {
                        return quiet.inboxPending.load() || quiet.stopRequested.load();
                    });
                    lock.unlock();
                    if (pacing) advanceEvents(std::max(events.now(), wallVirtualNow()));
                    continue;
                }
                if (anyWaitsOnLock() || run.waitFor >= 0) {
                    run.end = RunEnd::Deadlock;
                    run.report = "deadlock at " + std::to_string(events.now()) +
                                 " ns: no runnable thread and nothing pending\n" +
                                 describeThreads();
                    return nullptr;
                }
                if (run.untilIdle) {
                    run.end = RunEnd::Idle;
                    return nullptr;
                }
                advanceEvents(run.limit);
                run.end = RunEnd::LimitReached;
                return nullptr;
            }
            Nanos target = std::min(*next, run.limit);
            if (pacing && !paceTo(target)) continue;
            if (*next > run.limit) {
                advanceEvents(run.limit);
                run.end = RunEnd::LimitReached;
                return nullptr;
            }
            runOneEvent(*next);
        }
    }

    // The calling thread gives up the CPU (it is blocked, finished or already queued).
    void reschedule() { handTo(pickNext()); }

    // At a scheduling point: switch when a more urgent thread is runnable, the quantum is
    // spent, or the seed says so.
    // Nothing at this scheduling point can end the run or take the CPU from the running thread:
    // no other thread is runnable, no input or stop request is waiting, no predicate is asked.
    bool quietPoint() const {
        return ready.empty() && !run.done && !quiet.inboxPending.load(std::memory_order_relaxed) &&
               !quiet.stopRequested.load(std::memory_order_relaxed) &&
               (run.waitFor < 0 || threads[run.waitFor]->state != State::Finished);
    }

    void preemptionPoint() {
        // Nothing has changed since the running thread was last found alone.
        if (quiet.until != 0 && !quiet.inboxPending.load(std::memory_order_relaxed) &&
            !quiet.stopRequested.load(std::memory_order_relaxed)) {
            return;
        }
        lookForPreemption();
    }
    [[gnu::noinline]] void lookForPreemption() {
        Thread* me = self();
        if (!me || eventDepth > 0 || me->state != State::Running) return;
        if (quietPoint()) return;
        drainInbox();
        if (endConditionMet()) {
            makeReady(me, true);
            handTo(nullptr);
            return;
        }
        Thread* best = bestReady();
        if (!best) return;
        bool switchNow = false;
        bool front = false;
        if (best->priority < me->priority) {
            switchNow = true;
            front = true;
        } else if (best->priority == me->priority) {
            if (events.now() >= me->quantumEnd) {
                switchNow = true;
            } else if (seed != 0 && random(64) == 0) {
                switchNow = true;
            }
        }
        if (!switchNow) return;
        makeReady(me, front);
        handTo(best);
    }

    std::uint64_t random(std::uint64_t bound) {
        if (seed == 0 || bound == 0) return 0;
        return rng() % bound;
    }

    void charge(Nanos cost) {
        if (!quiet.fits(cost)) chargeAtSchedulingPoint(cost);
    }
    void chargeAtSchedulingPoint(Nanos cost) {
        Thread* me = self();
        if (!me || eventDepth > 0) return;  // outside the device time does not move
        Nanos target = events.now() + cost;
        if (!pacing && target <= run.limit) {
            // The usual case: the call ends within the run, after the events it spans (most
            // often none, which costs one compare).
            if (events.dueBy(target)) {
                advanceEvents(target);
            } else {
                events.advanceTo(target);
            }
            if (me->state == State::Running && quietPoint()) {
                noteQuiet();
                return;
            }
            preemptionPoint();
            return;
        }
        for (;;) {
            Nanos step = std::min(target, std::max(run.limit, events.now()));
            if (pacing) paceTo(step);
            advanceEvents(step);
            if (events.now() >= target) break;
            // The run's limit falls inside this call: pause here, finish the call later.
            run.end = RunEnd::LimitReached;
            makeReady(me, true);
            handTo(nullptr);
        }
        preemptionPoint();
    }

    void block(Thread* me, WaitKind kind, const void* object, const char* site) {
        unquiet();
        me->state = State::Blocked;
        me->waitKind = kind;
        me->waitObject = object;
        me->waitSite = site ? site : "";
        reschedule();
    }

    // ---- misuse ----------------------------------------------------------------------
    void misuse(const std::string& what, const char* site) {
        std::ostringstream out;
        out << what;
        if (site) out << " at " << site;
        Thread* me = self();
        out << " (thread " << (me ? "\"" + me->name + "\"" : std::string("outside"))
            << ", t=" << events.now() << " ns)";
        misuses.push_back(out.str());
        std::fprintf(stderr, "zan-sim: misuse: %s\n", out.str().c_str());
    }

    // ---- handles ---------------------------------------------------------------------
    void* newHandle(Handle h) {
        std::uintptr_t value = nextHandle;
        nextHandle += 4;
        handles.emplace(value, std::move(h));
        return reinterpret_cast<void*>(value);
    }
    Event* eventOf(void* handle) {
        auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles.end() || it->second.kind != Handle::Kind::Event) return nullptr;
        return it->second.event.get();
    }

    static Thread* mostUrgent(const std::vector<Thread*>& waiters) {
        // Most urgent waiter first, in arrival order among equals.
        return *std::min_element(waiters.begin(), waiters.end(),
                                 [](Thread* a, Thread* b) { return a->priority < b->priority; });
    }

    // The driver's set of an event with waiters: most often one thread waiting on it alone.
    void wakeFromEvent(Event& ev) {
        auto it = std::min_element(ev.waiters.begin(), ev.waiters.end(),
                                   [](Thread* a, Thread* b) { return a->priority < b->priority; });
        Thread* t = *it;
        if (!t->waitSet.empty()) {
            wakeWaiter(t, ev);
            return;
        }
        ev.waiters.erase(it);
        endWait(t, 0);
    }

    // Ends t's wait, satisfied by ev: t leaves the waiters of everything it waited on.
    [[gnu::noinline]] void wakeWaiter(Thread* t, Event& ev) {
        std::uint32_t index = 0;
        if (t->waitSet.empty()) {
            std::erase(ev.waiters, t);
        } else {
            index = static_cast<std::uint32_t>(
                std::find(t->waitSet.begin(), t->waitSet.end(), &ev) - t->waitSet.begin());
            for (Event* o : t->waitSet) std::erase(o->waiters, t);
            t->waitSet.clear();
        }
        endWait(t, index);
    }

    void endWait(Thread* t, std::uint32_t result) {
        if (t->timeout) {
            events.cancel(t->timeout);
            t->timeout = 0;
        }
        t->wakeResult = result;
        makeReady(t);
    }

    static bool satisfies(const Event& o, const Thread* t) {
        if (o.type == Event::Type::Mutex) return !o.owner || o.owner == t;
        return o.signalled;
    }
    // What a satisfied wait takes: an auto-reset event's signal, a mutex's ownership.
    static void consume(Event& o, Thread* t) {
        if (o.type == Event::Type::Mutex) {
            if (o.count++ == 0) {
                o.owner = t;
                t->ownedMutexes.push_back(&o);
            }
        } else if (o.type == Event::Type::Event && !o.manualReset) {
            o.signalled = false;
        }
    }
    // Releases the waiters the object's state now satisfies, most urgent first.
    void serveWaiters(Event& o) {
        while (!o.waiters.empty()) {
            Thread* t = mostUrgent(o.waiters);
            if (!satisfies(o, t)) return;
            consume(o, t);
            wakeWaiter(t, o);
        }
    }
    void releaseWholly(Event& mutex) {
        std::erase(mutex.owner->ownedMutexes, &mutex);
        mutex.owner = nullptr;
        mutex.count = 0;
        serveWaiters(mutex);
    }
    // The object a handle names for a wait, or null.
    std::shared_ptr<Event> waitableOf(void* handle) const {
        auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles.end()) return nullptr;
        if (it->second.kind == Handle::Kind::Thread) return threads[it->second.thread]->exitSignal;
        return it->second.event;
    }

    // ---- locks -----------------------------------------------------------------------
    Lock* lockOf(void* record, const char* site, const char* op) {
        if (!record) {
            misuse(std::string(op) + " on a null lock", site);
            return nullptr;
        }
        auto* words = static_cast<std::uint32_t*>(record);
        if (words[0] == kLockDeleted) {
            misuse(std::string(op) + " on a deleted lock", site);
            return nullptr;
        }
        if (words[0] != kLockLive || words[1] == 0 || words[1] > locks.size()) {
            misuse(std::string(op) + " on a lock never initialised", site);
            return nullptr;
        }
        return locks[words[1] - 1].get();
    }

    void noteOrder(Thread* me, Lock* taking) {
        for (Lock* held : me->held) {
            if (held->clsId == taking->clsId) continue;
            if (!lockOrder.learn(held->clsId, taking->clsId)) continue;
            std::string cycle = lockOrder.addEdge(held->cls, taking->cls);
            if (!cycle.empty()) misuse(cycle, nullptr);
        }
    }

    void acquire(Thread* me, Lock* l) {
        l->owner = me;
        l->count = 1;
        me->held.push_back(l);
    }
};

// ---- construction ---------------------------------------------------------------------------

Kernel::Kernel(Timing timing, std::uint64_t seed)
    : impl_(std::make_unique<Impl>(timing, seed)), timing_(&impl_->timing) {}

Kernel::~Kernel() {
    // A kernel whose threads still exist is never destroyed (the device leaks it on purpose);
    // one that never ran a thread can go.
    if (!impl_->threads.empty()) (void)impl_.release();
}

void Kernel::setTiming(const Timing& timing) {
    impl_->timing = timing;
}
EventQueue& Kernel::events() {
    return impl_->events;
}
Nanos Kernel::now() const {
    return impl_->events.now();
}
std::uint64_t Kernel::seed() const {
    return impl_->seed;
}

std::uint32_t Kernel::tickCountMs() const {
    return static_cast<std::uint32_t>(impl_->timing.tickStartMs +
                                      impl_->events.now() / kMillisecond);
}

// ---- threads ---------------------------------------------------------------------------------

ThreadId Kernel::spawn(std::string name, std::function<void()> body, int priority,
                       std::string process) {
    auto& impl = *impl_;
    auto thread = std::make_unique<Impl::Thread>();
    Impl::Thread* t = thread.get();
    t->id = static_cast<ThreadId>(impl.threads.size());
    t->name = std::move(name);
    t->process = std::move(process);
    t->priority = std::clamp(priority, 0, 255);
    t->body = std::move(body);
    impl.threads.push_back(std::move(thread));
    impl.trace(0x5A5A, static_cast<std::uint64_t>(t->id));
    t->owner = &impl;
    t->exitSignal = std::make_shared<Impl::Event>();
    t->exitSignal->type = Impl::Event::Type::ThreadExit;
    t->fiber = std::make_unique<Fiber>(&Impl::threadMain, t);
    impl.makeReady(t);
    // A new thread more urgent than its creator runs at once.
    if (impl.self()) impl.preemptionPoint();
    return t->id;
}

bool Kernel::finished(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return false;
    return impl_->threads[id]->state == Impl::State::Finished;
}

ThreadId Kernel::current() const {
    Impl::Thread* t = impl_->self();
    return t ? t->id : -1;
}

std::string Kernel::threadName(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return "outside";
    return impl_->threads[id]->name;
}

std::string Kernel::processOf(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return "outside";
    return impl_->threads[id]->process;
}

int Kernel::priorityOf(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return -1;
    return impl_->threads[id]->priority;
}

void Kernel::setPriority(ThreadId id, int priority) {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return;
    impl_->threads[id]->priority = std::clamp(priority, 0, 255);
    if (impl_->self()) impl_->preemptionPoint();
}

std::vector<ThreadId> Kernel::threads() const {
    std::vector<ThreadId> ids;
    for (const auto& t : impl_->threads) ids.push_back(t->id);
    return ids;
}

// ---- run control -----------------------------------------------------------------------------

static RunResult runWith(Kernel::Impl& impl, Nanos limit, const std::function<bool()>* done,
                         ThreadId waitFor, bool untilIdle) {
    if (impl.self()) {
        impl.misuse("a run started from inside the device", nullptr);
        return {RunEnd::Stopped, impl.events.now(), "run started from a simulated thread"};
    }
    if (impl.shutDown) return {RunEnd::Stopped, impl.events.now(), "device shut down"};
    impl.run = {};
    impl.run.active = true;
    impl.run.limit = limit;
    impl.run.done = done;
    impl.run.waitFor = waitFor;
    impl.run.untilIdle = untilIdle;
    impl.quiet.stopRequested = false;
    impl.unquiet();
    if (impl.pacing) {
        impl.paceWall0 = std::chrono::steady_clock::now();
        impl.paceVirt0 = impl.events.now();
    }
    Kernel::Impl::Thread* next = impl.pickNext();
    if (next) impl.handTo(next);
    impl.run.active = false;
    return {impl.run.end, impl.events.now(), impl.run.report};
}

RunResult Kernel::runUntil(Nanos time) {
    return runWith(*impl_, time, nullptr, -1, false);
}
RunResult Kernel::runFor(Nanos duration) {
    return runUntil(now() + duration);
}
RunResult Kernel::runUntilIdle(Nanos limit) {
    return runWith(*impl_, now() + limit, nullptr, -1, true);
}
RunResult Kernel::runUntilFinished(ThreadId id, Nanos limit) {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) {
        return {RunEnd::Stopped, now(), "no such thread"};
    }
    return runWith(*impl_, now() + limit, nullptr, id, false);
}
RunResult Kernel::runUntil(const std::function<bool()>& done, Nanos limit) {
    return runWith(*impl_, now() + limit, &done, -1, false);
}

void Kernel::requestStop() {
    impl_->quiet.stopRequested = true;
    std::lock_guard<std::mutex> lock(impl_->inboxMutex);
    impl_->inboxCv.notify_all();
}

// ---- scheduling points -------------------------------------------------------------------------

void Kernel::charge(Nanos cost) {
    impl_->charge(cost);
}

void Kernel::yield() {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    if (!me) return;
    impl.charge(impl.timing.callCost);
    Impl::Thread* best = impl.bestReady();
    if (best && best->priority <= me->priority) {
        impl.makeReady(me);
        impl.handTo(impl.bestReady());
    }
}

void Kernel::sleep(Nanos duration) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    if (!me) return;
    impl.charge(impl.timing.callCost);
    if (duration == 0) {
        yield();
        return;
    }
    me->timeout = impl.events.at(impl.events.now() + duration, [&impl, me] {
        me->timeout = 0;
        impl.makeReady(me);
    });
    impl.block(me, Impl::WaitKind::Sleep, nullptr, nullptr);
}

// ---- events ------------------------------------------------------------------------------------

void* Kernel::createEvent(const char* site) {
    Impl::Handle h{Impl::Handle::Kind::Event, std::make_shared<Impl::Event>(), -1};
    h.event->site = site ? site : "";
    return impl_->newHandle(std::move(h));
}

bool Kernel::isEvent(void* handle) const {
    return impl_->eventOf(handle) != nullptr;
}

bool Kernel::setEvent(void* handle, const char* site) {
    auto& impl = *impl_;
    Impl::Event* ev = impl.eventOf(handle);
    if (!ev) {
        impl.misuse("set of an invalid event handle", site);
        return false;
    }
    if (ev->manualReset) {
        ev->signalled = true;
        impl.serveWaiters(*ev);
    } else if (!ev->waiters.empty()) {
        impl.wakeFromEvent(*ev);
    } else {
        ev->signalled = true;
    }
    if (impl.self()) impl.preemptionPoint();
    return true;
}

bool Kernel::pulseEvent(void* handle, const char* site) {
    auto& impl = *impl_;
    Impl::Event* ev = impl.eventOf(handle);
    if (!ev) {
        impl.misuse("pulse of an invalid event handle", site);
        return false;
    }
    if (ev->manualReset) {
        // Every thread waiting at this moment goes; nothing stays signalled.
        ev->signalled = true;
        impl.serveWaiters(*ev);
    } else if (!ev->waiters.empty()) {
        impl.wakeFromEvent(*ev);
    }
    ev->signalled = false;
    if (impl.self()) impl.preemptionPoint();
    return true;
}

bool Kernel::resetEvent(void* handle, const char* site) {
    Impl::Event* ev = impl_->eventOf(handle);
    if (!ev) {
        impl_->misuse("reset of an invalid event handle", site);
        return false;
    }
    ev->signalled = false;
    return true;
}

std::uint32_t Kernel::waitEvent(void* handle, std::uint32_t ms, const char* site) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    impl.charge(impl.timing.callCost);
    auto it = impl.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == impl.handles.end() || it->second.kind != Impl::Handle::Kind::Event) {
        impl.misuse("wait on an invalid event handle", site);
        return 0xFFFFFFFFu;
    }
    std::shared_ptr<Impl::Event> ev = it->second.event;  // stays valid if closed meanwhile
    if (ev->signalled) {
        ev->signalled = false;
        return 0;
    }
    if (ms == 0) return 258;
    if (!me) {
        impl.misuse("blocking wait from outside the device", site);
        return 258;
    }
    ev->waiters.push_back(me);
    me->timeout = 0;
    if (ms != 0xFFFFFFFFu) {
        Impl::Event* raw = ev.get();
        me->timeout =
            impl.events.at(impl.events.now() + Nanos(ms) * kMillisecond, [&impl, me, raw] {
                me->timeout = 0;
                std::erase(raw->waiters, me);
                me->wakeResult = 258;
                impl.makeReady(me);
            });
    }
    impl.block(me, Impl::WaitKind::Event, ev.get(), site);
    return me->wakeResult;
}

bool Kernel::closeEvent(void* handle) {
    auto it = impl_->handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == impl_->handles.end() || it->second.kind != Impl::Handle::Kind::Event) return false;
    impl_->handles.erase(it);
    return true;
}

void* Kernel::createThreadHandle(ThreadId id) {
    return impl_->newHandle({Impl::Handle::Kind::Thread, nullptr, id});
}

bool Kernel::closeHandle(void* handle) {
    auto it = impl_->handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == impl_->handles.end()) return false;
    impl_->handles.erase(it);
    return true;
}

// ---- objects of the application interface
// --------------------------------------------------------

void* Kernel::createEvent(const char* site, bool manualReset, bool initiallySignalled) {
    void* handle = createEvent(site);
    Impl::Event* ev = impl_->eventOf(handle);
    ev->manualReset = manualReset;
    ev->signalled = initiallySignalled;
    return handle;
}

void* Kernel::createMutex(const char* site, bool initiallyOwned) {
    auto& impl = *impl_;
    Impl::Handle h{Impl::Handle::Kind::Mutex, std::make_shared<Impl::Event>(), -1};
    h.event->type = Impl::Event::Type::Mutex;
    h.event->site = site ? site : "";
    if (initiallyOwned && impl.self()) Impl::consume(*h.event, impl.self());
    return impl.newHandle(std::move(h));
}

Kernel::MutexRelease Kernel::releaseMutex(void* handle) {
    auto& impl = *impl_;
    auto it = impl.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == impl.handles.end() || it->second.kind != Impl::Handle::Kind::Mutex) {
        return MutexRelease::NotAMutex;
    }
    Impl::Event& m = *it->second.event;
    if (!impl.self() || m.owner != impl.self()) return MutexRelease::NotOwner;
    if (--m.count == 0) {
        impl.releaseWholly(m);
        impl.preemptionPoint();
    }
    return MutexRelease::Released;
}

std::uint32_t Kernel::waitAny(void* const* handles, std::uint32_t count, std::uint32_t ms,
                              const char* site) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    if (!me) {
        // Nobody to own a mutex or to block.
        impl.misuse("wait on objects from outside the device", site);
        return kWaitFailed;
    }
    impl.charge(impl.timing.callCost);
    // Held for the whole wait: another thread may close a handle meanwhile.
    std::vector<std::shared_ptr<Impl::Event>> objects;
    objects.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        objects.push_back(impl.waitableOf(handles[i]));
        if (!objects.back()) return kWaitFailed;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (Impl::satisfies(*objects[i], me)) {
            Impl::consume(*objects[i], me);
            return i;
        }
    }
    if (ms == 0) return kWaitTimeout;
    me->waitSet.clear();
    for (auto& o : objects) {
        me->waitSet.push_back(o.get());
        if (std::find(o->waiters.begin(), o->waiters.end(), me) == o->waiters.end()) {
            o->waiters.push_back(me);
        }
    }
    me->timeout = 0;
    if (ms != 0xFFFFFFFFu) {
        me->timeout = impl.events.at(impl.events.now() + Nanos(ms) * kMillisecond, [&impl, me] {
            me->timeout = 0;
            for (Impl::Event* o : me->waitSet) std::erase(o->waiters, me);
            me->waitSet.clear();
            me->wakeResult = kWaitTimeout;
            impl.makeReady(me);
        });
    }
    impl.block(me, Impl::WaitKind::Objects, nullptr, site);
    return me->wakeResult;
}

const Activity* Kernel::setActivity(const Activity* activity) {
    Impl::Thread* me = impl_->self();
    if (!me) return nullptr;
    const Activity* before = me->activity;
    me->activity = activity;
    return before;
}

std::string Kernel::describeThread(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return {};
    return impl_->describeThread(*impl_->threads[id]);
}

// ---- locks -------------------------------------------------------------------------------------

void Kernel::lockInit(void* record, const char* site) {
    auto& impl = *impl_;
    if (!record) {
        impl.misuse("LockInit on a null lock", site);
        return;
    }
    auto* words = static_cast<std::uint32_t*>(record);
    if (words[0] == kLockLive && words[1] != 0 && words[1] <= impl.locks.size()) {
        Impl::Lock* old = impl.locks[words[1] - 1].get();
        if (old->owner) {
            impl.misuse("LockInit on a lock that is held by \"" + old->owner->name + "\"", site);
            return;
        }
    }
    auto lock = std::make_unique<Impl::Lock>();
    lock->id = static_cast<std::uint32_t>(impl.locks.size() + 1);
    lock->cls = site ? site : "?";
    lock->clsId = impl.lockOrder.classId(lock->cls);
    words[0] = kLockLive;
    words[1] = lock->id;
    impl.locks.push_back(std::move(lock));
}

void Kernel::lockDelete(void* record, const char* site) {
    auto& impl = *impl_;
    Impl::Lock* l = impl.lockOf(record, site, "LockDelete");
    if (!l) return;
    if (l->owner) {
        impl.misuse("LockDelete of a lock held by \"" + l->owner->name + "\"", site);
        return;
    }
    l->live = false;
    static_cast<std::uint32_t*>(record)[0] = kLockDeleted;
}

void Kernel::lockEnter(void* record, const char* site) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    impl.charge(impl.timing.callCost);
    Impl::Lock* l = impl.lockOf(record, site, "LockEnter");
    if (!l) return;
    if (!me) {
        impl.misuse("LockEnter from outside the device", site);
        return;
    }
    if (l->owner == me) {
        ++l->count;
        return;
    }
    impl.noteOrder(me, l);
    if (!l->owner) {
        impl.acquire(me, l);
        return;
    }
    l->waiters.push_back(me);
    impl.block(me, Impl::WaitKind::Lock, l, site);
    // Ownership was handed to this thread by the leaving owner.
}

bool Kernel::lockTryEnter(void* record, const char* site) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    impl.charge(impl.timing.callCost);
    Impl::Lock* l = impl.lockOf(record, site, "LockTryEnter");
    if (!l || !me) return false;
    if (l->owner == me) {
        ++l->count;
        return true;
    }
    // A try never waits, so it cannot close a deadlock: no order is learnt from it.
    if (l->owner) return false;
    impl.acquire(me, l);
    return true;
}

void Kernel::lockLeave(void* record, const char* site) {
    auto& impl = *impl_;
    Impl::Thread* me = impl.self();
    impl.charge(impl.timing.callCost);
    Impl::Lock* l = impl.lockOf(record, site, "LockLeave");
    if (!l) return;
    if (l->owner != me || !me) {
        impl.misuse(l->owner ? "LockLeave of a lock held by \"" + l->owner->name + "\""
                             : std::string("LockLeave of a lock not held"),
                    site);
        return;
    }
    if (--l->count > 0) return;
    l->owner = nullptr;
    std::erase(me->held, l);
    if (!l->waiters.empty()) {
        Impl::Thread* next = l->waiters.front();
        l->waiters.erase(l->waiters.begin());
        impl.acquire(next, l);
        impl.makeReady(next);
    }
    impl.preemptionPoint();
}

std::vector<std::string> Kernel::lockOrderCycles() const {
    return impl_->lockOrder.cycles();
}

std::vector<std::string> Kernel::lockClasses() const {
    return impl_->lockOrder.classes();
}

std::vector<std::pair<std::string, std::string>> Kernel::lockOrder() const {
    return impl_->lockOrder.order();
}

// ---- per-thread state
// ----------------------------------------------------------------------------

void Kernel::setLastError(std::uint32_t code) {
    if (Impl::Thread* t = impl_->self()) {
        t->lastError = code;
    } else {
        impl_->outsideLastError = code;
    }
}

std::uint32_t Kernel::lastError() const {
    if (Impl::Thread* t = impl_->self()) return t->lastError;
    return impl_->outsideLastError;
}

std::uint32_t Kernel::lastErrorOf(ThreadId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->threads.size()) return 0;
    return impl_->threads[id]->lastError;
}

// ---- misuse, determinism, input
// ---------------------------------------------------------------------

void Kernel::reportMisuse(const std::string& what, const char* site) {
    impl_->misuse(what, site);
}
const std::vector<std::string>& Kernel::misuses() const {
    return impl_->misuses;
}
void Kernel::clearMisuses() {
    impl_->misuses.clear();
}

std::uint64_t Kernel::traceHash() const {
    return impl_->hash;
}
void Kernel::traceMix(std::uint64_t value) {
    impl_->trace(0xD0D0, value);
}
std::uint64_t Kernel::random(std::uint64_t bound) {
    return impl_->random(bound);
}

void Kernel::post(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(impl_->inboxMutex);
    impl_->inbox.push_back(std::move(action));
    impl_->quiet.inboxPending.store(true, std::memory_order_release);
    impl_->inboxCv.notify_all();
}

void Kernel::setRealTimePacing(bool on) {
    impl_->pacing = on;
    impl_->unquiet();
    impl_->paceWall0 = std::chrono::steady_clock::now();
    impl_->paceVirt0 = impl_->events.now();
}

Nanos Kernel::realTimeLag() const {
    if (!impl_->pacing) return 0;
    Nanos wall = impl_->wallVirtualNow();
    Nanos now = impl_->events.now();
    return wall > now ? wall - now : 0;
}

void Kernel::setExpectOutsideInput(bool on) {
    impl_->expectOutside = on;
}

void Kernel::shutdown() {
    // A thread that has not finished is never switched to again; its stack stays as it is.
    if (impl_->self()) return;
    impl_->shutDown = true;
}

}  // namespace zan::sim
