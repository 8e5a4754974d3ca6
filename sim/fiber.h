// An execution context with a stack of its own, switched to directly on the calling host thread.
//
// The simulated kernel runs every simulated thread as a fiber: a switch saves four registers and
// the stack pointer and loads another's, about as cheap as a function call, where handing a CPU
// baton between OS threads costs microseconds of host scheduling.
#pragma once

#include <cstddef>

namespace zan::sim {

class Fiber {
public:
    using Entry = void (*)(void* argument);

    // The host thread's own stack: the context a run starts from and returns to.
    Fiber() = default;
    // A new context that, when first switched to, calls entry(argument). The entry must never
    // return: it ends with exitTo().
    Fiber(Entry entry, void* argument);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Suspends this context (the one running) and resumes `to`; returns when some context
    // switches back to this one.
    void switchTo(Fiber& to);
    // Leaves this context for good: its stack is released once `to` runs.
    [[noreturn]] void exitTo(Fiber& to);

    static constexpr std::size_t kStackSize = 1024 * 1024;

private:
    static void start(Fiber* self) noexcept;
    void jump(Fiber& to, bool leaving);
    void resumed();
    void releaseStack();

    void* sp_ = nullptr;              // saved stack pointer while suspended
    unsigned char* stack_ = nullptr;  // null for the host thread's own stack
    std::size_t stack_size_ = 0;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    bool exited_ = false;
    Fiber* resumed_from_ = nullptr;  // the context that last switched to this one
    // What AddressSanitizer must be told of each switch: the stack's bounds, and the fake stack
    // of a suspended context.
    const void* bounds_bottom_ = nullptr;
    std::size_t bounds_size_ = 0;
    void* fake_stack_ = nullptr;
};

}  // namespace zan::sim
