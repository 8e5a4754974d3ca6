/*
 * Files each handle in a map under a number dressed as a pointer, which is looked up and never
 * dereferenced, so closing a stale or invented value just returns false.
 */
#include "sim/kernel/handles.h"

namespace zan::sim {

void* HandleTable::add(Handle handle) {
    std::uintptr_t value = next_;
    next_ += 4;
    handles_.emplace(value, std::move(handle));
    return reinterpret_cast<void*>(value);
}

bool HandleTable::close(void* handle) {
    return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

bool HandleTable::close(void* handle, Handle::Kind kind) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end() || it->second.kind != kind) return false;
    handles_.erase(it);
    return true;
}

}  // namespace zan::sim
