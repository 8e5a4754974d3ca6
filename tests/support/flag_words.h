// The flag words of the platform's DCB (the word at offset 8) and COMSTAT (the first word) as a
// request's bytes carry them, with the bit positions of pub::DCB_f* and pub::COMSTAT_f*: for
// tests that set or compare several bit fields at once from a table. PublishedValues pins those
// positions against the records' named bit fields.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zan::test {

constexpr std::size_t kDcbFlagWordOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);

inline std::uint32_t flagWord(const DCB& dcb) {
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&dcb) + kDcbFlagWordOffset, sizeof word);
    return word;
}

inline void setFlagWord(DCB& dcb, std::uint32_t word) {
    std::memcpy(reinterpret_cast<char*>(&dcb) + kDcbFlagWordOffset, &word, sizeof word);
}

inline std::uint32_t flagWord(const COMSTAT& stat) {
    std::uint32_t word;
    std::memcpy(&word, &stat, sizeof word);
    return word;
}

}  // namespace zan::test
