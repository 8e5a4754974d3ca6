// A scripted peer that answers: each time the bytes it took off the line end with a request,
// it sends the reply. A character taken with a parity, framing or break error breaks the match,
// so a port at the wrong rate or format gets no answer.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

class Device;
class ScriptedPeer;

class PeerAnswer {
  public:
    // Looks at the peer every `interval` of virtual time from now on.
    PeerAnswer(Device& device, ScriptedPeer& peer, std::vector<std::uint8_t> request,
               std::vector<std::uint8_t> reply, Nanos interval = kMillisecond);

    const std::vector<std::uint8_t>& request() const { return request_; }
    const std::vector<std::uint8_t>& reply() const { return reply_; }
    std::uint64_t answers() const { return answers_; }
    // Everything the peer took off the line so far, errors dropped.
    std::vector<std::uint8_t> heard() const;

  private:
    void look();

    Device& device_;
    ScriptedPeer& peer_;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
    Nanos interval_;
    std::size_t next_ = 0;            // the first received character not looked at
    std::vector<std::uint8_t> tail_;  // the last clean characters, as many as the request
    std::uint64_t answers_ = 0;
};

}  // namespace zan::sim
