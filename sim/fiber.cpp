#include "sim/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define ZAN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAN_FIBER_ASAN 1
#endif
#endif

#ifdef ZAN_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__i386__)
#error "the fiber switch is written for 32-bit x86, the data model every target builds with"
#endif

// Saves the callee-saved registers on the running stack, stores its stack pointer in *save,
// loads `load` and restores the registers found there. A new context's stack is laid out so
// that the first switch to it "returns" into Fiber::start.
extern "C" void zan_fiber_switch(void** save, void* load);
asm(R"(
    .text
    .p2align 4
    .globl zan_fiber_switch
    .hidden zan_fiber_switch
    .type zan_fiber_switch, @function
zan_fiber_switch:
    movl 4(%esp), %eax
    movl 8(%esp), %edx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, (%eax)
    movl %edx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size zan_fiber_switch, .-zan_fiber_switch
)");

namespace zan::sim {

#ifndef ZAN_FIBER_ASAN
namespace {

// Only mapped stacks have a guard page; sanitizer builds take their stacks from the heap.
std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace
#endif

Fiber::Fiber(Entry entry, void* argument) : entry_(entry), argument_(argument) {
    stack_size_ = kStackSize;
#ifdef ZAN_FIBER_ASAN
    // Heap memory, so that the leak checker scans what a suspended context still points to;
    // the allocator's red zones catch an overflow.
    stack_size_ *= 4;  // instrumented frames are larger
    stack_ = new unsigned char[stack_size_];
#else
    // Mapped on demand, with a guard page below so that an overflow faults at once.
    void* mapped = mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "zan-sim: no memory for a thread's stack\n");
        std::abort();
    }
    mprotect(mapped, pageSize(), PROT_NONE);
    stack_ = static_cast<unsigned char*>(mapped);
#endif
    bounds_bottom_ = stack_;
    bounds_size_ = stack_size_;

    // The argument of start() 16-byte aligned, as the ABI wants at a call; below it start()'s
    // (absent) return address, the address the first switch returns to, and the four saved
    // registers, all zero.
    auto top = reinterpret_cast<std::uintptr_t>(stack_ + stack_size_) & ~std::uintptr_t(15);
    void** argumentSlot = reinterpret_cast<void**>(top - 16);
    argumentSlot[0] = this;
    argumentSlot[-1] = nullptr;
    argumentSlot[-2] = reinterpret_cast<void*>(&Fiber::start);
    for (int i = 3; i <= 6; ++i) argumentSlot[-i] = nullptr;
    sp_ = &argumentSlot[-6];
}

Fiber::~Fiber() {
    releaseStack();
}

void Fiber::releaseStack() {
    if (!stack_) return;
#ifdef ZAN_FIBER_ASAN
    delete[] stack_;
#else
    munmap(stack_, stack_size_);
#endif
    stack_ = nullptr;
}

void Fiber::switchTo(Fiber& to) {
    jump(to, false);
}

void Fiber::exitTo(Fiber& to) {
    exited_ = true;
    jump(to, true);
    std::abort();  // nothing switches back to a context that left
}

void Fiber::jump(Fiber& to, bool leaving) {
    to.resumed_from_ = this;
#ifdef ZAN_FIBER_ASAN
    __sanitizer_start_switch_fiber(leaving ? nullptr : &fake_stack_, to.bounds_bottom_,
                                   to.bounds_size_);
#else
    (void)leaving;
#endif
    zan_fiber_switch(&sp_, to.sp_);
    resumed();
}

// Runs on this context right after a switch to it.
void Fiber::resumed() {
    Fiber* from = resumed_from_;
#ifdef ZAN_FIBER_ASAN
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack_, &bottom, &size);
    from->bounds_bottom_ = bottom;
    from->bounds_size_ = size;
#endif
    if (from->exited_) from->releaseStack();
}

void Fiber::start(Fiber* self) noexcept {
    self->resumed();
    self->entry_(self->argument_);
    std::fprintf(stderr, "zan-sim: a fiber's entry returned\n");
    std::abort();
}

}  // namespace zan::sim
