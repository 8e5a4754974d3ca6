// One COM port of the simulated device exposed as a host pseudo-terminal.
//
// The bridge opens the port as an application would. What a host program writes to the
// terminal is written to the port with the device manager's write, on a simulated thread of the
// bridge; what the port's reads give is written back to the terminal. Nothing is read from the
// terminal beyond what the port can take next, and nothing is read from the port while the
// terminal is full, so the port's own flow control (RTS/CTS) holds the peer back instead of any
// byte being dropped.
//
// Two sides share the queues below: the host I/O thread (the terminal) and the port's two
// simulated threads (reader and writer). They meet under `mutex_`; a host thread wakes a
// simulated thread by posting a device event that sets the thread's kernel event.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <deque>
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
    // Bytes from the terminal waiting for the port, and from the port waiting for the
    // terminal, at most.
    static constexpr std::size_t kQueueLimit = 4096;

    // hostWake: written (8 bytes, an eventfd count) whenever the host side has work.
    PortBridge(sim::Device& device, std::string name, BridgeLog& log, int hostWake);
    ~PortBridge();
    PortBridge(const PortBridge&) = delete;
    PortBridge& operator=(const PortBridge&) = delete;

    const std::string& name() const { return name_; }

    // --- Set-up, outside the device -------------------------------------------------------
    // Makes the pseudo-terminal and keeps its terminal side open, so a host program may close
    // and reopen it. Gives the reason on failure.
    std::optional<std::string> openTerminal();
    const std::string& terminalPath() const { return terminal_path_; }
    // DIR/COM2 -> the terminal. Replaces an older link, never anything else.
    std::optional<std::string> makeLink(const std::string& dir);
    const std::string& linkPath() const { return link_path_; }
    // The port's line settings as last set, e.g. "9600 8N1".
    std::string lineSettings() const { return describe(dcb_); }

    // --- Set-up, on a simulated thread ----------------------------------------------------
    // Opens the port for reading and writing and takes its line settings.
    std::optional<std::string> openPort();
    bool portOpen() const { return handle_ != 0; }
    // Sets the port's line settings (those a terminal may not show, such as 7E1); gives the
    // reason when the port refuses them.
    std::optional<std::string> setLine(const TerminalLine& line);

    // Outside the device: gives the terminal the port's line settings and starts the port's
    // reader and writer threads.
    void start();

    // --- The host I/O thread ----------------------------------------------------------------
    int terminalFd() const { return master_; }
    short pollEvents();
    // Takes line-setting changes and bytes from the terminal, gives it the port's bytes.
    void serviceTerminal(short revents);

    // --- Shut-down ------------------------------------------------------------------------
    // On a simulated thread: closes the port, which ends the reader's and writer's calls.
    void closePort();
    std::vector<sim::ThreadId> threads() const { return {reader_, writer_}; }
    std::string summary() const;

  private:
    struct Job {
        std::vector<std::uint8_t> bytes;
        std::optional<TerminalLine> before;  // with after: a line-settings change
        std::optional<TerminalLine> after;
    };

    void writerLoop();
    void readerLoop();
    // Gives the reason when the port refuses the new settings.
    std::optional<std::string> applyLine(const TerminalLine& before, const TerminalLine& after);
    void checkTerminalLine();
    void wakeHost();

    sim::Device& device_;
    std::string name_;  // "COM2:"
    BridgeLog& log_;
    int host_wake_;

    int master_ = -1;
    int slave_ = -1;  // kept open for the life of the bridge
    std::string terminal_path_;
    std::string link_path_;
    std::optional<TerminalLine> seen_;  // the terminal's settings as last taken (host thread)

    std::uint32_t handle_ = 0;
    DCB dcb_{};  // the port's settings as last set (writer thread)
    sim::ThreadId reader_ = -1;
    sim::ThreadId writer_ = -1;
    void* reader_wake_ = nullptr;  // kernel events
    void* writer_wake_ = nullptr;

    std::mutex mutex_;                  // guards the fields below
    std::deque<Job> to_port_;           // from the terminal, oldest first
    std::size_t to_port_bytes_ = 0;     // in to_port_ and in the write in progress
    std::deque<std::uint8_t> to_host_;  // from the port
    bool reader_waits_ = false;         // the reader waits for room in to_host_
    bool closing_ = false;

    std::atomic<std::uint64_t> bytes_to_port_{0};
    std::atomic<std::uint64_t> bytes_to_host_{0};
};

}  // namespace zan::tools
