// The target's system calls, bound for PE code running in the simulated device: each import of
// the driver's name lists (platform/wince/coredll.names, ceddk.names) is a function here with the
// target's arguments, results and last errors, made over the host platform layer
// (platform/host) or, for the application calls of a program, over ceapp.
//
// Every binding is PE_CALLBACK (the target's code keeps the stack 4-byte aligned), takes byte
// arguments as the low byte of their stack word and a LARGE_INTEGER as its two words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/pe/pe_image.h"

namespace zan::sim::pe {

struct Binding {
    std::string_view library;  // "coredll.dll", "ceddk.dll"
    std::string_view name;
    void* address;
};

// The kernel core library's and the driver kit's calls a driver makes.
std::span<const Binding> systemBindings();

// A resolver over tables of bindings: the first table that binds a name wins (a program's
// application calls come before the system's); library names compare in any case.
ImportResolver resolverOver(std::vector<std::span<const Binding>> tables);

// How lock classes and misuse reports name a place: inside a loaded image
// "QLX4470Ce50.dll+0xB040 (.bss)", inside a heap block "heap block of 312 bytes +0x38", else the
// address.
std::string placeName(const void* address);

// ---- Making a binding of a host function with the same arguments ------------------------------
// A byte-sized argument arrives as a stack word of which only the low byte is meaningful.
template <class T>
struct WireArgument {
    using Type = T;
    static T from(Type value) { return value; }
};
template <class T>
requires(std::is_integral_v<T> && sizeof(T) < sizeof(std::uint32_t)) struct WireArgument<T> {
    using Type = std::uint32_t;
    static T from(Type value) { return static_cast<T>(value); }
};

template <auto F>
struct Thunk;
template <class R, class... A, R (*F)(A...)>
struct Thunk<F> {
    PE_CALLBACK static R call(typename WireArgument<A>::Type... arguments) {
        return F(WireArgument<A>::from(arguments)...);
    }
};

// The binding of a host function whose arguments and result are the target call's own.
template <auto F>
void* bindingOf() {
    return reinterpret_cast<void*>(&Thunk<F>::call);
}

}  // namespace zan::sim::pe
