/*
 * Simulates an IEEE 1284 printer that reacts to edges on the host's control lines and answers on
 * the cable in virtual time. hostChanged turns two line states into edges, gives a reset priority
 * and hands the rest to the step of the current phase. The steps change phase and positions at
 * once, while the visible lines usually follow later through respond, which edits the shared out_
 * and drives it. An epoch number ties each scheduled answer to the state it was made for. Until
 * connect supplies a cable, nothing is driven. A second peripheral puts random levels on its cable
 * at each sample.
 */
#include "sim/hw/ieee1284_peripherals.h"

#include <algorithm>
#include <fstream>

namespace zan::sim {

// What changed on the host's control lines in one step.
struct Ieee1284Printer::Edges {
    bool strobeFell, strobeRose, autoFdFell, autoFdRose, initFell, initRose, selectInFell;

    // Several flags can be true at once, since one step may move more than one line. A line that
    // keeps its level sets none, so holding it low does not repeat a step.
    Edges(const HostLines& b, const HostLines& n)
        : strobeFell(b.nStrobe && !n.nStrobe),
          strobeRose(!b.nStrobe && n.nStrobe),
          autoFdFell(b.nAutoFd && !n.nAutoFd),
          autoFdRose(!b.nAutoFd && n.nAutoFd),
          initFell(b.nInit && !n.nInit),
          initRose(!b.nInit && n.nInit),
          selectInFell(b.nSelectIn && !n.nSelectIn) {}
};

namespace {

// nInit low while nSelectIn is low resets the peripheral; with nSelectIn high it is the ECP
// reverse request.
bool resetAsserted(const HostLines& lines) {
    return !lines.nInit && !lines.nSelectIn;
}

// Event 1: nSelectIn high and nAutoFd low.
bool negotiationRequested(const HostLines& lines) {
    return lines.nSelectIn && !lines.nAutoFd;
}

}  // namespace

const char* Ieee1284Printer::toString(Phase phase) {
    switch (phase) {
        case Phase::Compatibility:
            return "compatibility";
        case Phase::Reset:
            return "reset";
        case Phase::Negotiating:
            return "negotiating";
        case Phase::Refused:
            return "refused";
        case Phase::Nibble:
            return "nibble";
        case Phase::Ecp:
            return "ecp";
        case Phase::EcpReverse:
            return "ecp-reverse";
        case Phase::Terminating:
            return "terminating";
    }
    return "?";
}

Ieee1284Printer::Ieee1284Printer(PrinterTiming timing) : timing_(timing) {}

void Ieee1284Printer::setDeviceId(const std::string& text) {
    device_id_.clear();
    if (text.empty()) return;
    // The length must fit in its two bytes, so text beyond 65533 characters is cut. A
    // six-character text gives length 8, stored as 0x00 0x08 before the text.
    std::size_t length = std::min<std::size_t>(text.size() + 2, 0xFFFF);
    device_id_.push_back(static_cast<std::uint8_t>(length >> 8));
    device_id_.push_back(static_cast<std::uint8_t>(length & 0xFF));
    device_id_.insert(device_id_.end(), text.begin(), text.begin() + (length - 2));
}

void Ieee1284Printer::setDeviceIdBytes(std::vector<std::uint8_t> bytes) {
    device_id_ = std::move(bytes);
}

void Ieee1284Printer::setChannelText(std::uint8_t channel, const std::string& text) {
    // One length byte leaves room for 254 characters, and longer text is cut. "OK" becomes 0x03
    // 0x4F 0x4B; empty text becomes the single byte 0x01.
    std::size_t length = std::min<std::size_t>(text.size() + 1, 0xFF);
    std::vector<std::uint8_t> reply;
    reply.push_back(static_cast<std::uint8_t>(length));
    reply.insert(reply.end(), text.begin(), text.begin() + (length - 1));
    channels_[channel] = std::move(reply);
}

void Ieee1284Printer::setChannelReply(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    channels_[channel] = std::move(bytes);
}

bool Ieee1284Printer::writePrinted(const std::string& path) const {
    std::ofstream file(path, std::ios::binary);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(printed_.data()),
               static_cast<std::streamsize>(printed_.size()));
    return static_cast<bool>(file);
}

// The condition is stored in every phase but shown at once only in compatibility mode, because
// during negotiation and transfers the same lines carry handshake answers. Otherwise it appears
// when compatibilityLines is next driven. setOnline and setFault work the same way.
void Ieee1284Printer::setPaperOut(bool on) {
    paper_out_ = on;
    if (phase_ == Phase::Compatibility)
        respond([this](PeripheralLines& l) { l = compatibilityLines(); }, 0);
}

void Ieee1284Printer::setOnline(bool on) {
    online_ = on;
    if (phase_ == Phase::Compatibility)
        respond([this](PeripheralLines& l) { l = compatibilityLines(); }, 0);
}

void Ieee1284Printer::setFault(bool on) {
    fault_ = on;
    if (phase_ == Phase::Compatibility)
        respond([this](PeripheralLines& l) { l = compatibilityLines(); }, 0);
}

// Builds the complete state from the flags and the phase, so callers replace all lines together.
// Paper out while online gives Busy, PError and Select high and nFault low; going off-line instead
// drops Select and leaves PError low.
PeripheralLines Ieee1284Printer::compatibilityLines() const {
    bool error = paper_out_ || !online_ || fault_;
    PeripheralLines lines;
    lines.busy = printing_ || error || phase_ == Phase::Reset;
    lines.nAck = !ack_low_;
    lines.pError = paper_out_;
    lines.select = online_;
    lines.nFault = !error;
    lines.data = 0xFF;
    return lines;
}

void Ieee1284Printer::connect(ParallelCable& cable) {
    cable_ = &cable;
    // Answers scheduled for an earlier connection must not reach this cable. The cable is held by
    // pointer and has to stay alive until disconnect.
    ++epoch_;
    phase_ = Phase::Compatibility;
    out_ = compatibilityLines();
    cable.drive(out_);
}

void Ieee1284Printer::disconnect() {
    ++epoch_;
    cable_ = nullptr;
}

// The epoch is copied now and compared when the answer is due, so an answer overtaken by a reset,
// a reconnection or an abandoned negotiation does nothing. change edits the lines as they stand at
// that later moment and so sets only those that move. The callback holds this, so the printer must
// outlive its pending events.
void Ieee1284Printer::respond(std::function<void(PeripheralLines&)> change, Nanos delay) {
    if (!cable_) return;
    std::uint64_t epoch = epoch_;
    auto apply = [this, change = std::move(change), epoch] {
        if (epoch != epoch_ || !cable_) return;
        change(out_);
        cable_->drive(out_);
    };
    if (delay == 0) {
        apply();
    } else {
        cable_->events().after(delay, std::move(apply));
    }
}

// The phase changes now and the lines after the delay, so a strobe in between already counts as
// print data. compatibilityLines runs when the answer is due and picks up conditions changed
// meanwhile.
void Ieee1284Printer::enterCompatibility(Nanos delay) {
    phase_ = Phase::Compatibility;
    nibble_shown_ = false;
    ecp_byte_shown_ = false;
    ecp_ack_high_ = false;
    respond([this](PeripheralLines& l) { l = compatibilityLines(); }, delay);
}

// The host's lines changed: a reset first, whatever the phase; otherwise the step of the phase
// under way.
void Ieee1284Printer::hostChanged(const HostLines& before, const HostLines& now) {
    Edges e(before, now);

    // Only a rise of nInit leaves the reset; strobes and other edges are ignored until then.
    if (phase_ == Phase::Reset) {
        if (e.initRose) enterCompatibility(timing_.response);
        return;
    }
    // Must precede the phase steps: in ECP reverse nInit is already low, so a fall of nSelectIn
    // completes the reset condition and would otherwise be taken for a termination.
    if (resetAsserted(now) && !resetAsserted(before)) {
        reset();
        return;
    }

    switch (phase_) {
        case Phase::Compatibility:
            compatibilityStep(e, before, now);
            break;
        case Phase::Negotiating:
            negotiationStep(e, now);
            break;
        case Phase::Terminating:
            if (e.autoFdFell) enterCompatibility(timing_.response);  // [25] -> [26, 27]
            break;
        // A refused link still has to be terminated, so Refused shares the nSelectIn test but
        // reacts to nothing else here.
        case Phase::Refused:
        case Phase::Nibble:
        case Phase::Ecp:
        case Phase::EcpReverse:
            if (e.selectInFell) {
                beginTermination();  // [22]
            } else if (phase_ == Phase::Nibble) {
                nibbleStep(e, now);
            } else if (phase_ == Phase::Ecp) {
                ecpStep(e, now);
            } else if (phase_ == Phase::EcpReverse) {
                ecpReverseStep(e);
            }
            break;
        case Phase::Reset:
            break;
    }
}

// nInit low with nSelectIn low: whatever was under way is abandoned.
void Ieee1284Printer::reset() {
    // The new epoch cancels the callbacks that would clear printing_ and ack_low_, so both are
    // cleared here. The phase is set before respond because compatibilityLines keeps Busy high
    // during Reset.
    ++epoch_;
    ++resets_;
    phase_ = Phase::Reset;
    printing_ = false;
    ack_low_ = false;
    respond([this](PeripheralLines& l) { l = compatibilityLines(); }, 0);
}

// Printing, and event 1 of a negotiation.
void Ieee1284Printer::compatibilityStep(const Edges& e, const HostLines& before,
                                        const HostLines& now) {
    if (e.strobeFell) strobe(now);
    if (negotiates_ && negotiationRequested(now) && !negotiationRequested(before)) {
        phase_ = Phase::Negotiating;  // [1]
        // Forgets the previous negotiation's byte, so decide cannot run before a new strobe has
        // latched one.
        request_latched_ = false;
        respond([](PeripheralLines& l) {  // [2]
            l.nAck = false;
            l.pError = true;
            l.select = true;
            l.nFault = true;
        });
    }
}

// Events 3 and 4: the extensibility byte is latched, then the request is decided.
void Ieee1284Printer::negotiationStep(const Edges& e, const HostLines& now) {
    if (e.selectInFell) {
        // The host gave up before event 4: back to compatibility, no termination.
        ++epoch_;
        enterCompatibility(timing_.response);
        return;
    }
    if (e.strobeFell) {  // [3]
        request_ = now.data;
        request_latched_ = true;
        requests_.push_back(request_);
    }
    // The decision waits until both lines are high, whichever rises last.
    if (request_latched_ && now.nStrobe && now.nAutoFd && (e.strobeRose || e.autoFdRose)) {
        decide();  // [4]
    }
}

// [22] -> [23, 24]: nAck low, Select the inverse of XFlag.
void Ieee1284Printer::beginTermination() {
    phase_ = Phase::Terminating;
    ++terminations_;
    // xflag_ is what decide answered: low after an accepted plain nibble request, so Select goes
    // high here; high after accepted ECP or device ID, so Select goes low.
    bool select = !xflag_;
    respond([select](PeripheralLines& l) {
        l.busy = true;
        l.nFault = true;
        l.nAck = false;
        l.select = select;
        l.data = 0xFF;
    });
}

// Nibble reverse transfer: each nibble shown on the status lines, low one first.
void Ieee1284Printer::nibbleStep(const Edges& e, const HostLines& now) {
    // With no data left the fall gets no answer, and nibble_shown_ stays false so that the next
    // rise is not taken for event 10.
    if (e.autoFdFell && now.nSelectIn && reverseAvailable()) {  // [7]
        nibble_shown_ = true;
        respond([this](PeripheralLines& l) {  // [8, 9]
            std::uint8_t byte = reverseByte();
            // For byte 0x4D the low nibble 0xD sets nFault, PError and Busy high and Select low;
            // the high nibble 0x4 then sets only PError high.
            std::uint8_t nibble = nibble_index_ == 0 ? byte & 0x0F : byte >> 4;
            l.nFault = nibble & 0x01;
            l.select = nibble & 0x02;
            l.pError = nibble & 0x04;
            l.busy = nibble & 0x08;
            l.nAck = false;
        });
    } else if (e.autoFdRose && nibble_shown_) {  // [10]
        nibble_shown_ = false;
        if (nibble_index_ == 0) {
            nibble_index_ = 1;
            respond([](PeripheralLines& l) { l.nAck = true; });  // [11]
        } else {
            nibble_index_ = 0;
            // The byte is finished only after its second nibble, so the position moves here and
            // the answer describes the byte after it: nFault and PError low announce one, both
            // high end the data.
            ++reverse_pos_;
            bool more = reverseAvailable();
            respond([more](PeripheralLines& l) {  // [11], and data available or not
                l.nAck = true;
                l.nFault = !more;
                l.pError = !more;
            });
        }
    }
}

// ECP forward: the setup phase, the reverse request, channel commands.
void Ieee1284Printer::ecpStep(const Edges& e, const HostLines& now) {
    if (ecp_setup_) {
        if (e.autoFdFell) {  // [30]
            ecp_setup_ = false;
            respond([](PeripheralLines& l) { l.pError = true; });  // [31]
        }
    } else if (e.initFell && now.nSelectIn) {  // [39] reverse request
        phase_ = Phase::EcpReverse;
        // Each turn to reverse sends the channel's reply again from its first byte.
        ecp_pos_ = 0;
        ecp_byte_shown_ = false;
        ecp_ack_high_ = false;
        respond([](PeripheralLines& l) { l.pError = false; });  // [40]
        // PError falls after one response time and the first byte follows after two, by default 2
        // and 4 microseconds, so the host sees the direction change before any data.
        ecpReverseNext();
    } else {
        if (e.strobeFell) ecpStrobe(now);                                       // [34] -> [35]
        if (e.strobeRose) respond([](PeripheralLines& l) { l.busy = false; });  // [37]
    }
}

// ECP reverse: one reply byte per handshake, until the host turns the link forward.
void Ieee1284Printer::ecpReverseStep(const Edges& e) {
    if (e.initRose) {  // [47] -> [49]
        phase_ = Phase::Ecp;
        ecp_byte_shown_ = false;
        ecp_ack_high_ = false;
        respond([](PeripheralLines& l) {
            l.nAck = true;
            l.pError = true;
            l.busy = false;
            l.data = 0xFF;
        });
    } else if (e.autoFdRose && ecp_byte_shown_) {  // [44] -> [45]
        // Marks this byte's nAck as raised. Only then does a fall of nAutoFd move to the next
        // byte.
        ecp_ack_high_ = true;
        respond([](PeripheralLines& l) { l.nAck = true; });
    } else if (e.autoFdFell && ecp_ack_high_) {  // [46]
        ecp_byte_shown_ = false;
        ecp_ack_high_ = false;
        ++ecp_pos_;
        ecpReverseNext();
    }
}

// Needs a connected cable, whose clock stamps the byte. A byte strobed while the printer is not
// ready gets no Busy or nAck pulse of its own.
void Ieee1284Printer::strobe(const HostLines& now) {
    if (printing_ || paper_out_ || !online_ || fault_) {
        ++lost_strobes_;  // a real printer would drop this byte too
        return;
    }
    std::uint8_t byte = now.dataOut ? now.data : 0xFF;
    Nanos at = cable_->events().now();
    printed_.push_back(byte);
    printed_at_.push_back(at);
    // Set before the lines are computed, so Busy rises in this step and a second strobe within the
    // pulse is counted as lost.
    printing_ = true;
    respond([this](PeripheralLines& l) { l = compatibilityLines(); }, 0);  // Busy high at once
    // After the busy time: nAck low and Busy low together; nAck high after the ack time.
    respond(
        [this](PeripheralLines& l) {
            // The flag changes in any phase, but the lines only in compatibility mode, since a
            // negotiation begun during the pulse uses them for its own answers. By default nAck is
            // low from 10 to 15 microseconds after the strobe.
            printing_ = false;
            ack_low_ = true;
            if (phase_ == Phase::Compatibility) l = compatibilityLines();
        },
        timing_.busy);
    respond(
        [this](PeripheralLines& l) {
            ack_low_ = false;
            if (phase_ == Phase::Compatibility) l = compatibilityLines();
        },
        timing_.busy + timing_.ack);
    // Called last because it may change the conditions: paper out set here finds this byte stored
    // and its pulse scheduled, and stops the next one.
    if (on_printed_) on_printed_(printed_.size(), byte);
}

// The meaning of XFlag depends on the request: low accepts 0x00, high accepts 0x04 and 0x10. A
// refused 0x00 is therefore answered high, and an unsupported value such as 0x14 low.
void Ieee1284Printer::decide() {
    bool accept = false;
    bool xflag = false;
    id_mode_ = false;
    switch (request_) {
        case 0x00:  // nibble mode: XFlag low accepts
            accept = nibble_;
            xflag = !accept;
            break;
        case 0x04:  // nibble mode with the device ID
            accept = nibble_ && !device_id_.empty();
            xflag = accept;
            id_mode_ = true;
            break;
        case 0x10:  // ECP mode
            accept = ecp_;
            xflag = accept;
            break;
        default:  // not supported: XFlag low
            break;
    }
    xflag_ = xflag;
    if (!accept) {
        phase_ = Phase::Refused;
        respond([xflag](PeripheralLines& l) {  // [5, 6]
            l.select = xflag;
            l.nAck = true;
        });
        return;
    }
    if (request_ == 0x10) {
        phase_ = Phase::Ecp;
        ecp_setup_ = true;
        respond([](PeripheralLines& l) {  // [5, 6]
            l.busy = false;
            l.nAck = true;
            l.pError = false;
            l.select = true;
            l.nFault = true;
        });
        return;
    }
    phase_ = Phase::Nibble;
    reverse_pos_ = 0;
    nibble_index_ = 0;
    nibble_shown_ = false;
    // Needs id_mode_ and reverse_pos_ already set, since they choose the source and the place in
    // it.
    bool available = reverseAvailable();
    respond([xflag, available](PeripheralLines& l) {  // [5, 6]
        l.select = xflag;
        l.nFault = !available;
        l.pError = !available;
        l.busy = false;
        l.nAck = true;
    });
}

bool Ieee1284Printer::reverseAvailable() const {
    if (id_mode_) {
        if (device_id_.empty()) return false;
        return id_forever_ || reverse_pos_ < device_id_.size();
    }
    return reverse_pos_ < nibble_data_.size();
}

std::uint8_t Ieee1284Printer::reverseByte() const {
    const std::vector<std::uint8_t>& source = id_mode_ ? device_id_ : nibble_data_;
    if (source.empty()) return 0xFF;
    // The position can pass the end when the ID repeats for ever, so it is held at the last byte:
    // with three bytes, position 5 reads index 2.
    return source[std::min(reverse_pos_, source.size() - 1)];
}

void Ieee1284Printer::ecpStrobe(const HostLines& now) {
    std::uint8_t byte = now.data;
    bool command = !now.nAutoFd;  // nAutoFd low marks a command byte
    // A command with its top bit set selects a channel and rewinds its reply: 0x82 selects channel
    // 2. Other commands and data bytes get only the Busy handshake and are not stored.
    if (command && (byte & 0x80)) {
        channel_ = byte & 0x7F;
        channel_commands_.push_back(byte);
        ecp_pos_ = 0;
    }
    respond([](PeripheralLines& l) { l.busy = true; });
}

void Ieee1284Printer::ecpReverseNext() {
    auto it = channels_.find(channel_);
    // Leaving here keeps ecp_byte_shown_ false and nAck high, so later nAutoFd edges are ignored
    // until the host turns the link.
    if (it == channels_.end() || ecp_pos_ >= it->second.size()) return;  // nothing more to send
    std::uint8_t byte = it->second[ecp_pos_];
    ecp_byte_shown_ = true;
    respond(
        [byte](PeripheralLines& l) {  // [43]: a data byte, Busy high
            l.data = byte;
            l.busy = true;
            l.nAck = false;
        },
        2 * timing_.response);
}

void NoisyPeripheral::sampling() {
    if (!cable_) return;
    ++samples_;
    // One draw supplies a whole sample, so a seed fixes the sequence of line states. Bits 0 to 4
    // give the status lines, bits 8 to 15 the data byte.
    std::uint64_t bits = rng_();
    PeripheralLines lines;
    lines.busy = bits & 0x01;
    lines.nAck = bits & 0x02;
    lines.pError = bits & 0x04;
    lines.select = bits & 0x08;
    lines.nFault = bits & 0x10;
    lines.data = static_cast<std::uint8_t>(bits >> 8);
    cable_->drive(lines);
}

}  // namespace zan::sim
