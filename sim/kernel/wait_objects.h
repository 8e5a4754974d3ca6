// What threads wait on: events (the driver's auto-reset ones, and the manual-reset ones
// applications create), re-entrant mutexes, and threads' ends; waits on one event or on several
// objects at once, with their time limits. Objects are named by handles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel.h"
#include "sim/kernel/handles.h"
#include "sim/kernel/thread.h"

namespace zan::sim {

// An event (auto-reset unless manualReset), a mutex, or a thread's end.
struct Waitable {
    enum class Type { Event, Mutex, ThreadExit } type = Type::Event;
    bool signalled = false;
    bool manualReset = false;
    std::string site;
    std::vector<SimThread*> waiters;  // in arrival order; a few at most
    SimThread* owner = nullptr;       // a mutex's
    std::uint32_t count = 0;          // a mutex's recursion count
};

class WaitObjects {
  public:
    WaitObjects(Scheduler& scheduler, HandleTable& handles)
        : scheduler_(scheduler), handles_(handles) {}

    void* createEvent(const char* site, bool manualReset, bool initiallySignalled);
    bool isEvent(void* handle) { return handles_.find(handle, Handle::Kind::Event) != nullptr; }
    bool set(void* handle, const char* site);
    bool pulse(void* handle, const char* site);
    bool reset(void* handle, const char* site);
    // 0 when signalled, Kernel::kWaitTimeout on time-out, Kernel::kWaitFailed for a handle that
    // is no event.
    std::uint32_t wait(void* handle, std::uint32_t ms, const char* site);

    void* createMutex(const char* site, bool initiallyOwned);
    Kernel::MutexRelease releaseMutex(void* handle);
    void* createThreadHandle(ThreadId id);
    std::uint32_t waitAny(void* const* handles, std::uint32_t count, std::uint32_t ms,
                          const char* site);

    // A new thread gets the signal of its end; at the end, the mutexes it still owns pass on
    // and the signal is set.
    void threadStarted(SimThread& thread);
    void threadEnding(SimThread& thread);

  private:
    // The event a handle names; a misuse ("OP of an invalid event handle") when none.
    Waitable* event(void* handle, const char* site, const char* op);
    [[gnu::cold]] void noSuchEvent(const char* site, const char* op);
    bool signal(void* handle, const char* site, bool pulse);
    void wakeFromEvent(Waitable& event);
    [[gnu::noinline]] void wakeWaiter(SimThread* thread, Waitable& object);
    void endWait(SimThread* thread, std::uint32_t result);
    void serveWaiters(Waitable& object);
    void releaseWholly(Waitable& mutex);
    std::shared_ptr<Waitable> waitableOf(void* handle);

    Scheduler& scheduler_;
    HandleTable& handles_;
};

}  // namespace zan::sim
