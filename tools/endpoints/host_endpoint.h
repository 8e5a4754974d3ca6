// What serves a bridged COM port on the host side: a pseudo-terminal or a TCP socket. The
// bridge's host I/O thread polls every endpoint's descriptors and lets each serve its own.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

namespace zan::tools {

class HostEndpoint {
  public:
    virtual ~HostEndpoint() = default;
    // Where host programs find it, e.g. "/dev/pts/7 /tmp/zan/COM2" or "rfc2217://127.0.0.1:4002".
    virtual std::string where() const = 0;
    // The descriptors to poll now, with the events wanted.
    virtual std::vector<pollfd> pollFds() = 0;
    // After the poll: the same entries, in the same order, with their revents.
    virtual void service(const std::vector<pollfd>& polled) = 0;
    // When it wants to be served again at the latest, whatever the poll finds.
    virtual std::chrono::steady_clock::time_point serviceBy() const {
        return std::chrono::steady_clock::time_point::max();
    }
    // A line for the bridge's closing summary, or nothing.
    virtual std::string summary() const { return {}; }
};

}  // namespace zan::tools
