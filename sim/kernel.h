// The simulated CE kernel: one CPU, threads that take turns, virtual time.
//
// Every simulated thread is a fiber (a stack of its own) on the host thread that runs the device.
// Threads switch only at scheduling points (the platform calls), so a run is reproducible: the
// same seed gives the same interleaving, event for event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

struct Timing {
    Nanos busCycle = 1 * kMicrosecond;      // one port read or write
    Nanos callCost = 250;                   // any other platform call
    Nanos isrLatency = 2 * kMicrosecond;    // line asserted -> installable ISR runs
    Nanos threadSwitch = 5 * kMicrosecond;  // ISR signals SysIntr -> the event is set
    Nanos quantum = 100 * kMillisecond;     // round-robin among equal priorities
    std::uint32_t tickStartMs = 0;          // TickCountMs at virtual time 0
};

using ThreadId = int;
constexpr int kDefaultPriority = 251;

enum class RunEnd { LimitReached, Idle, Finished, Deadlock, Stopped };
const char* toString(RunEnd end);

// What a simulated thread is doing at the application interface (a serial call on a port, a
// wait on some objects), for the reports that name every thread and what it waits on. Asked
// only when a report is made.
class Activity {
  public:
    virtual std::string describe() const = 0;

  protected:
    ~Activity() = default;
};

struct RunResult {
    RunEnd end;
    Nanos at;            // virtual time when the run ended
    std::string report;  // deadlock report, or empty
};

class Kernel {
  public:
    explicit Kernel(Timing timing = {}, std::uint64_t seed = 0);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const Timing& timing() const { return *timing_; }
    void setTiming(const Timing& timing);
    EventQueue& events();
    Nanos now() const;
    std::uint32_t tickCountMs() const;
    std::uint64_t seed() const;

    // --- Threads -------------------------------------------------------------------------
    // Creates a runnable thread. Callable from outside the device or from a simulated thread.
    ThreadId spawn(std::string name, std::function<void()> body, int priority = kDefaultPriority,
                   std::string process = "device.exe");
    bool finished(ThreadId id) const;
    // The simulated thread running the caller, or -1 outside the device.
    ThreadId current() const;
    std::string threadName(ThreadId id) const;
    std::string processOf(ThreadId id) const;
    int priorityOf(ThreadId id) const;
    void setPriority(ThreadId id, int priority);
    std::vector<ThreadId> threads() const;

    // --- Run control (outside the device only) --------------------------------------------
    // Every run has a virtual-time limit; a driver that spins for ever ends the run there.
    RunResult runUntil(Nanos time);
    RunResult runFor(Nanos duration);
    // Until no thread is runnable and no device event is pending (threads may still wait on
    // events that only outside input can set), or the limit.
    RunResult runUntilIdle(Nanos limit);
    RunResult runUntilFinished(ThreadId id, Nanos limit);
    // Until the predicate, checked at every scheduling point and device event, holds.
    RunResult runUntil(const std::function<bool()>& done, Nanos limit);
    // Asks a run in progress to stop at the next scheduling point (thread safe).
    void requestStop();

    // --- Scheduling points (simulated threads only) ----------------------------------------
    // The cost of a platform call; may switch threads. Most calls only move the clock: the
    // kernel keeps what lets them do that cheaply to itself (sim/kernel/quiet_calls.h).
    void charge(Nanos cost);
    void yield();  // SleepMs(0): gives way to an equal or more urgent thread
    void sleep(Nanos duration);

    // --- Events (simulated threads and device-event callbacks) ------------------------------
    void* createEvent(const char* site);
    bool isEvent(void* handle) const;
    bool setEvent(void* handle, const char* site);
    bool pulseEvent(void* handle, const char* site);
    bool resetEvent(void* handle, const char* site);
    // Gives 0 when signalled, 258 on time-out.
    std::uint32_t waitEvent(void* handle, std::uint32_t ms, const char* site);
    bool closeEvent(void* handle);
    void* createThreadHandle(ThreadId id);
    bool closeHandle(void* handle);  // events, mutexes and thread handles

    // --- Objects of the application interface (simulated threads) ---------------------------
    // An event as an application creates it: manual-reset events stay signalled until reset,
    // and a set or pulse releases every waiter.
    void* createEvent(const char* site, bool manualReset, bool initiallySignalled);
    // A re-entrant mutex, owned at once by the calling thread when asked.
    void* createMutex(const char* site, bool initiallyOwned);
    enum class MutexRelease { Released, NotAMutex, NotOwner };
    MutexRelease releaseMutex(void* handle);
    static constexpr std::uint32_t kWaitTimeout = 258;
    static constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
    // Waits until any of the objects (events, mutexes, thread handles) is signalled, the first
    // in the caller's order when several are: its index. kWaitTimeout after ms (0 polls,
    // 0xFFFFFFFF never times out), kWaitFailed when a handle is none of those objects. A wait
    // satisfied by an auto-reset event clears it; by a mutex, takes it. Simulated threads only
    // (from outside the device: a misuse, and kWaitFailed).
    std::uint32_t waitAny(void* const* handles, std::uint32_t count, std::uint32_t ms,
                          const char* site);
    // The running thread's activity for reports (null: none); gives the one before.
    const Activity* setActivity(const Activity* activity);
    // One line: the thread, its process and priority, what it does and waits on.
    std::string describeThread(ThreadId id) const;

    // --- Locks ------------------------------------------------------------------------------
    void lockInit(void* record, const char* site);
    void lockDelete(void* record, const char* site);
    void lockEnter(void* record, const char* site);
    bool lockTryEnter(void* record, const char* site);  // false when another thread holds it
    void lockLeave(void* record, const char* site);
    // Lock ordering: every "held A while taking B", by lock class (the site of LockInit).
    std::vector<std::string> lockOrderCycles() const;
    // Every lock class seen, and every (held, taken) pair of classes, in name order.
    std::vector<std::string> lockClasses() const;
    std::vector<std::pair<std::string, std::string>> lockOrder() const;

    // --- Per-thread state ------------------------------------------------------------------
    void setLastError(std::uint32_t code);
    std::uint32_t lastError() const;
    std::uint32_t lastErrorOf(ThreadId id) const;

    // --- Misuse ------------------------------------------------------------------------------
    // Reported loudly (stderr) with thread, virtual time and site, and kept for tests.
    void reportMisuse(const std::string& what, const char* site);
    const std::vector<std::string>& misuses() const;
    void clearMisuses();

    // --- Determinism ------------------------------------------------------------------------
    std::uint64_t traceHash() const;
    void traceMix(std::uint64_t value);  // device models may add their own steps
    // Uniform random number in [0, bound) from the seeded generator (0 when seed is 0).
    std::uint64_t random(std::uint64_t bound);

    // --- Outside input and pacing ------------------------------------------------------------
    // Runs action at the current virtual time from the next scheduling point; thread safe.
    void post(std::function<void()> action);
    // Real-time pacing: the clock never runs ahead of the wall clock.
    void setRealTimePacing(bool on);
    // Under pacing, how far the virtual clock is behind the wall clock (0 without pacing, and
    // when it is not behind); from inside the device.
    Nanos realTimeLag() const;
    // When set, an idle device waits for outside input instead of ending the run.
    void setExpectOutsideInput(bool on);

    // Ends every simulated thread that is still alive (at device shut-down).
    void shutdown();

  private:
    struct Impl;  // the kernel's parts, sim/kernel/
    std::unique_ptr<Impl> impl_;
    const Timing* timing_;  // the kernel's own, read on every platform call
};

}  // namespace zan::sim
