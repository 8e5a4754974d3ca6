// The kernel's handles: what an event, a mutex or a thread handle given to the driver or an
// application names. Values start at 0x1000 and step by 4, never reused, so a closed handle
// stays invalid.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "sim/kernel.h"

namespace zan::sim {

struct Waitable;

struct Handle {
    enum class Kind { Event, Thread, Mutex } kind;
    // An event's or a mutex's object; it outlives the handle while a wait holds it.
    std::shared_ptr<Waitable> object;
    ThreadId thread = -1;  // a thread handle's
};

class HandleTable {
  public:
    void* add(Handle handle);
    // Null when the value names no open handle.
    Handle* find(void* handle) {
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == handles_.end() ? nullptr : &it->second;
    }
    // A handle's object when it is of that kind, else null.
    Waitable* find(void* handle, Handle::Kind kind) {
        Handle* h = find(handle);
        return h && h->kind == kind ? h->object.get() : nullptr;
    }
    // False when the value names no open handle (of that kind).
    bool close(void* handle);
    bool close(void* handle, Handle::Kind kind);

  private:
    std::unordered_map<std::uintptr_t, Handle> handles_;
    std::uintptr_t next_ = 0x1000;
};

}  // namespace zan::sim
