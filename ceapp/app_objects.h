// The application's handles: one table per device maps each handle a program holds to what it
// names (an open port, an event, a mutex, a thread). Every function of the interface looks its
// handle up here, so a port handle passed to WaitForSingleObject or an event handle passed to
// ReadFile fails as on the device, and a closed handle is never handed out again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "sim/kernel.h"

namespace zan::sim {
class Device;
}

namespace zan::ceapp {

// A thread the program created, as its handles and GetExitCodeThread see it.
struct AppThread {
    sim::ThreadId id = -1;
    std::uint32_t exitCode = 0x103;  // STILL_ACTIVE until the thread ends
    std::uint32_t suspendCount = 0;
    void* resume = nullptr;  // kernel event a suspended thread waits on
};

// What a handle names. Handles to one named event or mutex share its object; the kernel's
// handle goes when the last of them is closed.
class AppObject {
  public:
    enum class Kind { Port, Event, Mutex, Thread };

    AppObject(Kind kind, sim::Kernel* kernel, void* kernelHandle, std::u16string name);
    static std::shared_ptr<AppObject> port(std::uint32_t deviceHandle, std::string deviceName);
    ~AppObject();
    AppObject(const AppObject&) = delete;
    AppObject& operator=(const AppObject&) = delete;

    Kind kind() const { return kind_; }
    std::uint32_t deviceHandle() const { return device_handle_; }  // a port's
    void* kernelHandle() const { return kernel_handle_; }          // an event's, mutex's, thread's
    const std::u16string& name() const { return name_; }
    std::shared_ptr<AppThread>& thread() { return thread_; }
    // "COM2: (port handle 0x1004)", "event 0x1008 \"stop\"", "thread 0x100c \"term thread 1\"".
    std::string describe(std::uintptr_t handle) const;

  private:
    Kind kind_;
    sim::Kernel* kernel_ = nullptr;
    void* kernel_handle_ = nullptr;
    std::uint32_t device_handle_ = 0;
    std::string device_name_;
    std::u16string name_;
    std::shared_ptr<AppThread> thread_;
};

class ObjectTable {
  public:
    // The table of the device the calling thread runs on.
    static ObjectTable& of(sim::Device& device);

    explicit ObjectTable(sim::Device& device) : device_(device) {}

    // A new handle naming the object. A port's handle is the device manager's own (the calls
    // on it are the device manager's calls with the application's handle); the kernel's
    // objects get theirs from a range the device manager's numbers never reach.
    std::uintptr_t add(std::shared_ptr<AppObject> object);
    std::shared_ptr<AppObject> find(std::uintptr_t handle) const;
    // Removes the handle and gives what it named (null when nothing).
    std::shared_ptr<AppObject> take(std::uintptr_t handle);
    // The live object of that kind and name, or null; and naming one.
    std::shared_ptr<AppObject> named(AppObject::Kind kind, const std::u16string& name) const;
    void remember(const std::shared_ptr<AppObject>& object);
    // The program's name for a new thread: "NAME thread N".
    std::string nextThreadName(const std::string& process);

    sim::Device& device() { return device_; }

  private:
    sim::Device& device_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<AppObject>> handles_;
    // Each kind has a namespace of its own, as on the platform.
    std::map<std::pair<AppObject::Kind, std::u16string>, std::weak_ptr<AppObject>> names_;
    std::map<std::string, int> threads_made_;  // per process
    // Handles of the kernel's objects are multiples of 4 from here, never reused.
    std::uintptr_t next_ = 0x40000000;
};

// Names the running thread's call in reports (deadlock, a program that returns while its
// threads still run) for as long as it is alive.
class CallActivity final : public sim::Activity {
  public:
    CallActivity(sim::Kernel& kernel, const char* function, std::uintptr_t handle,
                 std::shared_ptr<AppObject> object);
    ~CallActivity();
    CallActivity(const CallActivity&) = delete;
    CallActivity& operator=(const CallActivity&) = delete;
    std::string describe() const override;

  private:
    sim::Kernel& kernel_;
    const char* function_;
    std::uintptr_t handle_;
    std::shared_ptr<AppObject> object_;
    const sim::Activity* before_;
};

std::string hexHandle(std::uintptr_t handle);

}  // namespace zan::ceapp
