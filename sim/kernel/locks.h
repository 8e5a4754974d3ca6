// The driver's locks (LockInit, LockEnter, LockLeave...): re-entrant, handed to the first waiter
// on leave, and checked harder than the target checks them (a lock never initialised, left
// while not held, deleted while held, held at a thread's end), with the order of every pair of
// lock classes taken one inside the other.
//
// The driver's lock record is its own memory: its first word says whether the kernel knows it
// ("LOCK", or "DEAD" once deleted), its second which lock it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/lock_order.h"
#include "sim/kernel/thread.h"

namespace zan::sim {

struct SimLock {
    std::uint32_t id = 0;
    std::string cls;          // site of LockInit
    std::uint32_t clsId = 0;  // the class as a number, for the order check's fast path
    SimThread* owner = nullptr;
    int count = 0;
    std::vector<SimThread*> waiters;  // in arrival order; a few at most
    bool live = true;
};

class LockTable {
  public:
    explicit LockTable(Scheduler& scheduler) : scheduler_(scheduler) {}

    void init(void* record, const char* site);
    void remove(void* record, const char* site);
    void enter(void* record, const char* site);
    bool tryEnter(void* record, const char* site);  // false when another thread holds it
    void leave(void* record, const char* site);

    const LockOrderGraph& order() const { return order_; }
    // A thread that ends holding locks is a misuse.
    void threadEnding(SimThread& thread);

  private:
    SimLock* find(void* record, const char* site, const char* op);
    void noteOrder(SimThread& me, SimLock& taking);
    static void acquire(SimThread& me, SimLock& lock);

    Scheduler& scheduler_;
    std::vector<std::unique_ptr<SimLock>> locks_;
    LockOrderGraph order_;  // by lock class: what was taken while what was held
};

}  // namespace zan::sim
