// A bridged COM port served on a TCP port of the loopback address, to one client at a time,
// with the Telnet COM-PORT-OPTION of RFC 2217: line settings, flow control, DTR, RTS and break,
// purges, line-state and modem-state notifications under their masks, and flow-control
// suspend and resume. Every answer carries what the port took. A client that does not speak
// Telnet gets a plain byte stream.
//
// The port's data is gathered before it is sent: a segment leaves once no new byte came for
// about two character times at the port's rate (at least kGatherMin, at most kGatherMax), once
// the oldest byte waited kHoldMax, or once kSegmentBytes are gathered. TCP_NODELAY stays on, so
// answers leave at once.
//
// No client can make the endpoint keep without limit what it sends or fails to read: a
// subnegotiation is bounded (see TelnetComPort), a client whose answers pile up past
// kAnswerLimit is not read until it takes them and is disconnected when it has taken nothing
// for kStuckLimit, a reset connection is not read further, and any further client is refused
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/bridge/port_bridge.h"
#include "tools/endpoints/host_endpoint.h"
#include "tools/endpoints/telnet_com_port.h"

namespace zan::tools {

class Rfc2217Endpoint final : public HostEndpoint {
  public:
    Rfc2217Endpoint(PortBridge& port, BridgeLog& log);
    ~Rfc2217Endpoint() override;
    Rfc2217Endpoint(const Rfc2217Endpoint&) = delete;
    Rfc2217Endpoint& operator=(const Rfc2217Endpoint&) = delete;

    // Listens on 127.0.0.1:tcpPort (0: a port the system picks). Gives the reason on failure.
    std::optional<std::string> listen(std::uint16_t tcpPort);
    std::uint16_t tcpPort() const { return tcp_port_; }

    static constexpr std::size_t kSegmentBytes = 1024;
    static constexpr std::chrono::microseconds kGatherMin{1000};
    static constexpr std::chrono::microseconds kGatherMax{20000};
    static constexpr std::chrono::microseconds kHoldMax{20000};
    static constexpr std::size_t kAnswerLimit = 16384;
    static constexpr std::chrono::seconds kStuckLimit{10};

    std::string where() const override;
    std::vector<pollfd> pollFds() override;
    void service(const std::vector<pollfd>& polled) override;
    std::chrono::steady_clock::time_point serviceBy() const override;
    std::string summary() const override;

  private:
    struct Pending {
        std::uint8_t code;   // the command answered once the port is done
        std::uint8_t value;  // SET-CONTROL: what was asked
        int left = 1;        // outcomes still to come (a purge of both directions has two)
    };
    using Clock = std::chrono::steady_clock;
    void accept();
    bool clientGone();
    void take(int fd, const std::string& peer);
    void dropClient(const std::string& why);
    void readClient();
    // SET-CONTROL's signal values: the query, on and off, and the state it last took.
    struct Signal {
        std::uint8_t query, on, off;
        PortBridge::Control line;
        bool Rfc2217Endpoint::*state;
    };
    static const Signal kSignals[];
    static const Signal* signalOf(std::uint8_t value);
    void handle(const TelnetComPort::Command& command);
    void control(std::uint8_t value);
    void purge(std::uint8_t value);
    // The command is answered once the port has done what the ticket asked.
    void later(PortBridge::Ticket ticket, std::uint8_t code, std::uint8_t value);
    void answerSignal(const Signal& signal);
    void answer(std::uint8_t code, std::vector<std::uint8_t> value);
    void answerSettings(std::uint8_t code, const DCB& dcb, std::uint8_t asked);
    void takeOutcomes();
    void notifyLineEvents();
    void notifyModemState(std::uint32_t status, bool always);
    void feedPort();
    void fillOutput();
    void writeClient();

    PortBridge& port_;
    BridgeLog& log_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::uint16_t tcp_port_ = 0;
    std::string peer_;  // "127.0.0.1:40522"
    std::unique_ptr<TelnetComPort> telnet_;
    std::vector<std::uint8_t> to_port_;  // data from the client waiting for room in the port
    std::vector<std::uint8_t> answers_;  // for the client: negotiations and answers, encoded
    std::vector<std::uint8_t> data_;     // and the port's data, encoded
    // The port's bytes being gathered: how many were seen, when the first and the last came.
    std::size_t gathered_ = 0;
    Clock::time_point first_gathered_{};
    Clock::time_point last_gathered_{};
    Clock::time_point due_ = Clock::time_point::max();
    bool asked_input_ = false;  // the last poll asked for the client's bytes
    Clock::time_point stuck_since_{};
    bool stuck_ = false;
    std::uint64_t oversized_logged_ = 0;
    std::uint64_t malformed_logged_ = 0;
    std::uint64_t segments_ = 0;  // sends that carried data
    std::uint64_t data_sent_ = 0;
    std::uint64_t refused_ = 0;  // clients turned away
    std::map<PortBridge::Ticket, std::shared_ptr<Pending>> pending_;
    bool suspended_ = false;  // the client asked for a pause in the data it gets
    std::uint8_t line_mask_ = 0;
    std::uint8_t modem_mask_ = rfc2217::kEveryModemState;
    std::uint32_t modem_status_ = 0;  // as last notified
    bool dtr_ = true;                 // as last set through the port
    bool rts_ = true;
    bool break_ = false;
};

}  // namespace zan::tools
