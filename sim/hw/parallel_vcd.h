// A VCD trace of the parallel cable: every line the host drives and every line the peripheral
// drives, each time one of them changes, in virtual nanoseconds. Any VCD viewer (or sigrok)
// reads it.
#pragma once

#include <string>
#include <vector>

#include "sim/hw/parallel_port.h"

namespace zan::sim {

class ParallelVcdTrace : public ParallelLineObserver {
  public:
    // Starts recording the cable's lines as they are now.
    explicit ParallelVcdTrace(ParallelCable& cable);

    void linesChanged(Nanos at, const HostLines& host, const PeripheralLines& peripheral) override;

    std::size_t changes() const { return samples_.size(); }
    std::string text() const;
    bool write(const std::string& path) const;

  private:
    struct Sample {
        Nanos at;
        HostLines host;
        PeripheralLines peripheral;
    };
    std::vector<Sample> samples_;
};

}  // namespace zan::sim
