// One COM port of the simulated device, opened by the bridge as an application, and the queues
// between it and the host endpoint that serves it (a pseudo-terminal or an RFC 2217 socket).
//
// What the host sends is written to the port with the device manager's write, on a simulated
// thread of the bridge; what the port's reads give waits here for the host. Nothing is taken
// from the host beyond what the port can take next, and nothing is read from the port while the
// host is behind, so the port's own flow control (RTS/CTS) holds the peer back instead of any
// byte being dropped.
//
// Line settings, purges, DTR, RTS and break run on a third simulated thread, so they take effect
// while a long write runs; a write queued after a settings change waits until the change is in.
// A fourth thread waits for the port's modem and line events.
//
// The host I/O thread and the simulated threads meet under `mutex_`; a host thread wakes a
// simulated thread by posting a device event that sets the thread's kernel event.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/comm_records.h"
#include "sim/kernel.h"
#include "tools/terminal_line.h"

namespace zan::sim {
class Device;
}

namespace zan::tools {

// Lines for the user from any thread; the bridge prints them in order.
class BridgeLog {
  public:
    void add(std::string line);
    std::vector<std::string> take();

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// From a host thread: sets `event` inside the device at its current virtual time.
void wakeInDevice(sim::Kernel& kernel, void* event);

class PortBridge {
  public:
    // Bytes from the host waiting for the port, and from the port waiting for the host, at most.
    static constexpr std::size_t kQueueLimit = 4096;

    // wakeHost: called from any thread whenever the host side has work.
    PortBridge(sim::Device& device, std::string name, BridgeLog& log,
               std::function<void()> wakeHost);
    PortBridge(const PortBridge&) = delete;
    PortBridge& operator=(const PortBridge&) = delete;

    const std::string& name() const { return name_; }

    // --- Set-up, on a simulated thread ----------------------------------------------------
    // Opens the port for reading and writing and takes its line settings.
    std::optional<std::string> openPort();
    bool portOpen() const { return handle_ != 0; }
    // Sets the port's line settings; gives the reason when the port refuses them.
    std::optional<std::string> setLine(const TerminalLine& line);

    // Outside the device: starts the port's simulated threads.
    void start();

    // --- Any host thread --------------------------------------------------------------------
    // The port's settings as last read back, e.g. for "9600 8N1".
    DCB dcb() const;
    std::string lineSettings() const { return describe(dcb()); }
    std::uint32_t modemStatus() const { return modem_status_; }  // MS_* bits

    std::size_t roomToPort();
    void sendToPort(std::vector<std::uint8_t> bytes);
    // Up to `max` bytes the port gave, oldest first; taken away by tookFromPort.
    std::vector<std::uint8_t> peekFromPort(std::size_t max);
    void tookFromPort(std::size_t count);

    // Control requests run in order on the port's control thread; each gives a ticket that
    // comes back in an Outcome once done. A settings change is also ordered with the bytes:
    // what is sent after it goes out with it.
    enum class Control { Line, PurgeTransmit, PurgeReceive, Dtr, Rts, Break };
    using Ticket = std::uint64_t;
    struct Outcome {
        Ticket ticket = 0;
        Control control = Control::Line;
        bool done = false;  // the port took it
        DCB dcb{};          // the port's settings afterwards
    };
    // patch changes the wanted DCB and gives false when nothing changes.
    Ticket changeLine(std::function<bool(DCB&)> patch);
    Ticket changeLine(const TerminalLine& before, const TerminalLine& after);
    // PurgeTransmit: ends the port's running write, clears what it holds to send and drops what
    // the bridge holds for it. PurgeReceive: clears the port's receive side and drops what the
    // bridge holds for the host. Both take effect for the host at once.
    Ticket purge(Control which);
    Ticket setSignal(Control which, bool on);  // Dtr, Rts, Break
    std::vector<Outcome> takeOutcomes();

    // Modem and line events as they came, for endpoints that report them.
    struct LineEvent {
        std::uint32_t events = 0;       // EV_* bits
        std::uint32_t modemStatus = 0;  // MS_* bits
        std::uint32_t errors = 0;       // CE_* bits
    };
    std::vector<LineEvent> takeLineEvents();

    // --- Shut-down ------------------------------------------------------------------------
    // On a simulated thread: closes the port, which ends the bridge's calls on it.
    void closePort();
    std::vector<sim::ThreadId> threads() const { return {reader_, writer_, control_, watcher_}; }
    std::string summary() const;

  private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::uint64_t lineGeneration;  // the settings change it must follow
    };
    struct Request {
        Ticket ticket = 0;
        Control control = Control::Line;
        bool on = false;
        std::function<bool(DCB&)> patch;
        std::uint64_t lineGeneration = 0;
    };

    void writerLoop();
    void readerLoop();
    void controlLoop();
    void watchLoop();
    Outcome perform(const Request& request);
    bool applyPatch(const std::function<bool(DCB&)>& patch);
    Ticket queueControl(Request request);
    void noteErrors(std::uint32_t errors);

    sim::Device& device_;
    std::string name_;  // "COM2:"
    BridgeLog& log_;
    std::function<void()> wake_host_;

    std::uint32_t handle_ = 0;
    sim::ThreadId reader_ = -1;
    sim::ThreadId writer_ = -1;
    sim::ThreadId control_ = -1;
    sim::ThreadId watcher_ = -1;
    void* reader_wake_ = nullptr;  // kernel events
    void* writer_wake_ = nullptr;
    void* control_wake_ = nullptr;
    std::atomic<std::uint32_t> modem_status_{0};

    mutable std::mutex mutex_;  // guards the fields below
    DCB dcb_{};                 // the port's settings as last read back
    std::deque<Chunk> to_port_;
    std::size_t to_port_bytes_ = 0;  // in to_port_ and in the write in progress
    std::deque<std::uint8_t> from_port_;
    bool reader_waits_ = false;  // the reader waits for room in from_port_
    std::deque<Request> requests_;
    std::vector<Outcome> outcomes_;
    std::vector<LineEvent> line_events_;
    Ticket next_ticket_ = 1;
    std::uint64_t line_requested_ = 0;  // settings changes queued
    std::uint64_t line_applied_ = 0;    // and done
    // Transmit purges: asked for by the host, and the one the write in progress was taken under.
    std::uint64_t tx_purges_asked_ = 0;
    std::uint64_t writing_under_ = 0;
    bool writing_ = false;
    // Receive purges asked for and done; the reader drops what it read across one.
    std::uint64_t rx_purges_asked_ = 0;
    std::uint64_t rx_purges_done_ = 0;
    bool closing_ = false;
    // Line-error warnings: at most one a second, with a count of what came meanwhile.
    std::optional<sim::Nanos> last_warning_;
    std::uint64_t unreported_errors_ = 0;

    std::atomic<std::uint64_t> bytes_to_port_{0};
    std::atomic<std::uint64_t> bytes_to_host_{0};
    std::atomic<std::uint64_t> bytes_discarded_{0};
};

}  // namespace zan::tools
