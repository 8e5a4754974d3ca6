// What a request carries besides its JSON: bytes as hex text, the bounds of what it may ask for,
// and the error that refuses it. Kept apart so that the bridge's --answer rules read hex without
// the JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::tools {

// A request that cannot be served as given; what() names the field and the fault.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bytes travel as hex text: two digits per byte, either case, nothing else.
std::string toHex(const std::uint8_t* data, std::size_t size);
inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
}
// 0..15 for a hex digit of either case, -1 for any other character.
int hexDigit(char c);
// Throws BadRequest("<where>: ...") for odd length, a non-hex character or more than maxBytes.
std::vector<std::uint8_t> fromHex(const std::string& text, const std::string& where,
                                  std::size_t maxBytes);

// The largest buffer a request may ask for (read length, output size, data to write).
constexpr std::size_t kMaxRequestBytes = 16u << 20;
// The longest virtual time a request may name: ten days.
constexpr sim::Nanos kMaxRequestTime = 10ull * 24 * 3600 * sim::kSecond;

}  // namespace zan::tools
