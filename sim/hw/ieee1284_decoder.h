// What an IEEE 1284 link carries, decoded from the cable's lines alone, as a bus analyser would:
// the mode the link is in, the bytes the host sends (print data, the extensibility byte of each
// negotiation, ECP data and commands) and the bytes the peripheral sends back (nibble mode, the
// device ID, ECP reverse data). It follows the handshakes from both sides' lines and knows
// nothing of the peripheral model.
//
// Labels have no spaces (they become VCD string values): a byte is its character when it is
// printable ("A"), else "0x0D" (also for space and '-', which is the idle mark); "request=0x04"
// is an extensibility byte, "cmd=0x80" an ECP command, a "!busy" suffix a byte strobed while the
// peripheral was busy (a printer drops it). Modes: compatibility, negotiation, refused, nibble,
// device_ID, ECP, ECP_reverse, termination, reset, and mode=0x01 for another accepted request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/hw/parallel_port.h"

namespace zan::sim {

class Ieee1284Decoder {
  public:
    struct Span {
        Nanos start;
        Nanos end;  // kOpen while it lasts
        std::string label;
    };
    static constexpr Nanos kOpen = ~Nanos(0);

    // The lines as they are when decoding begins; the link is taken to be in compatibility mode
    // (or reset, when the host holds it in reset).
    Ieee1284Decoder(Nanos at, const HostLines& host, const PeripheralLines& peripheral);
    // The lines after a change, in time order.
    void follow(Nanos at, const HostLines& host, const PeripheralLines& peripheral);

    const std::vector<Span>& modes() const { return modes_; }  // one after the other, no gaps
    const std::vector<Span>& hostBytes() const { return host_bytes_; }
    const std::vector<Span>& peripheralBytes() const { return peripheral_bytes_; }

    static std::string byteLabel(std::uint8_t byte);

  private:
    enum class Mode {
        Compatibility,
        Negotiation,
        Refused,
        Nibble,
        DeviceId,
        Ecp,
        EcpReverse,
        Termination,
        Reset,
        Other,
    };
    void enter(Nanos at, Mode mode, const std::string& label = "");
    void openHostByte(Nanos at, std::string label);
    void closeHostByte(Nanos at);
    void compatibility(Nanos at, const HostLines& h, const PeripheralLines& p);
    void negotiation(Nanos at, const HostLines& h, const PeripheralLines& p);
    void nibble(Nanos at, const HostLines& h, const PeripheralLines& p);
    void ecp(Nanos at, const HostLines& h, const PeripheralLines& p);
    void ecpReverse(Nanos at, const HostLines& h, const PeripheralLines& p);

    HostLines host_;
    PeripheralLines peripheral_;
    Mode mode_ = Mode::Compatibility;
    std::vector<Span> modes_;
    std::vector<Span> host_bytes_;
    std::vector<Span> peripheral_bytes_;
    bool host_byte_open_ = false;
    bool ack_seen_ = false;  // the open host byte's nAck pulse has begun
    std::uint8_t request_ = 0;
    bool request_latched_ = false;
    int nibbles_ = 0;  // nibbles of the byte under way
    std::uint8_t low_nibble_ = 0;
    Nanos byte_start_ = 0;
    std::uint8_t reverse_byte_ = 0;
    bool reverse_open_ = false;  // an ECP reverse byte is shown
};

}  // namespace zan::sim
