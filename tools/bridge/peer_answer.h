// The bridge's --answer rules: "ID:REQUEST:REPLY", a scripted peer (by its board id) that
// answers REQUEST with REPLY (sim/hw/peer_answer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zan::tools {

struct AnswerRule {
    std::string uart;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
};

// "ID:REQUEST:REPLY" with REQUEST and REPLY in hex; nothing when the text is not of that form
// (why says what is wrong).
std::optional<AnswerRule> parseAnswerRule(const std::string& text, std::string* why);

}  // namespace zan::tools
