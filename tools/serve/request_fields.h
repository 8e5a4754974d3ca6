// Taking the fields of one JSON request apart, with a one-line reason for every fault: a field
// missing, of the wrong type, out of range, hex of odd length, or not known at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/serve/request_text.h"

namespace zan::tools {

// The fields of one request. Each accessor marks its field as taken; finish() then refuses any
// field nobody took, so a misspelt field is an error rather than silently ignored.
class RequestFields {
  public:
    // `where` prefixes every message, e.g. "read".
    RequestFields(const nlohmann::json& object, std::string where);

    bool has(const char* name) const;
    const nlohmann::json* raw(const char* name);  // null when absent

    std::string text(const char* name);
    std::optional<std::string> optionalText(const char* name);
    // A whole number from 0 to max.
    std::uint64_t number(const char* name, std::uint64_t max);
    std::optional<std::uint64_t> optionalNumber(const char* name, std::uint64_t max);
    // A 32-bit word: a whole number, or a text "0x..." in hexadecimal.
    std::uint32_t word(const char* name);
    std::optional<std::uint32_t> optionalWord(const char* name);
    std::optional<bool> optionalFlag(const char* name);
    std::vector<std::uint8_t> hex(const char* name, std::size_t maxBytes = kMaxRequestBytes);
    std::optional<std::vector<std::uint8_t>> optionalHex(const char* name,
                                                         std::size_t maxBytes = kMaxRequestBytes);
    // A time given as exactly one of <stem>_ns, <stem>_us, <stem>_ms, <stem>_s (whole numbers),
    // at most kMaxRequestTime. Nothing when none is given; two of them is an error.
    std::optional<sim::Nanos> optionalTime(const std::string& stem);
    sim::Nanos time(const std::string& stem);

    // Throws for the first field that no accessor took.
    void finish() const;

    [[noreturn]] void fail(const std::string& field, const std::string& why) const;

  private:
    const nlohmann::json& object_;
    std::string where_;
    std::set<std::string> taken_;
};

}  // namespace zan::tools
