// Peripherals for the parallel cable, in virtual time.
//
// Ieee1284Printer is a state machine driven by the host's control lines, as IEEE 1284 lays the
// phases out: compatibility-mode printing with a Busy pulse and an nAck pulse per byte, the
// paper-out, off-line and fault conditions, negotiation (events 0-6) into nibble mode, nibble
// mode with the device ID, or ECP mode, nibble reverse transfers (7-11), ECP channel commands and
// length-prefixed reverse replies per channel (30-49), termination (22-28) and the nInit reset.
// It can also be a printer that ignores every negotiation (a device that is not 1284-capable).
//
// NoisyPeripheral drives random levels on every line each time the host looks: nonsense to test
// that a driver stays within its buffers and limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/hw/parallel_port.h"

namespace zan::sim {

struct PrinterTiming {
    Nanos busy = 10 * kMicrosecond;     // Busy pulse per byte, from the strobe's falling edge
    Nanos ack = 5 * kMicrosecond;       // nAck pulse after it; Busy falls as nAck falls
    Nanos response = 2 * kMicrosecond;  // answer to each IEEE 1284 handshake step
};

class Ieee1284Printer : public ParallelPeripheral {
  public:
    enum class Phase {
        Compatibility,
        Reset,        // nInit held low
        Negotiating,  // events 1-4
        Refused,      // negotiation answered with "not supported"; waiting for termination
        Nibble,       // nibble mode, plain or device ID
        Ecp,          // ECP forward
        EcpReverse,   // ECP reverse
        Terminating,  // events 22-27
    };
    static const char* toString(Phase phase);

    explicit Ieee1284Printer(PrinterTiming timing = {});

    // --- Conditions (any virtual time; a test or board changes them) ------------------------
    void setPaperOut(bool on);
    void setOnline(bool on);
    void setFault(bool on);
    bool paperOut() const { return paper_out_; }
    bool online() const { return online_; }
    bool fault() const { return fault_; }
    void setTiming(const PrinterTiming& timing) { timing_ = timing; }
    const PrinterTiming& timing() const { return timing_; }

    // --- IEEE 1284 -----------------------------------------------------------------------------
    // false: a device that never answers a negotiation (it still prints).
    void setNegotiates(bool on) { negotiates_ = on; }
    // false: nibble mode is refused (XFlag high at event 5 of a 0x00 request).
    void setNibbleSupported(bool on) { nibble_ = on; }
    void setEcpSupported(bool on) { ecp_ = on; }
    // The device ID as text; the printer sends it behind two big-endian length bytes that count
    // themselves. Empty: no device ID (a 0x04 request is refused).
    void setDeviceId(const std::string& text);
    // The device-ID answer byte for byte, length bytes included, however wrong they are.
    void setDeviceIdBytes(std::vector<std::uint8_t> bytes);
    // After its last byte the device keeps sending the last byte for ever.
    void setDeviceIdRepeatsForever(bool on) { id_forever_ = on; }
    // Reverse data for a plain nibble negotiation (none by default).
    void setNibbleData(std::vector<std::uint8_t> bytes) { nibble_data_ = std::move(bytes); }
    // The reply of an ECP channel as text: sent behind a length byte that counts itself.
    void setChannelText(std::uint8_t channel, const std::string& text);
    // The reply of an ECP channel byte for byte, its length byte included.
    void setChannelReply(std::uint8_t channel, std::vector<std::uint8_t> bytes);

    // --- What happened ------------------------------------------------------------------------
    const std::vector<std::uint8_t>& printed() const { return printed_; }
    const std::vector<Nanos>& printedTimes() const { return printed_at_; }
    std::string printedText() const { return std::string(printed_.begin(), printed_.end()); }
    // Writes what was printed to a file; false when the file cannot be written.
    bool writePrinted(const std::string& path) const;
    // Called for each byte printed, with the count so far; may change the conditions.
    void onPrinted(std::function<void(std::size_t count, std::uint8_t byte)> callback) {
        on_printed_ = std::move(callback);
    }
    std::size_t lostStrobes() const { return lost_strobes_; }  // strobes while not ready
    const std::vector<std::uint8_t>& negotiations() const { return requests_; }
    const std::vector<std::uint8_t>& channelCommands() const { return channel_commands_; }
    std::size_t resets() const { return resets_; }
    std::size_t terminations() const { return terminations_; }
    Phase phase() const { return phase_; }

    // --- ParallelPeripheral ------------------------------------------------------------------
    void connect(ParallelCable& cable) override;
    void disconnect() override;
    void hostChanged(const HostLines& before, const HostLines& now) override;

  private:
    struct Edges;
    // The steps of hostChanged, one per phase.
    void reset();
    void compatibilityStep(const Edges& e, const HostLines& before, const HostLines& now);
    void negotiationStep(const Edges& e, const HostLines& now);
    void beginTermination();
    void nibbleStep(const Edges& e, const HostLines& now);
    void ecpStep(const Edges& e, const HostLines& now);
    void ecpReverseStep(const Edges& e);

    PeripheralLines compatibilityLines() const;
    // Drives lines after the response time (at once when it is 0). Answers scheduled before a
    // reset are dropped.
    void respond(std::function<void(PeripheralLines&)> change, Nanos delay);
    void respond(std::function<void(PeripheralLines&)> change) {
        respond(std::move(change), timing_.response);
    }
    void enterCompatibility(Nanos delay);
    void strobe(const HostLines& now);
    void decide();
    // Reverse data of the nibble mode in force.
    bool reverseAvailable() const;
    std::uint8_t reverseByte() const;
    void showNibble();
    void ecpStrobe(const HostLines& now);
    void ecpReverseNext();

    PrinterTiming timing_;
    ParallelCable* cable_ = nullptr;
    PeripheralLines out_;
    std::uint64_t epoch_ = 0;  // bumped by every reset; stale answers check it

    bool paper_out_ = false;
    bool online_ = true;
    bool fault_ = false;
    bool printing_ = false;  // inside a Busy pulse
    bool ack_low_ = false;

    bool negotiates_ = true;
    bool nibble_ = true;
    bool ecp_ = true;
    std::vector<std::uint8_t> device_id_;  // with its length bytes; empty = none
    bool id_forever_ = false;
    std::vector<std::uint8_t> nibble_data_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> channels_;

    Phase phase_ = Phase::Compatibility;
    std::uint8_t request_ = 0;  // extensibility byte latched at event 3
    bool request_latched_ = false;
    bool xflag_ = false;
    bool id_mode_ = false;         // nibble mode serves the device ID
    std::size_t reverse_pos_ = 0;  // next byte of the reverse data
    int nibble_index_ = 0;         // 0: low nibble next, 1: high nibble next
    bool nibble_shown_ = false;
    bool ecp_setup_ = false;  // ECP: waiting for event 30
    std::uint8_t channel_ = 0;
    std::size_t ecp_pos_ = 0;
    bool ecp_byte_shown_ = false;
    bool ecp_ack_high_ = false;  // ECP reverse: nAck high again after event 44

    std::vector<std::uint8_t> printed_;
    std::vector<Nanos> printed_at_;
    std::function<void(std::size_t, std::uint8_t)> on_printed_;
    std::size_t lost_strobes_ = 0;
    std::vector<std::uint8_t> requests_;
    std::vector<std::uint8_t> channel_commands_;
    std::size_t resets_ = 0;
    std::size_t terminations_ = 0;
};

class NoisyPeripheral : public ParallelPeripheral {
  public:
    explicit NoisyPeripheral(std::uint64_t seed) : rng_(seed) {}
    void connect(ParallelCable& cable) override { cable_ = &cable; }
    void disconnect() override { cable_ = nullptr; }
    void hostChanged(const HostLines&, const HostLines&) override {}
    void sampling() override;
    std::size_t samples() const { return samples_; }

  private:
    ParallelCable* cable_ = nullptr;
    std::mt19937_64 rng_;
    std::size_t samples_ = 0;
};

}  // namespace zan::sim
