/*
 * Splits a rule at its first two colons and decodes the two hex parts, returning nothing and a
 * reason in why at the first part that is unusable.
 */
#include "tools/bridge/peer_answer.h"

#include "tools/serve/request_text.h"

namespace zan::tools {

std::optional<AnswerRule> parseAnswerRule(const std::string& text, std::string* why) {
    std::size_t a = text.find(':');
    // Without a first colon b is npos as well. "A:01:02" gives a = 1 and b = 4.
    std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0) {
        *why = "'" + text + "' is not UART:REQUEST:REPLY";
        return std::nullopt;
    }
    AnswerRule rule;
    rule.uart = text.substr(0, a);
    try {
        rule.request = fromHex(text.substr(a + 1, b - a - 1), "request", 4096);
        rule.reply = fromHex(text.substr(b + 1), "reply", 4096);
    } catch (const BadRequest& e) {
        *why = "'" + text + "': " + e.what();
        return std::nullopt;
    }
    if (rule.request.empty()) {
        *why = "'" + text + "': the request must not be empty";
        return std::nullopt;
    }
    return rule;
}

}  // namespace zan::tools
