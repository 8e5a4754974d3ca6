// What plugs onto a UART's serial line: a loopback plug, a null-modem cable to another UART, a
// scripted device and a host pseudo-terminal. Each drives the UART's RX pin and modem inputs and
// hears its TX pin and modem outputs; none knows anything of the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/clock.h"
#include "sim/hw/serial_line.h"
#include "sim/hw/uart16550.h"

namespace zan::sim {

class Kernel;

class SerialPeer {
  public:
    virtual ~SerialPeer() = default;
    virtual const char* kind() const = 0;
};

// TX to RX, RTS to CTS, DTR to DSR and DCD.
class LoopbackPlug final : public SerialPeer {
  public:
    explicit LoopbackPlug(Uart16550& uart);
    ~LoopbackPlug() override;
    const char* kind() const override { return "loopback"; }

  private:
    void follow();
    Uart16550& uart_;
    int watch_;
};

// TX and RX crossed, RTS to the other's CTS, DTR to the other's DSR and DCD.
class NullModemCable final : public SerialPeer {
  public:
    NullModemCable(Uart16550& a, Uart16550& b);
    ~NullModemCable() override;
    const char* kind() const override { return "null_modem"; }
    Uart16550& end(int which) { return which == 0 ? a_ : b_; }

  private:
    void follow();
    Uart16550& a_;
    Uart16550& b_;
    int watch_a_;
    int watch_b_;
};

// A device on the line that does what it is told at given virtual times and records what
// arrives. It sends and listens at its own format, or, when none is set, at whatever the UART
// is programmed to when each character starts. It asserts CTS, DSR and DCD until told otherwise.
class ScriptedPeer final : public SerialPeer {
  public:
    ScriptedPeer(EventQueue& events, Uart16550& uart);
    ~ScriptedPeer() override;
    const char* kind() const override { return "scripted"; }

    void setFormat(std::optional<LineFormat> format);
    LineFormat format() const;  // the one in force now

    // Each queues characters to go out back to back from `at` (absolute virtual time) on, after
    // whatever is queued before them.
    void send(std::vector<std::uint8_t> bytes, Nanos at);
    void sendText(std::string_view text, Nanos at);
    void sendWithParityError(std::uint8_t byte, Nanos at);
    void sendWithFramingError(std::uint8_t byte, Nanos at);  // first stop bit at space
    void sendBreak(Nanos duration, Nanos at);                // the line at space for `duration`

    enum class ModemLine { Cts, Dsr, Dcd, Ri };
    void setLine(ModemLine line, bool on, Nanos at);

    struct Received {
        Nanos at;  // when its stop bit was sampled
        std::uint8_t byte;
        bool parityError;
        bool framingError;
        bool breakSeen;
    };
    const std::vector<Received>& received() const { return received_; }
    std::string receivedText() const;
    void clearReceived() { received_.clear(); }

    // DTR and RTS as the UART drove them, each change with its time (the first entry is the
    // level when the peer was plugged in).
    struct OutputChange {
        Nanos at;
        ModemOutputs lines;
    };
    const std::vector<OutputChange>& outputChanges() const { return output_changes_; }

    SerialWire& wire() { return wire_; }
    // True while characters or breaks are still queued or on the line.
    bool sending() const;

  private:
    struct Item {
        enum Kind { Byte, Break } kind;
        std::uint8_t byte = 0;
        bool badParity = false;
        bool badStop = false;
        Nanos duration = 0;
    };
    void enqueue(Item item, Nanos at);
    void pump();
    void schedulePump(Nanos at);

    EventQueue& events_;
    Uart16550& uart_;
    SerialWire wire_;
    std::optional<LineFormat> format_;
    std::deque<Item> queue_;
    EventQueue::Id pump_event_ = 0;
    Nanos idle_from_ = 0;  // the line may carry the next start bit from here on
    std::vector<EventQueue::Id> timed_;
    FrameReceiver receiver_;
    std::vector<Received> received_;
    std::vector<OutputChange> output_changes_;
    int watch_;
};

// A host pseudo-terminal on the line: what the UART sends is written to the terminal, and what a
// host program writes to the terminal goes out to the UART, at the UART's own format. A reader
// thread posts the input to the kernel (Kernel::post), so use it with real-time pacing. CTS, DSR
// and DCD are asserted.
class PtyPeer final : public SerialPeer {
  public:
    PtyPeer(Kernel& kernel, Uart16550& uart);
    ~PtyPeer() override;
    const char* kind() const override { return "pty"; }

    // The terminal's path for host programs (e.g. /dev/pts/7); empty if it could not be opened.
    const std::string& path() const { return path_; }
    std::uint64_t bytesToHost() const { return to_host_; }
    std::uint64_t bytesFromHost() const { return from_host_; }

  private:
    void readLoop();
    void input(std::vector<std::uint8_t> bytes);  // in the device, at the current virtual time
    void pump();

    Kernel& kernel_;
    Uart16550& uart_;
    SerialWire wire_;
    FrameReceiver receiver_;
    int master_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::string path_;
    std::thread reader_;
    std::deque<std::uint8_t> pending_;
    EventQueue::Id pump_event_ = 0;
    std::uint64_t to_host_ = 0;
    std::uint64_t from_host_ = 0;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace zan::sim
