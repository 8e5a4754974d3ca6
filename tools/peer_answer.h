// A scripted peer that answers: each time the bytes it took off the line end with a request,
// it sends the reply. A character taken with a parity, framing or break error breaks the match,
// so a port at the wrong rate or format gets no answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {
class Device;
class ScriptedPeer;
}  // namespace zan::sim

namespace zan::tools {

struct AnswerRule {
    std::string uart;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
};

// "ID:REQUEST:REPLY" with REQUEST and REPLY in hex; nothing when the text is not of that form
// (why says what is wrong).
std::optional<AnswerRule> parseAnswerRule(const std::string& text, std::string* why);

class PeerAnswer {
  public:
    // Looks at the peer every `interval` of virtual time from now on.
    PeerAnswer(sim::Device& device, sim::ScriptedPeer& peer, AnswerRule rule,
               sim::Nanos interval = sim::kMillisecond);

    const AnswerRule& rule() const { return rule_; }
    std::uint64_t answers() const { return answers_; }
    // Everything the peer took off the line so far, errors dropped.
    std::vector<std::uint8_t> heard() const;

  private:
    void look();

    sim::Device& device_;
    sim::ScriptedPeer& peer_;
    AnswerRule rule_;
    sim::Nanos interval_;
    std::size_t next_ = 0;            // the first received character not looked at
    std::vector<std::uint8_t> tail_;  // the last clean characters, as many as the request
    std::uint64_t answers_ = 0;
};

}  // namespace zan::tools
