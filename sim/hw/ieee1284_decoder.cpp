#include "sim/hw/ieee1284_decoder.h"

#include <cstdio>

namespace zan::sim {

namespace {

// Event 1 of a negotiation: nSelectIn high and nAutoFd low.
bool negotiationRequested(const HostLines& h) {
    return h.nSelectIn && !h.nAutoFd;
}

// nInit low with nSelectIn low resets the peripheral (with nSelectIn high it is ECP's reverse
// request).
bool resetAsserted(const HostLines& h) {
    return !h.nInit && !h.nSelectIn;
}

bool fell(bool before, bool now) {
    return before && !now;
}

bool rose(bool before, bool now) {
    return !before && now;
}

std::string hex(const char* prefix, std::uint8_t byte) {
    char text[24];
    std::snprintf(text, sizeof text, "%s0x%02X", prefix, byte);
    return text;
}

}  // namespace

std::string Ieee1284Decoder::byteLabel(std::uint8_t byte) {
    if (byte > 0x20 && byte < 0x7F && byte != '-') return std::string(1, static_cast<char>(byte));
    return hex("", byte);
}

Ieee1284Decoder::Ieee1284Decoder(Nanos at, const HostLines& host, const PeripheralLines& peripheral)
    : host_(host), peripheral_(peripheral) {
    mode_ = resetAsserted(host) ? Mode::Reset : Mode::Compatibility;
    modes_.push_back({at, kOpen, mode_ == Mode::Reset ? "reset" : "compatibility"});
}

void Ieee1284Decoder::enter(Nanos at, Mode mode, const std::string& label) {
    static const char* const kNames[] = {"compatibility", "negotiation", "refused",
                                         "nibble",        "device_ID",   "ECP",
                                         "ECP_reverse",   "termination", "reset"};
    closeHostByte(at);
    reverse_open_ = false;
    if (!peripheral_bytes_.empty() && peripheral_bytes_.back().end == kOpen) {
        peripheral_bytes_.back().end = at;
    }
    nibbles_ = 0;
    request_latched_ = false;
    mode_ = mode;
    modes_.back().end = at;
    modes_.push_back({at, kOpen, mode == Mode::Other ? label : kNames[static_cast<int>(mode)]});
}

void Ieee1284Decoder::openHostByte(Nanos at, std::string label) {
    closeHostByte(at);
    host_bytes_.push_back({at, kOpen, std::move(label)});
    host_byte_open_ = true;
    ack_seen_ = false;
}

void Ieee1284Decoder::closeHostByte(Nanos at) {
    if (!host_byte_open_) return;
    host_bytes_.back().end = at;
    host_byte_open_ = false;
}

void Ieee1284Decoder::follow(Nanos at, const HostLines& h, const PeripheralLines& p) {
    // A reset ends whatever was under way, in every mode.
    if (mode_ == Mode::Reset) {
        if (rose(host_.nInit, h.nInit)) enter(at, Mode::Compatibility);
    } else if (resetAsserted(h) && !resetAsserted(host_)) {
        enter(at, Mode::Reset);
    } else {
        switch (mode_) {
            case Mode::Compatibility:
                compatibility(at, h, p);
                break;
            case Mode::Negotiation:
                negotiation(at, h, p);
                break;
            case Mode::Termination:
                if (rose(host_.nAutoFd, h.nAutoFd)) enter(at, Mode::Compatibility);  // [28]
                break;
            case Mode::Nibble:
            case Mode::DeviceId:
                nibble(at, h, p);
                break;
            case Mode::Ecp:
                ecp(at, h, p);
                break;
            case Mode::EcpReverse:
                ecpReverse(at, h, p);
                break;
            case Mode::Refused:
            case Mode::Other:
                if (fell(host_.nSelectIn, h.nSelectIn)) enter(at, Mode::Termination);  // [22]
                break;
            case Mode::Reset:
                break;
        }
    }
    host_ = h;
    peripheral_ = p;
}

// Print data: the byte on the data lines at the strobe's falling edge, shown until the
// peripheral's acknowledgement ends (or the next strobe).
void Ieee1284Decoder::compatibility(Nanos at, const HostLines& h, const PeripheralLines& p) {
    if (negotiationRequested(h) && !negotiationRequested(host_)) {  // [1]
        enter(at, Mode::Negotiation);
        return;
    }
    if (fell(host_.nStrobe, h.nStrobe)) {
        std::string label = byteLabel(h.dataOut ? h.data : 0xFF);
        if (peripheral_.busy) label += "!busy";
        openHostByte(at, label);
    }
    if (host_byte_open_) {
        if (fell(peripheral_.nAck, p.nAck)) ack_seen_ = true;
        if (ack_seen_ && rose(peripheral_.nAck, p.nAck)) closeHostByte(at);
    }
}

// Events 3 to 6: the extensibility byte, then the peripheral's answer in XFlag (Select) as it
// raises nAck. XFlag low accepts nibble mode (0x00); for every other request it refuses.
void Ieee1284Decoder::negotiation(Nanos at, const HostLines& h, const PeripheralLines& p) {
    if (fell(host_.nSelectIn, h.nSelectIn)) {  // the host gave up
        enter(at, Mode::Compatibility);
        return;
    }
    if (fell(host_.nStrobe, h.nStrobe)) {  // [3]
        request_ = h.data;
        request_latched_ = true;
        openHostByte(at, hex("request=", request_));
    }
    if (request_latched_ && rose(peripheral_.nAck, p.nAck)) {  // [6]
        bool xflag = p.select;
        bool accepted = request_ == 0x00 ? !xflag : xflag;
        std::uint8_t request = request_;
        if (!accepted) {
            enter(at, Mode::Refused);
        } else if (request == 0x00) {
            enter(at, Mode::Nibble);
        } else if (request == 0x04) {
            enter(at, Mode::DeviceId);
        } else if (request == 0x10 || request == 0x14) {
            enter(at, Mode::Ecp);
        } else {
            enter(at, Mode::Other, hex("mode=", request));
        }
    }
}

// Events 7 to 11: each nibble on nFault, Select, PError and Busy as nAck falls, low one first;
// a byte is shown from its first nibble to the end of its second.
void Ieee1284Decoder::nibble(Nanos at, const HostLines& h, const PeripheralLines& p) {
    if (fell(host_.nSelectIn, h.nSelectIn)) {  // [22]
        enter(at, Mode::Termination);
        return;
    }
    if (fell(peripheral_.nAck, p.nAck) && !h.nAutoFd) {  // [9]
        std::uint8_t value =
            static_cast<std::uint8_t>(p.nFault | p.select << 1 | p.pError << 2 | p.busy << 3);
        if (nibbles_ == 0) {
            low_nibble_ = value;
            byte_start_ = at;
            nibbles_ = 1;
        } else {
            reverse_byte_ = static_cast<std::uint8_t>(low_nibble_ | value << 4);
            nibbles_ = 2;
        }
    } else if (nibbles_ == 2 && rose(peripheral_.nAck, p.nAck)) {  // [11]
        peripheral_bytes_.push_back({byte_start_, at, byteLabel(reverse_byte_)});
        nibbles_ = 0;
    }
}

// ECP forward: a byte at each strobe, a command while nAutoFd is low, until the peripheral's
// Busy falls (event 37); nInit low asks for the reverse direction.
void Ieee1284Decoder::ecp(Nanos at, const HostLines& h, const PeripheralLines& p) {
    if (fell(host_.nSelectIn, h.nSelectIn)) {
        enter(at, Mode::Termination);
        return;
    }
    if (fell(host_.nInit, h.nInit) && h.nSelectIn) {  // [38, 39]
        enter(at, Mode::EcpReverse);
        return;
    }
    if (fell(host_.nStrobe, h.nStrobe)) {  // [34]
        openHostByte(at, h.nAutoFd ? byteLabel(h.data) : hex("cmd=", h.data));
    } else if (host_byte_open_ && fell(peripheral_.busy, p.busy)) {  // [37]
        closeHostByte(at);
    }
}

// ECP reverse: a byte on the peripheral's data lines as nAck falls (a command while Busy is
// low), until nAck rises again.
void Ieee1284Decoder::ecpReverse(Nanos at, const HostLines& h, const PeripheralLines& p) {
    if (fell(host_.nSelectIn, h.nSelectIn)) {
        enter(at, Mode::Termination);
        return;
    }
    if (rose(host_.nInit, h.nInit)) {  // [47]
        enter(at, Mode::Ecp);
        return;
    }
    if (fell(peripheral_.nAck, p.nAck)) {  // [43]
        peripheral_bytes_.push_back({at, kOpen, p.busy ? byteLabel(p.data) : hex("cmd=", p.data)});
        reverse_open_ = true;
    } else if (reverse_open_ && rose(peripheral_.nAck, p.nAck)) {  // [45]
        peripheral_bytes_.back().end = at;
        reverse_open_ = false;
    }
}

}  // namespace zan::sim
