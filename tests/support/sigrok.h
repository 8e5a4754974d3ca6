// Running sigrok-cli, the independent decoder the trace tests check the line models against.
#pragma once

#include <string>

namespace zan::test {

bool haveSigrok();
// sigrok's output, whatever its exit status (it may abort while shutting down its decoders).
std::string runCommand(const std::string& command);

}  // namespace zan::test
