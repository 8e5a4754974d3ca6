// The platform's threads, events, mutexes, waits, critical sections and interlocked operations
// on the simulated kernel. Every function is a scheduling point costing one platform call, so a
// program's threads interleave at its calls exactly as the seed says, and every wait ends on
// the virtual clock. Results and last errors are the platform's; where its reference is silent
// the choice is written down in docs/applications.md.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ceapp/app_objects.h"
#include "ceapp/ce_device.h"
#include "sim/device.h"
#include "sim/kernel.h"
#include "sim/wide.h"

// Last, so that its macros meet none of the simulator's names.
#include <windows.h>

namespace {

using zan::ceapp::AppObject;
using zan::ceapp::AppThread;
using zan::ceapp::CallActivity;
using zan::ceapp::chargeCall;
using zan::ceapp::device;
using zan::ceapp::handleWord;
using zan::ceapp::ObjectTable;
using zan::ceapp::setError;
using zan::sim::Device;
using zan::sim::Kernel;

// The kernel's priorities of SetThreadPriority's eight levels start here.
constexpr int kFirstLevelPriority = 248;
// GetCurrentThread's pseudo handle: the calling thread, whichever it is.
const std::uintptr_t kCurrentThread = static_cast<std::uintptr_t>(-2);

// The object a handle names when it is of the kind, else null.
std::shared_ptr<AppObject> objectOf(Device& d, HANDLE h, AppObject::Kind kind) {
    std::shared_ptr<AppObject> object = ObjectTable::of(d).find(handleWord(h));
    return object && object->kind() == kind ? object : nullptr;
}

// The kernel thread a thread handle (or the current-thread pseudo handle) names, or -1.
zan::sim::ThreadId threadOf(Device& d, HANDLE h) {
    if (handleWord(h) == kCurrentThread) return d.kernel().current();
    std::shared_ptr<AppObject> object = objectOf(d, h, AppObject::Kind::Thread);
    return object ? object->thread()->id : -1;
}

// Sets the kernel priority base + value when value is within [low, high].
BOOL setPriority(const char* function, HANDLE h, int value, int low, int high, int base) {
    Device& d = device(function);
    chargeCall(d);
    zan::sim::ThreadId id = threadOf(d, h);
    if (id < 0) {
        setError(d, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (value < low || value > high) {
        setError(d, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    d.kernel().setPriority(id, base + value);
    return TRUE;
}

// The kernel priority less base, or THREAD_PRIORITY_ERROR_RETURN with 6 for no thread.
int priorityOf(const char* function, HANDLE h, int base) {
    Device& d = device(function);
    chargeCall(d);
    zan::sim::ThreadId id = threadOf(d, h);
    if (id < 0) {
        setError(d, ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return d.kernel().priorityOf(id) - base;
}

DWORD threadIdOf(zan::sim::ThreadId id) {
    return static_cast<DWORD>(id) + 1;
}

// A name for a new object: null is none; a backslash or more than MAX_PATH characters is
// refused.
bool objectName(LPCWSTR name, std::u16string& out) {
    out.clear();
    if (!name) return true;
    std::u16string_view view = zan::sim::wview(name);
    if (view.size() > MAX_PATH || view.find(u'\\') != std::u16string_view::npos) return false;
    out.assign(view);
    return true;
}

// A named object of this kind that exists already: a new handle to it, last error 183.
HANDLE openExisting(Device& d, AppObject::Kind kind, const std::u16string& name) {
    ObjectTable& table = ObjectTable::of(d);
    std::shared_ptr<AppObject> existing = table.named(kind, name);
    if (!existing) return NULL;
    setError(d, ERROR_ALREADY_EXISTS);
    return reinterpret_cast<HANDLE>(table.add(existing));
}

HANDLE addNamed(Device& d, std::shared_ptr<AppObject> object, bool named) {
    ObjectTable& table = ObjectTable::of(d);
    if (named) {
        table.remember(object);
        setError(d, ERROR_SUCCESS);
    }
    return reinterpret_cast<HANDLE>(table.add(std::move(object)));
}

// CreateEvent's and CreateMutex's common part: the name checked, an existing object of that
// name opened as it is, else the kernel object that makeKernelObject creates, remembered by name.
template <typename MakeKernelObject>
HANDLE createNamed(Device& d, AppObject::Kind kind, LPCWSTR lpName,
                   MakeKernelObject makeKernelObject) {
    chargeCall(d);
    std::u16string name;
    if (!objectName(lpName, name)) {
        setError(d, ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (lpName) {
        if (HANDLE h = openExisting(d, kind, name)) return h;
    }
    void* kernelObject = makeKernelObject();
    return addNamed(d,
                    std::make_shared<AppObject>(kind, &d.kernel(), kernelObject, std::move(name)),
                    lpName != NULL);
}

// A wait names every object it waits on in reports.
class WaitActivity final : public zan::sim::Activity {
  public:
    WaitActivity(Kernel& kernel, const char* function, const HANDLE* handles, DWORD count, DWORD ms,
                 std::vector<std::shared_ptr<AppObject>> objects)
        : kernel_(kernel),
          function_(function),
          handles_(handles),
          ms_(ms),
          objects_(std::move(objects)),
          before_(kernel.setActivity(this)) {
        (void)count;
    }
    ~WaitActivity() { kernel_.setActivity(before_); }
    WaitActivity(const WaitActivity&) = delete;
    WaitActivity& operator=(const WaitActivity&) = delete;

    std::string describe() const override {
        std::string text = function_;
        text += ms_ == INFINITE ? " (no time-out)" : " (" + std::to_string(ms_) + " ms)";
        text += " on ";
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            if (i) text += ", ";
            text += objects_[i]->describe(handleWord(handles_[i]));
        }
        return text;
    }

  private:
    Kernel& kernel_;
    const char* function_;
    const HANDLE* handles_;
    DWORD ms_;
    std::vector<std::shared_ptr<AppObject>> objects_;
    const zan::sim::Activity* before_;
};

DWORD waitOn(const char* function, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    Device& d = device(function);
    if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS || waitAll) {
        // The platform waits for any one object only.
        chargeCall(d);
        setError(d, ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ObjectTable& table = ObjectTable::of(d);
    std::vector<std::shared_ptr<AppObject>> objects;
    std::vector<void*> kernelHandles;
    for (DWORD i = 0; i < count; ++i) {
        std::shared_ptr<AppObject> object = table.find(handleWord(handles[i]));
        if (!object || object->kind() == AppObject::Kind::Port) {
            chargeCall(d);
            setError(d, ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        kernelHandles.push_back(object->kernelHandle());
        objects.push_back(std::move(object));
    }
    WaitActivity activity(d.kernel(), function, handles, count, ms, std::move(objects));
    std::uint32_t result = d.kernel().waitAny(kernelHandles.data(), count, ms, nullptr);
    if (result == Kernel::kWaitFailed) {
        setError(d, ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return result == Kernel::kWaitTimeout ? WAIT_TIMEOUT : WAIT_OBJECT_0 + result;
}

// The start routine's name when the program exports it, for the thread's name.
std::string routineName(LPTHREAD_START_ROUTINE routine) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(routine), &info) && info.dli_sname &&
        info.dli_saddr == reinterpret_cast<void*>(routine)) {
        return info.dli_sname;
    }
    return {};
}

// Critical sections are the kernel's locks; each initialising call site is a lock class of its
// own for the lock-order check.
std::string lockClass(const void* caller) {
    char text[64];
    std::snprintf(text, sizeof text, "critical section initialised at %p", caller);
    return text;
}

}  // namespace

extern "C" {

// ---- threads ------------------------------------------------------------------------------------

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddr,
                           LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread) {
    Device& d = device("CreateThread");
    Kernel& kernel = d.kernel();
    chargeCall(d);
    if (!lpStartAddr || (fdwCreate & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
        setError(d, ERROR_INVALID_PARAMETER);
        return NULL;
    }
    ObjectTable& table = ObjectTable::of(d);
    auto record = std::make_shared<AppThread>();
    if (fdwCreate & CREATE_SUSPENDED) {
        record->suspendCount = 1;
        record->resume = kernel.createEvent("CreateThread (suspended)");
    }
    std::string process = kernel.processOf(kernel.current());
    std::string name = table.nextThreadName(process);
    if (std::string routine = routineName(lpStartAddr); !routine.empty()) {
        name += " (" + routine + ")";
    }
    zan::sim::ThreadId id = kernel.spawn(
        std::move(name),
        [record, lpStartAddr, lpvThreadParam, &kernel] {
            if (record->resume) {
                kernel.waitEvent(record->resume, INFINITE, "CREATE_SUSPENDED, until ResumeThread");
                kernel.closeHandle(record->resume);
                record->resume = nullptr;
            }
            record->exitCode = lpStartAddr(lpvThreadParam);
        },
        zan::sim::kDefaultPriority, process);
    // A more urgent thread has run already; its end, if it came, shows through its handle.
    record->id = id;
    auto object = std::make_shared<AppObject>(AppObject::Kind::Thread, &kernel,
                                              kernel.createThreadHandle(id), std::u16string());
    object->thread() = record;
    if (lpIDThread) *lpIDThread = threadIdOf(id);
    return reinterpret_cast<HANDLE>(table.add(std::move(object)));
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Device& d = device("GetExitCodeThread");
    chargeCall(d);
    std::shared_ptr<AppObject> object = objectOf(d, hThread, AppObject::Kind::Thread);
    if (!object) {
        setError(d, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        setError(d, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const AppThread& t = *object->thread();
    *lpExitCode = d.kernel().finished(t.id) ? t.exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    Device& d = device("ResumeThread");
    chargeCall(d);
    std::shared_ptr<AppObject> object = objectOf(d, hThread, AppObject::Kind::Thread);
    if (!object) {
        setError(d, ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFUL;
    }
    AppThread& t = *object->thread();
    DWORD before = t.suspendCount;
    if (t.suspendCount > 0 && --t.suspendCount == 0 && t.resume) {
        d.kernel().setEvent(t.resume, "ResumeThread");
    }
    return before;
}

HANDLE WINAPI GetCurrentThread(void) {
    chargeCall(device("GetCurrentThread"));
    return reinterpret_cast<HANDLE>(kCurrentThread);
}

DWORD WINAPI GetCurrentThreadId(void) {
    Device& d = device("GetCurrentThreadId");
    chargeCall(d);
    return threadIdOf(d.kernel().current());
}

BOOL WINAPI CeSetThreadPriority(HANDLE hThread, int nPriority) {
    return setPriority("CeSetThreadPriority", hThread, nPriority, 0, 255, 0);
}

int WINAPI CeGetThreadPriority(HANDLE hThread) {
    return priorityOf("CeGetThreadPriority", hThread, 0);
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    return setPriority("SetThreadPriority", hThread, nPriority, THREAD_PRIORITY_TIME_CRITICAL,
                       THREAD_PRIORITY_IDLE, kFirstLevelPriority);
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    // A thread set more urgent than the eight levels reads as the most urgent of them.
    int level = priorityOf("GetThreadPriority", hThread, kFirstLevelPriority);
    return level < 0 ? THREAD_PRIORITY_TIME_CRITICAL : level;
}

// ---- events and mutexes
// ---------------------------------------------------------------------------

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    Device& d = device("CreateEvent");
    return createNamed(d, AppObject::Kind::Event, lpName, [&] {
        return d.kernel().createEvent("CreateEvent", bManualReset != FALSE, bInitialState != FALSE);
    });
}

BOOL WINAPI EventModify(HANDLE hEvent, DWORD func) {
    Device& d = device("EventModify");
    chargeCall(d);
    std::shared_ptr<AppObject> object = objectOf(d, hEvent, AppObject::Kind::Event);
    if (!object) {
        setError(d, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Kernel& kernel = d.kernel();
    switch (func) {
        case EVENT_SET:
            return kernel.setEvent(object->kernelHandle(), "SetEvent") ? TRUE : FALSE;
        case EVENT_RESET:
            return kernel.resetEvent(object->kernelHandle(), "ResetEvent") ? TRUE : FALSE;
        case EVENT_PULSE:
            return kernel.pulseEvent(object->kernelHandle(), "PulseEvent") ? TRUE : FALSE;
        default:
            setError(d, ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    return EventModify(hEvent, EVENT_SET);
}
BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return EventModify(hEvent, EVENT_RESET);
}
BOOL WINAPI PulseEvent(HANDLE hEvent) {
    return EventModify(hEvent, EVENT_PULSE);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    Device& d = device("CreateMutex");
    // An existing mutex of that name is opened, its owner unchanged.
    return createNamed(d, AppObject::Kind::Mutex, lpName, [&] {
        return d.kernel().createMutex("CreateMutex", bInitialOwner != FALSE);
    });
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    Device& d = device("ReleaseMutex");
    chargeCall(d);
    std::shared_ptr<AppObject> object = objectOf(d, hMutex, AppObject::Kind::Mutex);
    if (!object) {
        setError(d, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (d.kernel().releaseMutex(object->kernelHandle()) != Kernel::MutexRelease::Released) {
        setError(d, ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

// ---- waits
// ------------------------------------------------------------------------------------------

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return waitOn("WaitForSingleObject", 1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL fWaitAll,
                                    DWORD dwMilliseconds) {
    return waitOn("WaitForMultipleObjects", nCount, lpHandles, fWaitAll, dwMilliseconds);
}

// ---- critical sections
// ------------------------------------------------------------------------------

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Device& d = device("InitializeCriticalSection");
    chargeCall(d);
    d.kernel().lockInit(lpCriticalSection, lockClass(__builtin_return_address(0)).c_str());
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Device& d = device("DeleteCriticalSection");
    chargeCall(d);
    d.kernel().lockDelete(lpCriticalSection, "DeleteCriticalSection");
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    device("EnterCriticalSection").kernel().lockEnter(lpCriticalSection, "EnterCriticalSection");
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return device("TryEnterCriticalSection")
                   .kernel()
                   .lockTryEnter(lpCriticalSection, "TryEnterCriticalSection")
               ? TRUE
               : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    device("LeaveCriticalSection").kernel().lockLeave(lpCriticalSection, "LeaveCriticalSection");
}

// ---- interlocked operations ---------------------------------------------------------------------
// One CPU, and a thread switches only at a platform call: the read-modify-write after the
// call's charge is atomic. Each is a scheduling point, so a thread spinning on one lets the
// others run.

LONG WINAPI InterlockedIncrement(LPLONG lpAddend) {
    chargeCall(device("InterlockedIncrement"));
    *lpAddend = static_cast<LONG>(static_cast<unsigned long>(*lpAddend) + 1);
    return *lpAddend;
}

LONG WINAPI InterlockedDecrement(LPLONG lpAddend) {
    chargeCall(device("InterlockedDecrement"));
    *lpAddend = static_cast<LONG>(static_cast<unsigned long>(*lpAddend) - 1);
    return *lpAddend;
}

LONG WINAPI InterlockedExchange(LPLONG Target, LONG Value) {
    chargeCall(device("InterlockedExchange"));
    LONG before = *Target;
    *Target = Value;
    return before;
}

LONG WINAPI InterlockedExchangeAdd(LPLONG Addend, LONG Increment) {
    chargeCall(device("InterlockedExchangeAdd"));
    LONG before = *Addend;
    *Addend = static_cast<LONG>(static_cast<unsigned long>(before) +
                                static_cast<unsigned long>(Increment));
    return before;
}

LONG WINAPI InterlockedCompareExchange(LPLONG Destination, LONG Exchange, LONG Comperand) {
    chargeCall(device("InterlockedCompareExchange"));
    LONG before = *Destination;
    if (before == Comperand) *Destination = Exchange;
    return before;
}

LONG WINAPI InterlockedTestExchange(LPLONG Target, LONG OldValue, LONG NewValue) {
    chargeCall(device("InterlockedTestExchange"));
    LONG before = *Target;
    if (before == OldValue) *Target = NewValue;
    return before;
}

PVOID WINAPI InterlockedExchangePointer(PVOID* Target, PVOID Value) {
    chargeCall(device("InterlockedExchangePointer"));
    PVOID before = *Target;
    *Target = Value;
    return before;
}

PVOID WINAPI InterlockedCompareExchangePointer(PVOID* Destination, PVOID ExChange,
                                               PVOID Comperand) {
    chargeCall(device("InterlockedCompareExchangePointer"));
    PVOID before = *Destination;
    if (before == Comperand) *Destination = ExChange;
    return before;
}

}  // extern "C"
