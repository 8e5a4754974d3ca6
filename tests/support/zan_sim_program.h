// zan-sim as the tests run it: the built program, and the hex text its requests and answers
// carry bytes in.
#pragma once

#include <cstdio>
#include <string>

namespace zan::test {

inline constexpr const char* kZanSim = ZAN_BINARY_DIR "/tools/zan-sim";

inline std::string hexOf(const std::string& text) {
    std::string hex;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

}  // namespace zan::test
