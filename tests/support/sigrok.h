// Running sigrok-cli, the independent decoder the trace tests check the line models against.
#pragma once

#include <string>
#include <vector>

namespace zan::test {

bool haveSigrok();
// sigrok's output, whatever its exit status (it may abort while shutting down its decoders).
std::string runCommand(const std::string& command);

// The bytes on a serial trace's decoded-byte track (id '%' for TX, '&' for RX): the value of
// each "s0x41..." change, in order; a break counts as -1.
std::vector<int> traceTrackBytes(const std::string& vcd, char id);

}  // namespace zan::test
