// The server side of Telnet with the COM-PORT-OPTION (RFC 2217), as bytes in and bytes out; the
// socket and the port are someone else's.
//
// A connection whose client opens with a Telnet negotiation (IAC and WILL, WONT, DO, DONT or SB)
// speaks Telnet: data bytes 0xFF are doubled both ways, options are negotiated, and the client's
// COM-PORT-OPTION subnegotiations come out as commands. Any other connection is a plain byte
// stream for its whole life, as a client such as nc expects. The server never starts a
// negotiation itself.
//
// A subnegotiation is kept up to kMaxSubnegotiation bytes; a longer one is dropped whole when
// it ends, and counted. An IAC inside a subnegotiation followed by anything but IAC or SE (a
// subnegotiation begun inside another, a negotiation) ends the unfinished one unheard and is
// then taken as the command it is; nothing of either becomes data.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/endpoints/rfc2217.h"

namespace zan::tools {

class TelnetComPort {
  public:
    static constexpr std::size_t kMaxSubnegotiation = 256;

    struct Command {
        std::uint8_t code = 0;  // rfc2217::Command
        std::vector<std::uint8_t> value;
    };

    // Takes bytes from the client: data to `data`, COM-PORT-OPTION commands to `commands`,
    // negotiation answers to `reply` (to send to the client as they are).
    void receive(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                 std::vector<Command>& commands, std::vector<std::uint8_t>& reply);

    bool telnet() const { return mode_ == Mode::Telnet; }
    // True once the option is agreed; then the server may notify.
    bool comPortAgreed() const { return com_port_; }
    // True when comPortAgreed() turned true in the last receive().
    bool comPortJustAgreed() const { return just_agreed_; }
    // Subnegotiations dropped as too long or unfinished, since the start.
    std::uint64_t oversized() const { return oversized_; }
    std::uint64_t malformed() const { return malformed_; }

    // Data for the client, escaped when the connection speaks Telnet.
    void encodeData(const std::uint8_t* bytes, std::size_t count,
                    std::vector<std::uint8_t>& out) const;
    // IAC SB COM-PORT-OPTION (code + 100) value IAC SE, the value escaped.
    static void encodeAnswer(std::uint8_t code, const std::vector<std::uint8_t>& value,
                             std::vector<std::uint8_t>& out);

  private:
    enum class Mode { Unknown, Plain, Telnet };
    enum class State { Data, Iac, Option, Sub, SubIac };
    void negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void subnegotiation(std::vector<Command>& commands);
    void afterIac(std::uint8_t b, std::vector<std::uint8_t>& data);

    Mode mode_ = Mode::Unknown;
    bool first_iac_ = false;  // the client's first byte was IAC; its second decides
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    bool sub_too_long_ = false;
    std::uint64_t oversized_ = 0;
    std::uint64_t malformed_ = 0;
    // Options in force: what the server does (WILL) and what the client does (DO).
    bool ours_[256] = {};
    bool theirs_[256] = {};
    bool com_port_ = false;
    bool just_agreed_ = false;
};

}  // namespace zan::tools
