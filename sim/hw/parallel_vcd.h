// A VCD trace of the parallel cable: every line the host drives and every line the peripheral
// drives, each time one of them changes, in nanoseconds from the start of the trace (the header
// names the virtual time of the start). The data lines are single wires (D0..D7, PeripheralD0..7),
// since sigrok's VCD input stops at the first vector value; the save file groups them as the
// 8-bit buses Data[7:0] and PeripheralData[7:0]. Beside the wires, three string tracks decode
// the link (sim/hw/ieee1284_decoder.h): Mode, Host_bytes (what was printed, as characters where
// printable) and Peripheral_bytes (the device ID and other reverse data), "-" between bytes.
// Any VCD viewer (or sigrok, which skips the string tracks) reads it.
#pragma once

#include <string>
#include <vector>

#include "sim/hw/ieee1284_decoder.h"
#include "sim/hw/parallel_port.h"

namespace zan::sim {

class ParallelVcdTrace : public ParallelLineObserver {
  public:
    // Starts recording the cable's lines as they are now.
    explicit ParallelVcdTrace(ParallelCable& cable);
    ~ParallelVcdTrace() override;
    ParallelVcdTrace(const ParallelVcdTrace&) = delete;
    ParallelVcdTrace& operator=(const ParallelVcdTrace&) = delete;

    void linesChanged(Nanos at, const HostLines& host, const PeripheralLines& peripheral) override;

    std::size_t changes() const { return samples_.size(); }
    std::string text() const;
    bool write(const std::string& path) const;
    // A GTKWave save file for the trace written at vcdPath: the mode, the control lines, the
    // data buses with their decoded bytes beside them, and the view on the first bytes printed
    // (else the first bytes sent back, else every change).
    bool writeSaveFile(const std::string& path, const std::string& vcdPath) const;
    // The link as the string tracks show it.
    Ieee1284Decoder decode() const;

  private:
    struct Sample {
        Nanos at;
        HostLines host;
        PeripheralLines peripheral;
    };
    ParallelCable& cable_;
    std::vector<Sample> samples_;
};

}  // namespace zan::sim
