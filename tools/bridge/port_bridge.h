// One COM port of the simulated device, opened by the bridge as an application, and the queues
// between it and the host endpoint that serves it (a pseudo-terminal or an RFC 2217 socket).
//
// The bridge is an application of the device: it opens the port with CreateFile and works it
// with the platform's serial functions only. What the host sends is written to the port with
// WriteFile, on a simulated thread of the bridge; what ReadFile gives waits here for the host.
// Nothing is taken from the host beyond what the port can take next, and nothing is read from
// the port while the host is behind, so the port's own flow control (RTS/CTS) holds the peer
// back instead of any byte being dropped.
//
// Line settings, purges, DTR, RTS and break run on a third simulated thread, so they take effect
// while a long write runs; a write queued after a settings change waits until the change is in,
// and the writer drops what a transmit purge discarded before its next write.
// A fourth thread waits for the port's modem and line events.
//
// A port's life follows the host side: while no host program has it (the last program closed the
// terminal, the RFC 2217 client went), what the port receives is read and dropped, counted, as
// a closed port loses it; when the last program goes, what the bridge holds for it is dropped
// and the port's receive side purged, so the next program starts clean.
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

#include "sim/kernel.h"
#include "tools/bridge/terminal_line.h"

// Last, so that its macros meet none of the simulator's names.
#include <windows.h>

namespace zan::sim {
class Device;
}

namespace zan::tools {

// Lines for the user from any thread; the bridge prints them in order, each stamped with the
// wall time and the device's virtual time: "21:04:05.123 (device 12.345678 s) COM2: ...".
class BridgeLog {
  public:
    // From a simulated thread: the device's time is now.
    void add(std::string line, sim::Nanos deviceTime);
    // From a host thread: the device's time as a simulated thread last saw it.
    void add(std::string line);
    void sawDeviceTime(sim::Nanos deviceTime) { device_time_ = deviceTime; }
    std::vector<std::string> take();

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<sim::Nanos> device_time_{0};
};

// Watches, on a simulated thread of its own, how far the device's clock has fallen behind the
// wall clock, and says so when that passes kNoticeLag and again when it has caught up.
class LagWatch {
  public:
    static constexpr sim::Nanos kNoticeLag = 500 * sim::kMillisecond;
    static constexpr sim::Nanos kCaughtUp = 50 * sim::kMillisecond;
    static constexpr sim::Nanos kInterval = 100 * sim::kMillisecond;

    LagWatch(sim::Kernel& kernel, BridgeLog& log) : kernel_(kernel), log_(log) {}
    void start();
    void stop() { stopping_ = true; }
    sim::ThreadId thread() const { return thread_; }
    // Over the whole run.
    sim::Nanos worstLag() const { return worst_; }
    std::uint64_t notices() const { return notices_; }

  private:
    void loop();

    sim::Kernel& kernel_;
    BridgeLog& log_;
    sim::ThreadId thread_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<sim::Nanos> worst_{0};
    std::atomic<std::uint64_t> notices_{0};
};

// From a host thread: sets `event` inside the device at its current virtual time.
void wakeInDevice(sim::Kernel& kernel, void* event);

class PortBridge {
  public:
    // Bytes from the host waiting for the port, and from the port waiting for the host, at most.
    static constexpr std::size_t kQueueLimit = 4096;

    // wakeHost: called from any thread whenever the host side has work. uartOverruns, when
    // given, reads the count of characters the UART's receive FIFO lost (on a simulated thread).
    PortBridge(sim::Device& device, std::string name, BridgeLog& log,
               std::function<void()> wakeHost, std::function<std::uint64_t()> uartOverruns = {});
    PortBridge(const PortBridge&) = delete;
    PortBridge& operator=(const PortBridge&) = delete;

    const std::string& name() const { return name_; }

    // --- Set-up, on a simulated thread ----------------------------------------------------
    // Opens the port for reading and writing and takes its line settings.
    std::optional<std::string> openPort();
    bool portOpen() const { return port_ != INVALID_HANDLE_VALUE; }
    // Sets the port's line settings; gives the reason when the port refuses them.
    std::optional<std::string> setLine(const TerminalLine& line);

    // Outside the device: starts the port's simulated threads.
    void start();
    // Before start: what arrives while no host program has the port waits for the next one
    // (the bridge's older behaviour) instead of being dropped.
    void keepWhileClosed(bool keep) { keep_while_closed_ = keep; }
    bool keepsWhileClosed() const { return keep_while_closed_; }

    // --- Any host thread --------------------------------------------------------------------
    // The port's settings as last read back, e.g. for "9600 8N1".
    DCB dcb() const;
    std::string lineSettings() const { return describe(dcb()); }
    std::uint32_t modemStatus() const { return modem_status_; }  // MS_* bits

    // The host side's programs: the first opened the port, the last closed it. A close drops
    // what the bridge holds for the host and purges the port's receive side.
    void hostOpened();
    void hostClosed();
    bool hostPresent() const;
    // Bytes a host endpoint had taken for its program but could not hand over.
    void hostRefused(std::size_t count);
    // Bytes the endpoint itself still held for a program that went.
    void lostWhileClosed(std::size_t count);

    std::size_t roomToPort();
    void sendToPort(std::vector<std::uint8_t> bytes);
    // Up to `max` bytes the port gave, oldest first; taken away by tookFromPort.
    std::vector<std::uint8_t> peekFromPort(std::size_t max);
    std::size_t heldFromPort() const;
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
    // A change still waiting for the control thread takes a later change of the same group
    // in its place (only the latest of a run has an observer), unless bytes were sent between
    // them; changes of other groups join it, in order. So a storm of changes costs the port
    // one settings request, and the next client's change is not queued behind a thousand.
    enum class LineGroup { Rate, DataSize, Parity, StopSize, FlowOut, FlowIn, Other };
    Ticket changeLine(std::function<bool(DCB&)> patch, LineGroup group = LineGroup::Other);
    // From a terminal: a later pending change takes this one's place whole.
    Ticket changeLine(const TerminalLine& before, const TerminalLine& after);
    // PurgeTransmit: ends the port's running write, clears what it holds to send and drops what
    // the bridge holds for it. PurgeReceive: clears the port's receive side and drops what the
    // bridge holds for the host. Both take effect for the host at once.
    Ticket purge(Control which, bool hostGone = false);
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

    // Where received bytes were lost. Overruns are counted in reports (each lost at least one
    // character) and named by what held the bytes back: the bridge's buffer full (the host was
    // behind), the driver's receive ring full (the bridge's read was behind), or neither (the
    // driver did not empty the UART's FIFO in time). Bytes: the host side refused them, or no
    // host program had the port.
    struct Losses {
        std::uint64_t uartOverruns = 0;
        std::uint64_t ringFull = 0;
        std::uint64_t bridgeFull = 0;
        std::uint64_t charactersOverrun = 0;  // the UART's count, over all three
        std::uint64_t hostRefused = 0;
        std::uint64_t droppedWhileClosed = 0;
    };
    Losses losses() const;

  private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        std::uint64_t lineGeneration;  // the settings change it must follow
    };
    struct LinePatch {
        LineGroup group = LineGroup::Other;
        std::function<bool(DCB&)> patch;
        std::optional<std::pair<TerminalLine, TerminalLine>> terminal;  // before, after
    };
    struct Request {
        std::vector<Ticket> tickets;  // more than one when changes were merged
        Control control = Control::Line;
        bool on = false;
        std::vector<LinePatch> patches;
        std::uint64_t lineGeneration = 0;
    };

    void writerLoop();
    void readerLoop();
    void controlLoop();
    void watchLoop();
    Outcome perform(const Request& request);
    bool applyPatch(const std::function<bool(DCB&)>& patch);
    Ticket queueControl(Request request);
    Ticket queueLine(LinePatch patch);
    bool mergeLine(Request& pending, LinePatch& patch);
    void noteErrors(std::uint32_t errors, std::uint32_t inQueue);
    void warn(const std::string& what);
    void giveUp(const char* call);
    void reportDropped();

    sim::Device& device_;
    std::string name_;  // "COM2:"
    BridgeLog& log_;
    std::function<void()> wake_host_;
    std::function<std::uint64_t()> uart_overruns_;
    bool keep_while_closed_ = false;
    std::uint32_t ring_size_ = 0;  // the driver's receive ring

    HANDLE port_ = INVALID_HANDLE_VALUE;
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
    bool held_back_ = false;     // it did since the last error report
    bool host_present_ = false;
    std::uint64_t dropped_since_open_ = 0;  // since the last program went
    std::uint64_t reported_dropped_ = 0;
    std::optional<sim::Nanos> last_drop_report_;
    bool data_since_line_ = false;  // bytes queued since the last settings change
    std::deque<Request> requests_;
    std::vector<Outcome> outcomes_;
    std::vector<LineEvent> line_events_;
    Ticket next_ticket_ = 1;
    std::uint64_t line_requested_ = 0;   // settings changes queued
    std::uint64_t line_applied_ = 0;     // and done
    std::uint64_t tx_purges_asked_ = 0;  // transmit purges the host asked for
    // Receive purges asked for and done; the reader drops what it read across one.
    std::uint64_t rx_purges_asked_ = 0;
    std::uint64_t rx_purges_done_ = 0;
    bool closing_ = false;
    // Line-error warnings: at most one a second, with a count of what came meanwhile.
    std::optional<sim::Nanos> last_warning_;
    std::uint64_t unreported_errors_ = 0;
    std::uint64_t overruns_seen_ = 0;  // the UART's count at the last report
    Losses losses_;

    std::atomic<std::uint64_t> bytes_to_port_{0};
    std::atomic<std::uint64_t> bytes_to_host_{0};
    std::atomic<std::uint64_t> bytes_discarded_{0};
};

}  // namespace zan::tools
