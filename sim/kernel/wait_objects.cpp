#include "sim/kernel/wait_objects.h"

#include <algorithm>

#include "sim/kernel/scheduler.h"

namespace zan::sim {

namespace {

bool earlier(const SimThread* a, const SimThread* b) {
    return a->priority < b->priority;
}

// Most urgent waiter first, in arrival order among equals.
SimThread* mostUrgent(const std::vector<SimThread*>& waiters) {
    return *std::min_element(waiters.begin(), waiters.end(), earlier);
}

bool satisfies(const Waitable& o, const SimThread* t) {
    if (o.type == Waitable::Type::Mutex) return !o.owner || o.owner == t;
    return o.signalled;
}

// What a satisfied wait takes: an auto-reset event's signal, a mutex's ownership.
void consume(Waitable& o, SimThread* t) {
    if (o.type == Waitable::Type::Mutex) {
        if (o.count++ == 0) {
            o.owner = t;
            t->ownedMutexes.push_back(&o);
        }
    } else if (o.type == Waitable::Type::Event && !o.manualReset) {
        o.signalled = false;
    }
}

}  // namespace

// ---- waking -------------------------------------------------------------------------------------

// The driver's set of an event with waiters: most often one thread waiting on it alone.
void WaitObjects::wakeFromEvent(Waitable& ev) {
    auto it = std::min_element(ev.waiters.begin(), ev.waiters.end(), earlier);
    SimThread* t = *it;
    if (!t->waitSet.empty()) {
        wakeWaiter(t, ev);
        return;
    }
    ev.waiters.erase(it);
    endWait(t, 0);
}

// Ends t's wait, satisfied by ev: t leaves the waiters of everything it waited on.
void WaitObjects::wakeWaiter(SimThread* t, Waitable& ev) {
    std::uint32_t index = 0;
    if (t->waitSet.empty()) {
        std::erase(ev.waiters, t);
    } else {
        index = static_cast<std::uint32_t>(std::find(t->waitSet.begin(), t->waitSet.end(), &ev) -
                                           t->waitSet.begin());
        for (Waitable* o : t->waitSet) std::erase(o->waiters, t);
        t->waitSet.clear();
    }
    endWait(t, index);
}

void WaitObjects::endWait(SimThread* t, std::uint32_t result) {
    if (t->timeout) {
        scheduler_.events().cancel(t->timeout);
        t->timeout = 0;
    }
    t->wakeResult = result;
    scheduler_.makeReady(*t);
}

// Releases the waiters the object's state now satisfies, most urgent first.
void WaitObjects::serveWaiters(Waitable& o) {
    while (!o.waiters.empty()) {
        SimThread* t = mostUrgent(o.waiters);
        if (!satisfies(o, t)) return;
        consume(o, t);
        wakeWaiter(t, o);
    }
}

void WaitObjects::releaseWholly(Waitable& mutex) {
    std::erase(mutex.owner->ownedMutexes, &mutex);
    mutex.owner = nullptr;
    mutex.count = 0;
    serveWaiters(mutex);
}

// ---- events -------------------------------------------------------------------------------------

void* WaitObjects::createEvent(const char* site, bool manualReset, bool initiallySignalled) {
    Handle h{Handle::Kind::Event, std::make_shared<Waitable>(), -1};
    h.object->site = site ? site : "";
    h.object->manualReset = manualReset;
    h.object->signalled = initiallySignalled;
    return handles_.add(std::move(h));
}

void WaitObjects::noSuchEvent(const char* site, const char* op) {
    scheduler_.reportMisuse(std::string(op) + " of an invalid event handle", site);
}

inline Waitable* WaitObjects::event(void* handle, const char* site, const char* op) {
    Waitable* ev = handles_.find(handle, Handle::Kind::Event);
    if (!ev) noSuchEvent(site, op);
    return ev;
}

// A set leaves an event nobody waited on signalled for the next wait; a pulse leaves nothing
// signalled. Either releases one waiter of an auto-reset event, every waiter of a manual one.
// The driver sets an event for nearly every byte: inline in both.
inline bool WaitObjects::signal(void* handle, const char* site, bool pulse) {
    Waitable* ev = event(handle, site, pulse ? "pulse" : "set");
    if (!ev) return false;
    if (ev->manualReset) {
        ev->signalled = true;
        serveWaiters(*ev);
    } else if (!ev->waiters.empty()) {
        wakeFromEvent(*ev);
    } else {
        ev->signalled = true;
    }
    if (pulse) ev->signalled = false;
    if (scheduler_.running()) scheduler_.preemptionPoint();
    return true;
}

bool WaitObjects::set(void* handle, const char* site) {
    return signal(handle, site, false);
}

bool WaitObjects::pulse(void* handle, const char* site) {
    return signal(handle, site, true);
}

bool WaitObjects::reset(void* handle, const char* site) {
    Waitable* ev = event(handle, site, "reset");
    if (!ev) return false;
    ev->signalled = false;
    return true;
}

std::uint32_t WaitObjects::wait(void* handle, std::uint32_t ms, const char* site) {
    SimThread* me = scheduler_.running();
    scheduler_.charge(scheduler_.timing().callCost);
    Handle* h = handles_.find(handle);
    if (!h || h->kind != Handle::Kind::Event) {
        scheduler_.reportMisuse("wait on an invalid event handle", site);
        return Kernel::kWaitFailed;
    }
    std::shared_ptr<Waitable> ev = h->object;  // stays valid if closed meanwhile
    if (ev->signalled) {
        ev->signalled = false;
        return 0;
    }
    if (ms == 0) return Kernel::kWaitTimeout;
    if (!me) {
        scheduler_.reportMisuse("blocking wait from outside the device", site);
        return Kernel::kWaitTimeout;
    }
    ev->waiters.push_back(me);
    me->timeout = 0;
    if (ms != 0xFFFFFFFFu) {
        Waitable* raw = ev.get();
        EventQueue& events = scheduler_.events();
        me->timeout = events.at(events.now() + Nanos(ms) * kMillisecond, [this, me, raw] {
            me->timeout = 0;
            std::erase(raw->waiters, me);
            me->wakeResult = Kernel::kWaitTimeout;
            scheduler_.makeReady(*me);
        });
    }
    scheduler_.block(*me, WaitKind::Event, ev.get(), site);
    return me->wakeResult;
}

// ---- mutexes, thread handles, waits on several objects ------------------------------------------

void* WaitObjects::createMutex(const char* site, bool initiallyOwned) {
    Handle h{Handle::Kind::Mutex, std::make_shared<Waitable>(), -1};
    h.object->type = Waitable::Type::Mutex;
    h.object->site = site ? site : "";
    if (initiallyOwned && scheduler_.running()) consume(*h.object, scheduler_.running());
    return handles_.add(std::move(h));
}

Kernel::MutexRelease WaitObjects::releaseMutex(void* handle) {
    Waitable* m = handles_.find(handle, Handle::Kind::Mutex);
    if (!m) return Kernel::MutexRelease::NotAMutex;
    if (!scheduler_.running() || m->owner != scheduler_.running()) {
        return Kernel::MutexRelease::NotOwner;
    }
    if (--m->count == 0) {
        releaseWholly(*m);
        scheduler_.preemptionPoint();
    }
    return Kernel::MutexRelease::Released;
}

void* WaitObjects::createThreadHandle(ThreadId id) {
    return handles_.add({Handle::Kind::Thread, nullptr, id});
}

// The object a handle names for a wait, or null.
std::shared_ptr<Waitable> WaitObjects::waitableOf(void* handle) {
    Handle* h = handles_.find(handle);
    if (!h) return nullptr;
    if (h->kind == Handle::Kind::Thread) {
        SimThread* t = scheduler_.thread(h->thread);
        return t ? t->exitSignal : nullptr;
    }
    return h->object;
}

std::uint32_t WaitObjects::waitAny(void* const* handles, std::uint32_t count, std::uint32_t ms,
                                   const char* site) {
    SimThread* me = scheduler_.running();
    if (!me) {
        // Nobody to own a mutex or to block.
        scheduler_.reportMisuse("wait on objects from outside the device", site);
        return Kernel::kWaitFailed;
    }
    scheduler_.charge(scheduler_.timing().callCost);
    // Held for the whole wait: another thread may close a handle meanwhile.
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        objects.push_back(waitableOf(handles[i]));
        if (!objects.back()) return Kernel::kWaitFailed;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (satisfies(*objects[i], me)) {
            consume(*objects[i], me);
            return i;
        }
    }
    if (ms == 0) return Kernel::kWaitTimeout;
    me->waitSet.clear();
    for (auto& o : objects) {
        me->waitSet.push_back(o.get());
        if (std::find(o->waiters.begin(), o->waiters.end(), me) == o->waiters.end()) {
            o->waiters.push_back(me);
        }
    }
    me->timeout = 0;
    if (ms != 0xFFFFFFFFu) {
        EventQueue& events = scheduler_.events();
        me->timeout = events.at(events.now() + Nanos(ms) * kMillisecond, [this, me] {
            me->timeout = 0;
            for (Waitable* o : me->waitSet) std::erase(o->waiters, me);
            me->waitSet.clear();
            me->wakeResult = Kernel::kWaitTimeout;
            scheduler_.makeReady(*me);
        });
    }
    scheduler_.block(*me, WaitKind::Objects, nullptr, site);
    return me->wakeResult;
}

// ---- threads' ends ------------------------------------------------------------------------------

void WaitObjects::threadStarted(SimThread& t) {
    t.exitSignal = std::make_shared<Waitable>();
    t.exitSignal->type = Waitable::Type::ThreadExit;
}

void WaitObjects::threadEnding(SimThread& t) {
    // The platform hands an abandoned mutex to its next waiter; the host says so.
    while (!t.ownedMutexes.empty()) {
        Waitable* m = t.ownedMutexes.front();
        scheduler_.reportMisuse("thread \"" + t.name + "\" ended owning a mutex", m->site.c_str());
        releaseWholly(*m);
    }
    t.exitSignal->signalled = true;
    serveWaiters(*t.exitSignal);
}

}  // namespace zan::sim
