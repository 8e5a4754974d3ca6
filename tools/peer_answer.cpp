/*
 * Parses a request and reply rule, then plays it on a simulated peer by polling. Each look() takes
 * the characters received since the last one, matches them against the request, sends the reply on
 * a match and schedules the next look().
 */
#include "tools/peer_answer.h"

#include "sim/device.h"
#include "sim/hw/serial_peers.h"
#include "tools/request_fields.h"

namespace zan::tools {

// The text is split at its first two colons. why is written on each failure, so it must not be
// null.
std::optional<AnswerRule> parseAnswerRule(const std::string& text, std::string* why) {
    std::size_t a = text.find(':');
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
    // An empty request would equal the empty tail_ after every clean character and be answered
    // each time.
    if (rule.request.empty()) {
        *why = "'" + text + "': the request must not be empty";
        return std::nullopt;
    }
    return rule;
}

PeerAnswer::PeerAnswer(sim::Device& device, sim::ScriptedPeer& peer, AnswerRule rule,
                       sim::Nanos interval)
    : device_(device), peer_(peer), rule_(std::move(rule)), interval_(interval) {
    // Characters received before construction are skipped and get no answer.
    next_ = peer_.received().size();
    // The callback holds this, so the object must stay in place while the device's events can
    // still run.
    device_.events().after(interval_, [this] { look(); });
}

void PeerAnswer::look() {
    const auto& received = peer_.received();
    for (; next_ < received.size(); ++next_) {
        const auto& c = received[next_];
        if (c.parityError || c.framingError || c.breakSeen) {
            tail_.clear();
            continue;
        }
        const auto& want = rule_.request;
        tail_.push_back(c.byte);
        // Keeps a sliding window: for request 01 02, the input 01 01 02 drops the first 01 and
        // matches.
        if (tail_.size() > want.size()) tail_.erase(tail_.begin());
        if (tail_ == want) {
            peer_.send(rule_.reply, device_.kernel().now());
            ++answers_;
            // Matches do not overlap: for request AA AA, three AA give one answer and a fourth
            // gives the second.
            tail_.clear();
        }
    }
    device_.events().after(interval_, [this] { look(); });
}

// Reads from the peer's first character, including those from before construction that look()
// skips.
std::vector<std::uint8_t> PeerAnswer::heard() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& c : peer_.received()) {
        if (!c.parityError && !c.framingError && !c.breakSeen) bytes.push_back(c.byte);
    }
    return bytes;
}

}  // namespace zan::tools
