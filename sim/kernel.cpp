// The kernel's interface over its parts (sim/kernel/): the scheduler, the objects threads wait
// on and their handles, the locks, the misuse log. Each call here only finds the part it
// belongs to.
#include "sim/kernel.h"

#include "sim/kernel/handles.h"
#include "sim/kernel/locks.h"
#include "sim/kernel/misuse_log.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/thread_report.h"
#include "sim/kernel/wait_objects.h"

namespace zan::sim {

// The switch has no default, so a compiler can warn when a new RunEnd has no text; a value outside
// the enumerators falls through to "?".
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

// Holds the parts and links them. It is also the ThreadLife given to the scheduler, through which
// a thread's start reaches the wait objects and its end reaches first the locks, then the wait
// objects. Members are constructed in the order they are declared, so the misuse log must stay
// ahead of the scheduler, and the scheduler and the handle table ahead of the parts that take
// them. The scheduler receives *this before waits and locks exist, so its constructor must not
// call started or ending.
struct Kernel::Impl final : ThreadLife {
    Impl(Timing timing, std::uint64_t seed)
        : scheduler(timing, seed, misuses, *this), waits(scheduler, handles), locks(scheduler) {}

    void started(SimThread& thread) override { waits.threadStarted(thread); }
    void ending(SimThread& thread) override {
        locks.threadEnding(thread);
        waits.threadEnding(thread);
    }

    MisuseLog misuses;
    Scheduler scheduler;
    HandleTable handles;
    WaitObjects waits;
    LockTable locks;
    // The last error for code that runs while no simulated thread is running, kept apart so that
    // it does not overwrite a thread's own value.
    std::uint32_t outsideLastError = 0;
};

// ---- construction ---------------------------------------------------------------------------

Kernel::Kernel(Timing timing, std::uint64_t seed)
    : impl_(std::make_unique<Impl>(timing, seed)), timing_(&impl_->scheduler.timing()) {}

// The test is whether the scheduler lists any thread, whatever its state. release() gives up
// ownership without destroying, so the Impl and its parts stay in memory.
Kernel::~Kernel() {
    // A kernel whose threads still exist is never destroyed (the device leaks it on purpose);
    // one that never ran a thread can go.
    if (!impl_->scheduler.threads().empty()) (void)impl_.release();
}

// timing_ holds the address of the scheduler's Timing taken at construction, and tickCountMs reads
// through it, so the scheduler has to change that object in place.
void Kernel::setTiming(const Timing& timing) {
    impl_->scheduler.setTiming(timing);
}
EventQueue& Kernel::events() {
    return impl_->scheduler.events();
}
Nanos Kernel::now() const {
    return impl_->scheduler.now();
}
std::uint64_t Kernel::seed() const {
    return impl_->scheduler.seed();
}

// The sum is cut to 32 bits and so wraps: with tickStartMs at 4294967290, 10 ms of simulated time
// gives 4. Callers should compare ticks by unsigned difference, not by size.
std::uint32_t Kernel::tickCountMs() const {
    return static_cast<std::uint32_t>(timing_->tickStartMs + now() / kMillisecond);
}

// ---- threads ---------------------------------------------------------------------------------

ThreadId Kernel::spawn(std::string name, std::function<void()> body, int priority,
                       std::string process) {
    return impl_->scheduler.spawn(std::move(name), std::move(body), priority, std::move(process));
}

// An unknown id gives false, the same answer as a thread that has not finished yet.
bool Kernel::finished(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    return t && t->state == ThreadState::Finished;
}

// Gives -1 when no simulated thread is running.
ThreadId Kernel::current() const {
    SimThread* t = impl_->scheduler.running();
    return t ? t->id : -1;
}

std::string Kernel::threadName(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    return t ? t->name : "outside";
}

std::string Kernel::processOf(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    return t ? t->process : "outside";
}

int Kernel::priorityOf(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    return t ? t->priority : -1;
}

// An unknown id is ignored without a report.
void Kernel::setPriority(ThreadId id, int priority) {
    if (SimThread* t = impl_->scheduler.thread(id)) impl_->scheduler.setPriority(*t, priority);
}

// The ids are a copy in the scheduler's own order, so the caller may spawn threads while walking
// them.
std::vector<ThreadId> Kernel::threads() const {
    std::vector<ThreadId> ids;
    for (const auto& t : impl_->scheduler.threads()) ids.push_back(t->id);
    return ids;
}

// Returns the activity that was set before, so that a nested caller can put it back when it is
// done. Only the pointer is stored, so the Activity must stay alive until it is replaced. Null
// means either that no activity was set or that no simulated thread is running, in which case
// nothing is stored.
const Activity* Kernel::setActivity(const Activity* activity) {
    SimThread* me = impl_->scheduler.running();
    if (!me) return nullptr;
    const Activity* before = me->activity;
    me->activity = activity;
    return before;
}

std::string Kernel::describeThread(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    // The qualified name is needed: inside this member, plain describeThread would find the member
    // itself and not the free function.
    return t ? zan::sim::describeThread(*t) : std::string();
}

// ---- run control -----------------------------------------------------------------------------

RunResult Kernel::runUntil(Nanos time) {
    // The run functions share this one scheduler call. It takes an absolute end time, then a
    // condition, a thread id and an idle flag; each variant sets at most one of those three, and
    // null, -1 and false leave them out.
    return impl_->scheduler.run(time, nullptr, -1, false);
}
RunResult Kernel::runFor(Nanos duration) {
    // Turns a duration into an end time: at 5 ms, a duration of 3 ms runs until 8 ms.
    return runUntil(now() + duration);
}
RunResult Kernel::runUntilIdle(Nanos limit) {
    return impl_->scheduler.run(now() + limit, nullptr, -1, true);
}
RunResult Kernel::runUntilFinished(ThreadId id, Nanos limit) {
    // Answers at once without running anything, so simulated time does not move.
    if (!impl_->scheduler.thread(id)) return {RunEnd::Stopped, now(), "no such thread"};
    return impl_->scheduler.run(now() + limit, nullptr, id, false);
}
// Here limit is a duration from now, while the other runUntil takes an absolute time. The
// scheduler gets the address of the caller's function, which stays valid because run returns
// before this call does.
RunResult Kernel::runUntil(const std::function<bool()>& done, Nanos limit) {
    return impl_->scheduler.run(now() + limit, &done, -1, false);
}

void Kernel::requestStop() {
    impl_->scheduler.input().requestStop();
}

void Kernel::shutdown() {
    impl_->scheduler.shutdown();
}

// ---- scheduling points -------------------------------------------------------------------------

void Kernel::charge(Nanos cost) {
    impl_->scheduler.charge(cost);
}
void Kernel::yield() {
    impl_->scheduler.yield();
}
void Kernel::sleep(Nanos duration) {
    impl_->scheduler.sleep(duration);
}

// ---- events, mutexes, handles ------------------------------------------------------------------

void* Kernel::createEvent(const char* site) {
    // With no flags given the event is auto-reset and starts unsignalled.
    return impl_->waits.createEvent(site, false, false);
}
void* Kernel::createEvent(const char* site, bool manualReset, bool initiallySignalled) {
    return impl_->waits.createEvent(site, manualReset, initiallySignalled);
}
bool Kernel::isEvent(void* handle) const {
    return impl_->waits.isEvent(handle);
}
bool Kernel::setEvent(void* handle, const char* site) {
    return impl_->waits.set(handle, site);
}
bool Kernel::pulseEvent(void* handle, const char* site) {
    return impl_->waits.pulse(handle, site);
}
bool Kernel::resetEvent(void* handle, const char* site) {
    return impl_->waits.reset(handle, site);
}
std::uint32_t Kernel::waitEvent(void* handle, std::uint32_t ms, const char* site) {
    return impl_->waits.wait(handle, ms, site);
}
bool Kernel::closeEvent(void* handle) {
    // Passes the kind the handle should have, where closeHandle passes none; both use the table
    // that the wait objects were constructed with.
    return impl_->handles.close(handle, Handle::Kind::Event);
}
void* Kernel::createThreadHandle(ThreadId id) {
    return impl_->waits.createThreadHandle(id);
}
bool Kernel::closeHandle(void* handle) {
    return impl_->handles.close(handle);
}

void* Kernel::createMutex(const char* site, bool initiallyOwned) {
    return impl_->waits.createMutex(site, initiallyOwned);
}
Kernel::MutexRelease Kernel::releaseMutex(void* handle) {
    return impl_->waits.releaseMutex(handle);
}
std::uint32_t Kernel::waitAny(void* const* handles, std::uint32_t count, std::uint32_t ms,
                              const char* site) {
    return impl_->waits.waitAny(handles, count, ms, site);
}

// ---- locks -------------------------------------------------------------------------------------

void Kernel::lockInit(void* record, const char* site) {
    impl_->locks.init(record, site);
}
void Kernel::lockDelete(void* record, const char* site) {
    impl_->locks.remove(record, site);
}
void Kernel::lockEnter(void* record, const char* site) {
    impl_->locks.enter(record, site);
}
bool Kernel::lockTryEnter(void* record, const char* site) {
    return impl_->locks.tryEnter(record, site);
}
void Kernel::lockLeave(void* record, const char* site) {
    impl_->locks.leave(record, site);
}
// This and the next two queries return their lists by value, so locks taken later do not change a
// result already held.
std::vector<std::string> Kernel::lockOrderCycles() const {
    return impl_->locks.order().cycles();
}
std::vector<std::string> Kernel::lockClasses() const {
    return impl_->locks.order().classes();
}
std::vector<std::pair<std::string, std::string>> Kernel::lockOrder() const {
    return impl_->locks.order().order();
}

// ---- per-thread state --------------------------------------------------------------------------

void Kernel::setLastError(std::uint32_t code) {
    // The value belongs to the running thread, so a switch to another thread does not disturb it;
    // lastError makes the same choice when reading.
    if (SimThread* t = impl_->scheduler.running()) {
        t->lastError = code;
    } else {
        impl_->outsideLastError = code;
    }
}
std::uint32_t Kernel::lastError() const {
    if (SimThread* t = impl_->scheduler.running()) return t->lastError;
    return impl_->outsideLastError;
}
std::uint32_t Kernel::lastErrorOf(ThreadId id) const {
    SimThread* t = impl_->scheduler.thread(id);
    // An unknown id gives 0 and does not fall back to outsideLastError.
    return t ? t->lastError : 0;
}

// ---- misuse, determinism, outside input
// ----------------------------------------------------------

void Kernel::reportMisuse(const std::string& what, const char* site) {
    // Goes through the scheduler, which was given the misuse log at construction, while reading
    // and clearing go to the log directly.
    impl_->scheduler.reportMisuse(what, site);
}
// Returned by reference, so a caller that needs the entries after clearMisuses must copy them
// first.
const std::vector<std::string>& Kernel::misuses() const {
    return impl_->misuses.entries();
}
void Kernel::clearMisuses() {
    impl_->misuses.clear();
}

std::uint64_t Kernel::traceHash() const {
    return impl_->scheduler.trace().value();
}
// The value goes into the trace that traceHash reads. Pass only values that repeat from run to
// run; a host address or a clock reading would make equal runs look different.
void Kernel::traceMix(std::uint64_t value) {
    impl_->scheduler.trace().modelStep(value);
}
// Drawn from the scheduler, which holds the seed. Model code that used a host random source
// instead could not be repeated from that seed.
std::uint64_t Kernel::random(std::uint64_t bound) {
    return impl_->scheduler.random(bound);
}

// Anything the action captures by reference must stay alive until the action has run.
void Kernel::post(std::function<void()> action) {
    impl_->scheduler.input().post(std::move(action));
}
void Kernel::setRealTimePacing(bool on) {
    impl_->scheduler.setPacing(on);
}
Nanos Kernel::realTimeLag() const {
    return impl_->scheduler.realTimeLag();
}
void Kernel::setExpectOutsideInput(bool on) {
    impl_->scheduler.setExpectOutsideInput(on);
}

}  // namespace zan::sim
