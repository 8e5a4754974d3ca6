// A VCD trace of one serial port's lines at bit level: TX, RX, RTS, CTS, DTR, DSR, DCD and RI,
// in virtual nanoseconds (timescale 1 ns). Data lines are at logic level (1 = mark, the idle
// level); modem lines are 1 while asserted. GTKWave shows it; sigrok's UART decoder reads it.
#pragma once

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

    // Number of changes recorded on a line (for tests), by name: "TX", "RX", "RTS", ...
    std::size_t changes(const std::string& line) const;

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
};

}  // namespace zan::sim
