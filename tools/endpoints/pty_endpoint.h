// A bridged COM port served as a host pseudo-terminal. The terminal runs in packet mode, so the
// bridge learns of every flush a program makes on it: a flush of the terminal's output becomes
// a transmit purge on the port, a flush of its input a receive purge. A change of the terminal's
// settings becomes a settings change on the port.
//
// The bridge does not keep the terminal open itself: the terminal reports a hang-up while no
// program has it open, which is how the bridge learns that the last program closed it. Then
// what the terminal still held for that program is flushed too, and the bridge writes nothing
// to it until a program opens it again.
#pragma once

#include <optional>
#include <string>

#include "tools/bridge/port_bridge.h"
#include "tools/bridge/terminal_line.h"
#include "tools/endpoints/host_endpoint.h"

namespace zan::tools {

class PtyEndpoint final : public HostEndpoint {
  public:
    PtyEndpoint(PortBridge& port, BridgeLog& log);
    ~PtyEndpoint() override;
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // Makes the pseudo-terminal and gives it the port's line settings. Gives the reason on
    // failure.
    std::optional<std::string> open();
    const std::string& path() const { return terminal_path_; }
    // DIR/COM2 -> the terminal. Replaces an older link, never anything else.
    std::optional<std::string> makeLink(const std::string& dir);
    const std::string& linkPath() const { return link_path_; }

    std::string where() const override;
    std::vector<pollfd> pollFds() override;
    // Takes settings changes, flushes and bytes from the terminal, gives it the port's bytes.
    void service(const std::vector<pollfd>& polled) override;

  private:
    void checkTerminalLine();
    // Looks whether a program has the terminal open; tells the port when that changed.
    void checkHostPresence(bool hungUp);
    void flushStaleInput();

    PortBridge& port_;
    BridgeLog& log_;
    int master_ = -1;
    bool hung_up_ = true;  // no program has the terminal open
    std::string terminal_path_;
    std::string link_path_;
    std::optional<TerminalLine> seen_;  // the terminal's settings as last taken
};

}  // namespace zan::tools
