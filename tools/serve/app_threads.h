// Application threads driven from outside the device: each is a simulated thread that runs a
// queue of device-manager calls (open, read, write, control request, close) in order. The
// caller queues calls between runs and gets a ticket at once; after a run the ticket tells the
// call's outcome: return value, last error, output bytes, actual size, start and end times.
//
// Everything here is changed only from outside the device between runs, or by the simulated
// threads while a run holds the device, never both at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/kernel.h"

namespace zan::sim {
class Device;
}

namespace zan::tools {

enum class CallKind {
    Open,
    Read,
    Write,
    Seek,
    IoControl,
    Close,
    ProcessExit,
    Deactivate,
    PowerDown,
    PowerUp
};
const char* toString(CallKind kind);

enum class CallState { Queued, Running, Done, Skipped };
const char* toString(CallState state);

struct Call {
    using Ticket = std::uint64_t;
    Ticket ticket = 0;
    CallKind kind = CallKind::Open;
    std::string thread;  // the application thread that runs it

    // What to call.
    std::string device;                              // Open
    std::string process;                             // ProcessExit
    std::uint32_t access = 0;                        // Open
    std::uint32_t share = 0;                         // Open
    std::uint32_t handle = 0;                        // Read, Write, IoControl, Close
    std::uint32_t code = 0;                          // IoControl
    std::int32_t amount = 0;                         // Seek: the distance
    std::uint32_t method = 0;                        // Seek: from the start, here, the end
    std::uint32_t deviceHandle = 0;                  // Deactivate: what activation gave
    std::optional<std::vector<std::uint8_t>> input;  // Write data; IoControl input (none: null)
    std::optional<std::uint32_t> outputSize;         // Read length; IoControl output (none: null)
    bool noActual = false;                           // IoControl without an actual-size word
    std::uint32_t actualPreset = 0;                  // IoControl: the word before the call
    bool hideInput = false;   // the input (write data) buffer is inaccessible to the driver
    bool hideOutput = false;  // the output (read) buffer is inaccessible to the driver

    // What happened.
    CallState state = CallState::Queued;
    sim::Nanos start = 0;
    sim::Nanos end = 0;
    std::uint32_t result = 0;
    std::uint32_t lastError = 0;
    std::vector<std::uint8_t> output;
    std::optional<std::uint32_t> actual;

    bool over() const { return state == CallState::Done || state == CallState::Skipped; }
};

class ApplicationThreads {
  public:
    explicit ApplicationThreads(sim::Device& device);
    ~ApplicationThreads();
    ApplicationThreads(const ApplicationThreads&) = delete;
    ApplicationThreads& operator=(const ApplicationThreads&) = delete;

    // A new application thread; it starts waiting for calls at the next run.
    void spawn(const std::string& name, const std::string& process, int priority);
    bool exists(const std::string& name) const;
    std::string processOf(const std::string& name) const;
    bool processKnown(const std::string& process) const;
    // True once an exit of the process has been queued.
    bool processExited(const std::string& process) const;

    // Queues a call on its thread (call.thread) and gives its ticket. ProcessExit, Deactivate,
    // PowerDown and PowerUp run on a thread of their own, as the device manager's own work;
    // for ProcessExit every call of the exiting process that has not started by then is
    // skipped.
    Call::Ticket queue(Call call);
    const Call* find(Call::Ticket ticket) const;
    // Calls that ended since the last call of this function, in ticket order.
    std::vector<const Call*> takeEnded();

    struct Thread;

  private:
    void execute(Call& call);

    sim::Device& device_;
    std::map<std::string, std::shared_ptr<Thread>> threads_;
    std::map<Call::Ticket, std::unique_ptr<Call>> calls_;
    std::map<std::string, bool> processes_;  // process -> an exit is queued
    std::vector<Call::Ticket> reported_;
    Call::Ticket next_ticket_ = 1;
    // Buffers made inaccessible stay allocated, so no later call reuses their addresses.
    std::vector<std::vector<std::uint8_t>> kept_buffers_;
};

}  // namespace zan::tools
