// The stress scenario of the seed sweep: the default board with the kernel's random preemption
// on, and application threads on every port at once: counter streams through the loopback plugs
// and both ways through the null-modem cable with RTS/CTS flow control, watchers waiting on
// comm-event masks, a thread changing settings under running transfers, a port that is opened,
// written, purged, read and closed over and over, a process that exits with a wait in progress,
// a port with nothing on its line, and a printer job beside them.
//
// One run checks: every thread ends (no deadlock, no hang), the platform reports no misuse and
// no lock-order cycle, and every byte written is accounted for: a stream that nobody purges
// arrives whole and in order, or its losses show as UART overruns and CE_OVERRUN; a purged one
// arrives in order with nothing added; the printer prints exactly the job. Run the same seed
// twice (in two processes) and the trace hashes must agree.
//
// A run boots a board; each boot loads the driver afresh, so runs may follow one another in a
// process (a forked copy of it, see forked_run.h, also keeps a crash to its own run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zan::test {

struct StressResult {
    std::uint64_t seed = 0;
    std::uint64_t traceHash = 0;
    std::uint64_t virtualNs = 0;  // virtual time at the end of the run
    std::uint64_t bytesMoved = 0;
    std::vector<std::string> problems;  // empty when every check held
    bool ok() const { return problems.empty(); }

    // One line, and back (for passing a result out of a child process).
    std::string encode() const;
    static StressResult decode(const std::string& line);
};

StressResult runStressScenario(std::uint64_t seed);

// The whole check of one seed: two runs in two forked processes, compared. Fork only from a
// process that has no simulated device.
StressResult checkStressSeed(std::uint64_t seed);

}  // namespace zan::test
