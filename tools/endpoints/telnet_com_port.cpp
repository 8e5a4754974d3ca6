/*
 * Decodes a client's byte stream one byte at a time and encodes what goes back. receive() first
 * settles whether the stream is plain or Telnet, then runs a state machine that splits Telnet into
 * data, negotiations and subnegotiations. Mode, state and a half-read subnegotiation are kept in
 * members, so a sequence may be cut anywhere between two calls. Output vectors are appended to,
 * not cleared, and encodeData() follows the mode that receive() settled.
 */
#include "tools/endpoints/telnet_com_port.h"

namespace zan::tools {

using namespace rfc2217;

namespace {

bool supported(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

}  // namespace

void TelnetComPort::receive(const std::uint8_t* bytes, std::size_t count,
                            std::vector<std::uint8_t>& data, std::vector<Command>& commands,
                            std::vector<std::uint8_t>& reply) {
    // Cleared even for an empty call, so the caller must read the flag before it calls receive()
    // again.
    just_agreed_ = false;
    if (count == 0) return;
    std::size_t i = 0;
    if (mode_ == Mode::Unknown) {
        // Telnet only when the client opens with a negotiation: IAC and WILL, WONT, DO, DONT
        // or SB. A stream that merely starts with 0xFF stays plain.
        if (!first_iac_) {
            if (bytes[0] != kIac) {
                mode_ = Mode::Plain;
            } else {
                // The IAC is held back here rather than passed on. If it came alone, the next call
                // finds the deciding byte at index 0.
                first_iac_ = true;
                i = 1;
                if (count == 1) return;
            }
        }
        if (first_iac_ && mode_ == Mode::Unknown) {
            std::uint8_t next = bytes[i];
            // The range check relies on SB, WILL, WONT, DO and DONT being consecutive, 250 to 254.
            // A second IAC (255) lies outside it, so a stream opening with FF FF is plain.
            if (next >= kSb && next <= kDont) {
                mode_ = Mode::Telnet;
                // i stays on the deciding byte, and the loop below reads it as the one after an
                // IAC.
                state_ = State::Iac;
            } else {
                mode_ = Mode::Plain;
                // The held IAC was data after all; it must go out before the rest, which starts at
                // i.
                data.push_back(kIac);
            }
        }
    }
    if (mode_ == Mode::Plain) {
        data.insert(data.end(), bytes + i, bytes + count);
        return;
    }
    for (; i < count; ++i) {
        std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    data.push_back(b);
                }
                break;
            case State::Iac:
                afterIac(b, data);
                break;
            case State::Option:
                negotiate(verb_, b, reply);
                state_ = State::Data;
                break;
            case State::Sub:
                // The limit counts unescaped bytes, option and command code included: 256 are
                // kept, the 257th only sets the flag. The state stays Sub, so the excess is
                // swallowed and does not turn into data.
                if (b == kIac) {
                    state_ = State::SubIac;
                } else if (sub_.size() < kMaxSubnegotiation) {
                    sub_.push_back(b);
                } else {
                    sub_too_long_ = true;
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    if (sub_.size() < kMaxSubnegotiation) {
                        sub_.push_back(b);
                    } else {
                        sub_too_long_ = true;
                    }
                    state_ = State::Sub;
                } else if (b == kSe) {
                    if (sub_too_long_) {
                        ++oversized_;
                    } else {
                        subnegotiation(commands);
                    }
                    sub_.clear();
                    sub_too_long_ = false;
                    state_ = State::Data;
                } else {
                    // Unfinished: dropped; the IAC and this byte are a command of their own.
                    ++malformed_;
                    sub_.clear();
                    sub_too_long_ = false;
                    // sub_ is emptied first because b may be SB, which opens a new subnegotiation
                    // at once.
                    afterIac(b, data);
                }
                break;
        }
    }
}

// Shared by the Iac and SubIac states. Every path sets state_, so callers need not.
void TelnetComPort::afterIac(std::uint8_t b, std::vector<std::uint8_t>& data) {
    if (b == kIac) {
        data.push_back(b);
        state_ = State::Data;
    } else if (b >= kWill && b <= kDont) {
        verb_ = b;
        state_ = State::Option;
    } else if (b == kSb) {
        sub_.clear();
        sub_too_long_ = false;
        state_ = State::Sub;
    } else {
        state_ = State::Data;  // NOP, go-ahead and the like: nothing to do
    }
}

// A first WILL for a supported option is recorded and gets DO; the same WILL again gets nothing.
// An unsupported option is refused each time and never recorded, so a later WONT or DONT for it
// goes unanswered.
void TelnetComPort::negotiate(std::uint8_t verb, std::uint8_t option,
                              std::vector<std::uint8_t>& reply) {
    auto send = [&](std::uint8_t answer) { reply.insert(reply.end(), {kIac, answer, option}); };
    // Each side answers only a change of state, so negotiations never loop.
    switch (verb) {
        case kWill:
            if (!supported(option)) {
                send(kDont);
            } else if (!theirs_[option]) {
                theirs_[option] = true;
                send(kDo);
            }
            break;
        case kWont:
            if (theirs_[option]) {
                theirs_[option] = false;
                send(kDont);
            }
            break;
        case kDo:
            if (!supported(option)) {
                send(kWont);
            } else if (!ours_[option]) {
                ours_[option] = true;
                send(kWill);
            }
            break;
        case kDont:
            if (ours_[option]) {
                ours_[option] = false;
                send(kWont);
            }
            break;
    }
    // Agreement in either direction is enough. A client that sends both WILL and DO raises the
    // flag only at the first, and com_port_ falls back once both directions are withdrawn.
    bool agreed = ours_[kComPort] || theirs_[kComPort];
    if (agreed && !com_port_) just_agreed_ = true;
    com_port_ = agreed;
}

// Needs the option byte and a command code; anything shorter, or for another option, is ignored
// without being counted. The value may be empty.
void TelnetComPort::subnegotiation(std::vector<Command>& commands) {
    if (sub_.size() < 2 || sub_[0] != kComPort) return;
    Command c;
    c.code = sub_[1];
    c.value.assign(sub_.begin() + 2, sub_.end());
    commands.push_back(std::move(c));
}

// Until the mode is settled the bytes go out unescaped, as for a plain stream.
void TelnetComPort::encodeData(const std::uint8_t* bytes, std::size_t count,
                               std::vector<std::uint8_t>& out) const {
    if (mode_ != Mode::Telnet) {
        out.insert(out.end(), bytes, bytes + count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac) out.push_back(kIac);
    }
}

// The value is escaped because a 0xFF in it would otherwise be read as the start of a command: a
// value of FF goes out as FF FF before the closing IAC SE.
void TelnetComPort::encodeAnswer(std::uint8_t code, const std::vector<std::uint8_t>& value,
                                 std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {kIac, kSb, kComPort, static_cast<std::uint8_t>(code + kServerOffset)});
    for (std::uint8_t b : value) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

}  // namespace zan::tools
