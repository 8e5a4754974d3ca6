/*
 * Converts bytes to lower-case hex text and back, high half first. fromHex() checks the length and
 * the limit before it allocates, then stops at the first pair that hexDigit() does not accept.
 */
#include "tools/serve/request_text.h"

namespace zan::tools {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The byte 0x4F puts '4' at 2 * i and 'f' at the position after it.
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> fromHex(const std::string& text, const std::string& where,
                                  std::size_t maxBytes) {
    if (text.size() % 2 != 0) {
        throw BadRequest(where + ": hex text of odd length " + std::to_string(text.size()));
    }
    if (text.size() / 2 > maxBytes) {
        throw BadRequest(where + ": " + std::to_string(text.size() / 2) +
                         " bytes is more than the limit of " + std::to_string(maxBytes));
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        // hexDigit() gives -1 for a bad character, which must be caught before the two halves are
        // shifted together.
        if (hi < 0 || lo < 0) {
            throw BadRequest(where + ": '" + text.substr(2 * i, 2) + "' at offset " +
                             std::to_string(2 * i) + " is not a hex byte");
        }
        // For "4f", hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return bytes;
}

}  // namespace zan::tools
