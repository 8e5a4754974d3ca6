/*
 * Runs device-manager calls on simulated application threads and keeps their outcomes. queue
 * stores each Call in `calls_`, which owns it for the life of the object, and passes a bare
 * pointer to the thread that will run it. That thread's loop takes calls in order and either skips
 * them, when an exit of its process is queued, or passes them to execute, which fills in the
 * result. takeEnded then hands out the finished ones. No lock is taken, so outside callers must
 * not touch this state while a run is in progress.
 */
#include "tools/serve/app_threads.h"

#include <algorithm>
#include <stdexcept>

#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/memory.h"

namespace zan::tools {

// For PowerDown and PowerUp, queue also uses this text as the name of the thread that does the
// work.
const char* toString(CallKind kind) {
    switch (kind) {
        case CallKind::Open:
            return "open";
        case CallKind::Read:
            return "read";
        case CallKind::Write:
            return "write";
        case CallKind::Seek:
            return "seek";
        case CallKind::IoControl:
            return "ioctl";
        case CallKind::Close:
            return "close";
        case CallKind::ProcessExit:
            return "exit";
        case CallKind::Deactivate:
            return "deactivate";
        case CallKind::PowerDown:
            return "power down";
        case CallKind::PowerUp:
            return "power up";
    }
    return "?";
}

const char* toString(CallState state) {
    switch (state) {
        case CallState::Queued:
            return "queued";
        case CallState::Running:
            return "running";
        case CallState::Done:
            return "done";
        case CallState::Skipped:
            return "skipped";
    }
    return "?";
}

// The thread's loop keeps a bare pointer to this object, which stays valid because `threads_`
// holds it by shared_ptr and nothing removes it.
struct ApplicationThreads::Thread {
    std::string name;
    std::string process;
    sim::ThreadId id = -1;
    void* work = nullptr;  // kernel event: set when a call is queued
    std::deque<Call*> queue;
};

ApplicationThreads::ApplicationThreads(sim::Device& device) : device_(device) {}
ApplicationThreads::~ApplicationThreads() = default;

void ApplicationThreads::spawn(const std::string& name, const std::string& process, int priority) {
    if (threads_.count(name)) throw std::invalid_argument("thread '" + name + "' exists");
    auto t = std::make_shared<Thread>();
    t->name = name;
    t->process = process;
    sim::Kernel& kernel = device_.kernel();
    t->work = kernel.createEvent("application thread work");
    // emplace leaves an existing entry alone, so a thread added to a process whose exit is already
    // queued has its calls skipped.
    processes_.emplace(process, false);
    Thread* raw = t.get();
    t->id = kernel.spawn(
        name,
        [this, raw, &kernel] {
            for (;;) {
                // The queue is tested before each wait, so several calls queued before a run are
                // worked off without needing a wake for each.
                if (raw->queue.empty()) {
                    kernel.waitEvent(raw->work, 0xFFFFFFFFu, "application thread idle");
                    continue;
                }
                Call* call = raw->queue.front();
                raw->queue.pop_front();
                // Tested only between calls: one that is already in the driver is left to finish
                // or be ended by the exit.
                if (processes_[raw->process]) {
                    // The process exited before the call began: it never runs.
                    call->state = CallState::Skipped;
                    call->start = call->end = kernel.now();
                    continue;
                }
                execute(*call);
            }
        },
        priority, process);
    threads_.emplace(name, std::move(t));
}

bool ApplicationThreads::exists(const std::string& name) const {
    return threads_.count(name) != 0;
}

std::string ApplicationThreads::processOf(const std::string& name) const {
    auto it = threads_.find(name);
    return it == threads_.end() ? std::string() : it->second->process;
}

bool ApplicationThreads::processKnown(const std::string& process) const {
    return processes_.count(process) != 0;
}

// An unknown process counts as not exited. Looking it up with find adds no entry, which would make
// processKnown true for it.
bool ApplicationThreads::processExited(const std::string& process) const {
    auto it = processes_.find(process);
    return it != processes_.end() && it->second;
}

// Any ticket or state the caller set is replaced. Tickets count up from 1.
Call::Ticket ApplicationThreads::queue(Call call) {
    call.ticket = next_ticket_++;
    call.state = CallState::Queued;
    auto owned = std::make_unique<Call>(std::move(call));
    Call* c = owned.get();
    calls_.emplace(c->ticket, std::move(owned));
    // `reported_` holds the tickets that takeEnded has still to hand out.
    reported_.push_back(c->ticket);
    sim::Kernel& kernel = device_.kernel();
    if (c->kind == CallKind::ProcessExit) {
        // On a thread of its own: the exiting process's threads may be stuck in the driver.
        c->thread = "exit " + c->process;
        // Set while queueing, before the exit itself runs, so waiting calls of the process are
        // skipped even if their thread gets the processor first.
        processes_[c->process] = true;
        kernel.spawn(c->thread, [this, c] { execute(*c); });
        return c->ticket;
    }
    if (c->kind == CallKind::Deactivate || c->kind == CallKind::PowerDown ||
        c->kind == CallKind::PowerUp) {
        // The device manager's own work, whatever the applications' threads are doing.
        c->thread = c->kind == CallKind::Deactivate ? "deactivate " + c->device
                                                    : std::string(toString(c->kind));
        kernel.spawn(c->thread, [this, c] { execute(*c); });
        return c->ticket;
    }
    // The call must name a spawned thread; for an unknown name, at throws std::out_of_range.
    Thread& t = *threads_.at(c->thread);
    t.queue.push_back(c);
    kernel.setEvent(t.work, "application call queued");
    return c->ticket;
}

const Call* ApplicationThreads::find(Call::Ticket ticket) const {
    auto it = calls_.find(ticket);
    return it == calls_.end() ? nullptr : it->second.get();
}

// With tickets 3, 4 and 5 pending and only 4 ended, this returns 4 and keeps 3 and 5 in order. The
// pointers remain valid afterwards because calls are not erased.
std::vector<const Call*> ApplicationThreads::takeEnded() {
    std::vector<const Call*> ended;
    std::vector<Call::Ticket> open;
    for (Call::Ticket t : reported_) {
        const Call* c = find(t);
        if (c->over()) {
            ended.push_back(c);
        } else {
            open.push_back(t);
        }
    }
    reported_.swap(open);
    return ended;
}

// Runs on the application's simulated thread.
void ApplicationThreads::execute(Call& call) {
    sim::Kernel& kernel = device_.kernel();
    sim::DeviceManager& dm = device_.devices();
    call.state = CallState::Running;
    call.start = kernel.now();
    // Every buffer has at least one byte of storage, so an empty one is still a valid address.
    std::vector<std::uint8_t> in;
    if (call.input) {
        in = *call.input;
        // An empty vector may have a null data(); reserving a byte gives it an address while its
        // size stays 0.
        in.reserve(1);
    }
    std::vector<std::uint8_t> out;
    // Zero-filled, so bytes the driver leaves untouched read as 0. A requested size of 0 still
    // allocates one byte, but outSize below stays 0.
    if (call.outputSize) out.assign(std::max<std::uint32_t>(*call.outputSize, 1), 0);
    // An absent buffer is passed as null, a present but empty one as a real address with size 0,
    // so the driver can be tested with either.
    auto inPtr = [&]() -> std::uint8_t* { return call.input ? in.data() : nullptr; };
    auto outPtr = [&]() -> std::uint8_t* { return call.outputSize ? out.data() : nullptr; };
    std::uint32_t inSize = call.input ? static_cast<std::uint32_t>(call.input->size()) : 0;
    std::uint32_t outSize = call.outputSize.value_or(0);
    if (call.hideInput) {
        in.reserve(1);
        // From here on `in` must not be reallocated, since the mark belongs to its present
        // address.
        device_.callerBuffers().makeInaccessible(in.data(), std::max<std::uint32_t>(inSize, 1));
    }
    if (call.hideOutput) {
        device_.callerBuffers().makeInaccessible(out.data(), std::max<std::uint32_t>(outSize, 1));
    }

    switch (call.kind) {
        case CallKind::Open:
            call.result = dm.open(call.device, call.access, call.share);
            break;
        case CallKind::Read:
            call.result = dm.read(call.handle, outPtr(), outSize);
            if (call.result != 0xFFFFFFFFu) {
                // A read of 16 that returns 5 keeps 5 bytes. The min stops a count larger than the
                // buffer from growing the output.
                out.resize(std::min(call.result, outSize));
                call.output = out;
            }
            break;
        case CallKind::Write:
            call.result = dm.write(call.handle, inPtr(), inSize);
            break;
        case CallKind::Seek:
            call.result = dm.seek(call.handle, call.amount, call.method);
            break;
        case CallKind::IoControl: {
            std::uint32_t actual = call.actualPreset;
            bool ok = dm.ioControl(call.handle, call.code, inPtr(), inSize, outPtr(), outSize,
                                   call.noActual ? nullptr : &actual);
            call.result = ok ? 1 : 0;
            if (!call.noActual) call.actual = actual;
            // Copied whether or not the call succeeded, and cut to outSize to leave out the
            // padding byte of an empty buffer.
            if (call.outputSize) call.output.assign(out.begin(), out.begin() + outSize);
            break;
        }
        case CallKind::Close:
            call.result = dm.close(call.handle) ? 1 : 0;
            break;
        case CallKind::ProcessExit:
            dm.processExit(call.process);
            call.result = 1;
            break;
        case CallKind::Deactivate:
            call.result = dm.deactivate(call.deviceHandle) ? 1 : 0;
            break;
        case CallKind::PowerDown:
            dm.powerDown();
            call.result = 1;
            break;
        case CallKind::PowerUp:
            dm.powerUp();
            call.result = 1;
            break;
    }
    // Read straight after the call, whatever its result, before other work on this thread can
    // change it.
    call.lastError = kernel.lastError();
    call.end = kernel.now();
    call.state = CallState::Done;
    if (call.hideInput || call.hideOutput) {
        // Moving a vector keeps its storage at the same address, so the inaccessible range stays
        // reserved.
        kept_buffers_.push_back(std::move(in));
        kept_buffers_.push_back(std::move(out));
    }
}

}  // namespace zan::tools
