// A VCD trace of one serial port's lines at bit level: TX, RX, RTS, CTS, DTR, DSR, DCD and RI,
// in nanoseconds from the start of the trace (timescale 1 ns; the header names the virtual time
// of the start). Data lines are at logic level (1 = mark, the idle level); modem lines are 1
// while asserted. Beside the wires, TX_bytes and RX_bytes are string tracks with each character
// as the UART's format decodes it ("0x41=A", "0x0D", "0x41!parity", "BREAK"), from its start bit
// to the end of its stop bits, and "-" between characters. GTKWave shows it all; sigrok's UART
// decoder reads the wires (and skips the string tracks).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/hw/serial_line.h"
#include "sim/hw/uart16550.h"

namespace zan::sim {

class SerialVcdTrace {
  public:
    // Starts recording the port's lines as they are now. RX follows the wire on the RX pin at
    // this moment; connect the peer first.
    SerialVcdTrace(EventQueue& events, Uart16550& uart);
    ~SerialVcdTrace();
    SerialVcdTrace(const SerialVcdTrace&) = delete;
    SerialVcdTrace& operator=(const SerialVcdTrace&) = delete;

    // The trace up to `until` (default: now). Bits already on the line beyond it are left out.
    std::string text() const;
    std::string text(Nanos until) const;
    bool write(const std::string& path) const;
    bool write(const std::string& path, Nanos until) const;

    // A GTKWave save file for the trace written at vcdPath: every track shown, the view on
    // the first activity (the first change after the start, or the start).
    bool writeSaveFile(const std::string& path, const std::string& vcdPath) const;

    // Number of changes recorded on a line (for tests), by name: "TX", "RX", "RTS", ...
    std::size_t changes(const std::string& line) const;

    struct Character {
        Nanos start;  // the start bit's leading edge
        Nanos end;    // the end of its stop bits
        std::string label;
    };
    // The characters decoded on TX (0) or RX (1), in order.
    const std::vector<Character>& characters(int direction) const { return decoded_[direction]; }

  private:
    struct Signal {
        std::string name;
        char id;
        std::vector<Transition> changes;  // the first is the level when recording began
    };
    void follow(Signal& s, SerialWire* wire, Nanos from);
    void samplePins();

    EventQueue& events_;
    Uart16550& uart_;
    SerialWire* tx_;
    SerialWire* rx_;
    int tx_listener_ = 0;
    int rx_listener_ = 0;
    int pin_watch_ = 0;
    std::vector<Signal> signals_;  // TX, RX, RTS, CTS, DTR, DSR, DCD, RI
    Nanos start_;
    std::vector<Character> decoded_[2];
    std::unique_ptr<FrameReceiver> decoders_[2];
};

}  // namespace zan::sim
