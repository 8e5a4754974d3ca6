/*
 * Polls a scripted peer through the device's event queue: each look matches the characters
 * received since the last one against the request, sends the reply on a match and schedules the
 * next look.
 */
#include "sim/hw/peer_answer.h"

#include "sim/device.h"
#include "sim/hw/serial_peers.h"

namespace zan::sim {

PeerAnswer::PeerAnswer(Device& device, ScriptedPeer& peer, std::vector<std::uint8_t> request,
                       std::vector<std::uint8_t> reply, Nanos interval)
    : device_(device),
      peer_(peer),
      request_(std::move(request)),
      reply_(std::move(reply)),
      interval_(interval) {
    // Characters received before this point are never matched, though heard() still returns them.
    next_ = peer_.received().size();
    // The callback captures this, so the object must outlive the pending event.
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
        tail_.push_back(c.byte);
        if (tail_.size() > request_.size()) tail_.erase(tail_.begin());
        if (tail_ == request_) {
            peer_.send(reply_, device_.kernel().now());
            ++answers_;
            // No byte counts towards two answers: with request 7 7, receiving 7 7 7 gives one
            // reply, not two.
            tail_.clear();
        }
    }
    device_.events().after(interval_, [this] { look(); });
}

std::vector<std::uint8_t> PeerAnswer::heard() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& c : peer_.received()) {
        if (!c.parityError && !c.framingError && !c.breakSeen) bytes.push_back(c.byte);
    }
    return bytes;
}

}  // namespace zan::sim
