/*
 * Maps the driver's lock records to kernel locks and passes ownership between simulated threads.
 * Entering, trying and leaving each note the running thread and charge for the call before looking
 * the lock up, so they act on its state after any switch the charge caused. A held lock is
 * recorded twice, as its owner and in that thread's held list, and the two must change together.
 * Misuse is reported and the call then returns without changing the lock.
 */
#include "sim/kernel/locks.h"

#include "sim/kernel/scheduler.h"

namespace zan::sim {

namespace {
constexpr std::uint32_t kLockLive = 0x4B434F4Cu;     // "LOCK"
constexpr std::uint32_t kLockDeleted = 0x44454144u;  // "DEAD"
}  // namespace

SimLock* LockTable::find(void* record, const char* site, const char* op) {
    if (!record) {
        scheduler_.reportMisuse(std::string(op) + " on a null lock", site);
        return nullptr;
    }
    auto* words = static_cast<std::uint32_t*>(record);
    if (words[0] == kLockDeleted) {
        scheduler_.reportMisuse(std::string(op) + " on a deleted lock", site);
        return nullptr;
    }
    // Numbers start at 1, so a zero second word is never valid and lock 1 sits at index 0. The
    // range test keeps a stray number from indexing past the list.
    if (words[0] != kLockLive || words[1] == 0 || words[1] > locks_.size()) {
        scheduler_.reportMisuse(std::string(op) + " on a lock never initialised", site);
        return nullptr;
    }
    return locks_[words[1] - 1].get();
}

// Runs at every lock taken, mostly with nothing held or every pair known: inline.
inline void LockTable::noteOrder(SimThread& me, SimLock& taking) {
    for (SimLock* held : me.held) {
        // Classes are compared, not locks, so nesting two locks made at the same site records no
        // order.
        if (held->clsId == taking.clsId) continue;
        if (!order_.learn(held->clsId, taking.clsId)) continue;
        std::string cycle = order_.addEdge(held->cls, taking.cls);
        if (!cycle.empty()) scheduler_.reportMisuse(cycle, nullptr);
    }
}

void LockTable::acquire(SimThread& me, SimLock& l) {
    l.owner = &me;
    l.count = 1;
    me.held.push_back(&l);
}

void LockTable::init(void* record, const char* site) {
    if (!record) {
        scheduler_.reportMisuse("LockInit on a null lock", site);
        return;
    }
    auto* words = static_cast<std::uint32_t*>(record);
    // A live record that nobody holds may be initialised again: it gets a new number, and the old
    // entry stays in the list so that other records' numbers still match their positions.
    if (words[0] == kLockLive && words[1] != 0 && words[1] <= locks_.size()) {
        SimLock* old = locks_[words[1] - 1].get();
        if (old->owner) {
            scheduler_.reportMisuse(
                "LockInit on a lock that is held by \"" + old->owner->name + "\"", site);
            return;
        }
    }
    auto lock = std::make_unique<SimLock>();
    lock->id = static_cast<std::uint32_t>(locks_.size() + 1);
    lock->cls = site ? site : "?";
    lock->clsId = order_.classId(lock->cls);
    words[0] = kLockLive;
    words[1] = lock->id;
    locks_.push_back(std::move(lock));
}

void LockTable::remove(void* record, const char* site) {
    SimLock* l = find(record, site, "LockDelete");
    if (!l) return;
    // No owner also means no waiters, because leaving hands a contended lock straight to the next
    // thread.
    if (l->owner) {
        scheduler_.reportMisuse("LockDelete of a lock held by \"" + l->owner->name + "\"", site);
        return;
    }
    l->live = false;
    static_cast<std::uint32_t*>(record)[0] = kLockDeleted;
}

void LockTable::enter(void* record, const char* site) {
    SimThread* me = scheduler_.running();
    scheduler_.charge(scheduler_.timing().callCost);
    SimLock* l = find(record, site, "LockEnter");
    if (!l) return;
    if (!me) {
        scheduler_.reportMisuse("LockEnter from outside the device", site);
        return;
    }
    // Re-entry is settled before the order check and only raises the count: a lock entered twice
    // needs two leaves before it is released.
    if (l->owner == me) {
        ++l->count;
        return;
    }
    // The order is noted before the thread can block, so the pair is learnt even if this wait
    // never ends.
    noteOrder(*me, *l);
    if (!l->owner) {
        acquire(*me, *l);
        return;
    }
    l->waiters.push_back(me);
    scheduler_.block(*me, WaitKind::Lock, l, site);
    // Ownership was handed to this thread by the leaving owner.
}

bool LockTable::tryEnter(void* record, const char* site) {
    SimThread* me = scheduler_.running();
    scheduler_.charge(scheduler_.timing().callCost);
    SimLock* l = find(record, site, "LockTryEnter");
    if (!l || !me) return false;
    if (l->owner == me) {
        ++l->count;
        return true;
    }
    // A try never waits, so it cannot close a deadlock: no order is learnt from it.
    if (l->owner) return false;
    acquire(*me, *l);
    return true;
}

void LockTable::leave(void* record, const char* site) {
    SimThread* me = scheduler_.running();
    scheduler_.charge(scheduler_.timing().callCost);
    SimLock* l = find(record, site, "LockLeave");
    if (!l) return;
    // Outside the device the running thread is null and would equal the owner of a free lock,
    // hence the second test.
    if (l->owner != me || !me) {
        scheduler_.reportMisuse(l->owner ? "LockLeave of a lock held by \"" + l->owner->name + "\""
                                         : std::string("LockLeave of a lock not held"),
                                site);
        return;
    }
    if (--l->count > 0) return;
    l->owner = nullptr;
    std::erase(me->held, l);
    if (!l->waiters.empty()) {
        SimThread* next = l->waiters.front();
        l->waiters.erase(l->waiters.begin());
        // Ownership moves while the waiter is still blocked, so the lock never looks free and no
        // third thread can slip in ahead of the queue.
        acquire(*next, *l);
        scheduler_.makeReady(*next);
    }
    // Comes last, once owner, held lists and queue agree, because other threads may run from here.
    scheduler_.preemptionPoint();
}

void LockTable::threadEnding(SimThread& t) {
    for (SimLock* l : t.held) {
        scheduler_.reportMisuse("thread \"" + t.name + "\" ended holding lock " + l->cls, nullptr);
    }
}

}  // namespace zan::sim
