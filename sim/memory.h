// Heap of the simulated device: zero-filled blocks with failure injection and a leak count;
// and the accessibility of caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zan::sim {

class Memory {
  public:
    void* allocZeroed(std::uint32_t size);
    // Gives false for a block this heap did not hand out (or already freed); null is fine.
    bool free(void* block);

    // Fail only the Nth call from now (1 = the next), or every call from the Nth on.
    void failNth(std::uint64_t n);
    void failFrom(std::uint64_t n);
    void clearFailures();

    std::size_t outstanding() const { return blocks_.size(); }

    // The outstanding block an address lies in: its start and size.
    struct Block {
        const void* start;
        std::uint32_t size;
    };
    std::optional<Block> blockContaining(const void* address) const;
    std::uint64_t calls() const { return calls_; }

  private:
    std::map<void*, std::uint32_t> blocks_;  // start -> size
    std::uint64_t calls_ = 0;
    std::uint64_t fail_nth_ = 0;   // absolute call number, 0 = none
    std::uint64_t fail_from_ = 0;  // absolute call number, 0 = none
};

// Caller buffers that a test has made inaccessible to CallerBufferOpen.
class CallerBuffers {
  public:
    void makeInaccessible(const void* start, std::uint32_t size);
    void makeAllAccessible() { ranges_.clear(); }
    bool accessible(const void* start, std::uint32_t size) const;

  private:
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
};

}  // namespace zan::sim
