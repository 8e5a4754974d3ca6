/*
 * Hands out calloc blocks and records each by its start address, which lets free refuse strangers
 * and lets an inner address be traced to its block. A counter of allocation attempts drives the
 * injected failures. Apart from the heap, a list of half-open address ranges marks caller buffers
 * as inaccessible.
 */
#include "sim/memory.h"

#include <algorithm>
#include <cstdlib>

namespace zan::sim {

void* Memory::allocZeroed(std::uint32_t size) {
    // Counted before the failure check, so refused attempts advance the number too.
    std::uint64_t call = ++calls_;
    if (call == fail_nth_ || (fail_from_ != 0 && call >= fail_from_)) return nullptr;
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block) blocks_.emplace(block, size);
    return block;
}

bool Memory::free(void* block) {
    if (!block) return true;
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return false;
    blocks_.erase(it);
    std::free(block);
    return true;
}

std::optional<Memory::Block> Memory::blockContaining(const void* address) const {
    // The last block starting at or before the address is the only candidate; an empty block still
    // covers one byte.
    auto it = blocks_.upper_bound(const_cast<void*>(address));
    if (it == blocks_.begin()) return std::nullopt;
    --it;
    auto start = reinterpret_cast<std::uintptr_t>(it->first);
    auto at = reinterpret_cast<std::uintptr_t>(address);
    if (at - start >= std::max<std::uint32_t>(it->second, 1)) return std::nullopt;
    return Block{it->first, it->second};
}

void Memory::failNth(std::uint64_t n) {
    // With 5 calls made, n = 1 stores 6, the number the next call takes.
    fail_nth_ = n == 0 ? 0 : calls_ + n;
}
void Memory::failFrom(std::uint64_t n) {
    fail_from_ = n == 0 ? 0 : calls_ + n;
}
void Memory::clearFailures() {
    fail_nth_ = fail_from_ = 0;
}

void CallerBuffers::makeInaccessible(const void* start, std::uint32_t size) {
    auto s = reinterpret_cast<std::uintptr_t>(start);
    ranges_.emplace_back(s, s + (size == 0 ? 1 : size));
}

bool CallerBuffers::accessible(const void* start, std::uint32_t size) const {
    auto s = reinterpret_cast<std::uintptr_t>(start);
    auto e = s + (size == 0 ? 1 : size);
    for (auto [rs, re] : ranges_) {
        if (s < re && rs < e) return false;
    }
    return true;
}

}  // namespace zan::sim
