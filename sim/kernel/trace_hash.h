// A hash of every step of a run (a thread started, switched to or ended, a device event, a
// model's own step), each with its time or thread, so that two runs compare as one number. Tests
// pin its values, and the PE driver's runs are compared with the Linux module's by it: the steps,
// their tags and the byte order all belong to the value.
#pragma once

#include <cstdint>

namespace zan::sim {

class TraceHash {
  public:
    std::uint64_t value() const { return value_; }

    // Called on every switch and device event, so kept inline.
    void threadSwitch(std::uint64_t thread, std::uint64_t now) { mix(thread, now); }
    void deviceEvent(std::uint64_t when) { mix(0xE0E0, when); }
    void threadStarted(std::uint64_t thread) { mix(0x5A5A, thread); }
    void threadEnded(std::uint64_t thread) { mix(0xF1F1, thread); }
    void modelStep(std::uint64_t value) { mix(0xD0D0, value); }

  private:
    // FNV-1a over each value's eight bytes, low byte first. Written out on 32-bit halves: a
    // 64-bit shift by a variable count is a small routine on the 32-bit target.
    static constexpr std::uint64_t kPrime = 1099511628211ull;

    static std::uint64_t byte(std::uint64_t hash, std::uint32_t b) { return (hash ^ b) * kPrime; }
    static std::uint64_t word(std::uint64_t hash, std::uint32_t w) {
        // A zero byte only multiplies by the prime, so a word of one byte (ids, the high half of
        // most times) takes two multiplications instead of four.
        if (w <= 0xFF) return byte(hash, w) * (kPrime * kPrime * kPrime);
        hash = byte(hash, w & 0xFF);
        hash = byte(hash, (w >> 8) & 0xFF);
        hash = byte(hash, (w >> 16) & 0xFF);
        return byte(hash, w >> 24);
    }
    static std::uint64_t value(std::uint64_t hash, std::uint64_t v) {
        hash = word(hash, static_cast<std::uint32_t>(v));
        return word(hash, static_cast<std::uint32_t>(v >> 32));
    }
    void mix(std::uint64_t a, std::uint64_t b) { value_ = value(value(value_, a), b); }

    std::uint64_t value_ = 1469598103934665603ull;
};

}  // namespace zan::sim
