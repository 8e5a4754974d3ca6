// libFuzzer harness for board files.
//
// Each input is the text of a board file. It is read as `zan-sim boot --board` reads one (the
// same parse, the schema check, the device's options), and the device of the board is built:
// timing, registry contents, active devices, card keys, UARTs with their peers and parallel
// ports with their peripherals. The rules that hold for any input:
//   - a fault shows as std::invalid_argument with a reason of one line, and as nothing else
//     (the reason may quote a malformed byte as it is: it goes to a terminal, not into JSON);
//   - a board that is accepted builds without any exception, and its registry dumps as text;
//   - every input ends within libFuzzer's time limit (loading is linear in the board's size).
// Boards with a host pseudo-terminal on a line are left out: each would open a terminal and a
// reader thread of its own. The cards are not activated (each activation takes some of the
// driver's process-wide port slots, which a long run would use up); the driver's reading of
// the values a board gives is fuzzed through the serve harness's boot and the control requests.
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/json_fields.h"
#include "sim/registry.h"

namespace {

using zan::fuzz::broken;
constexpr const char* kName = "board_file_fuzz";

void checkFault(const std::invalid_argument& e) {
    std::string what = e.what();
    if (what.empty()) broken(kName, "a fault without a reason");
    if (what.find('\n') != std::string::npos) broken(kName, "a fault of several lines: " + what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find("pty") != std::string_view::npos) return 0;
    nlohmann::json board;
    zan::sim::DeviceOptions options;
    try {
        board = zan::sim::json_fields::parse(text);
        zan::sim::checkBoard(board);
        options = zan::sim::boardOptions(board);
    } catch (const std::invalid_argument& e) {
        checkFault(e);
        return 0;
    } catch (const std::exception& e) {
        broken(kName, std::string("reading the board threw something else: ") + e.what());
    }
    zan::sim::Device& device = zan::sim::Device::create(options);
    try {
        zan::sim::buildBoard(device, board);
    } catch (const std::invalid_argument& e) {
        // The hardware builders check "uarts" and "parallel" themselves.
        checkFault(e);
        return 0;
    } catch (const std::exception& e) {
        broken(kName, std::string("building the board threw something else: ") + e.what());
    }
    (void)device.registry().dumpReg();
    return 0;
}
