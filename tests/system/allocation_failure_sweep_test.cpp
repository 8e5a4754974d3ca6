// Allocation failures everywhere the driver allocates: boot (the default board, and a board
// whose COM numbers are all taken), the open of each kind of port, each family of serial control
// requests, and the printer port's open and write. A scenario is first run as is, which counts
// the allocations it makes; then once for every N of them with the Nth allocation failing, and
// once for every N with every allocation from the Nth on failing. Each run must end (no crash,
// no hang, no deadlock), leave no platform misuse and no lock-order cycle, leave no block behind
// once its devices are deactivated beyond what the cards keep for the life of the process, and
// let the caller see the failure: what it observes differs from the run without failures.
//
// Every run is a forked copy of the test process, so a crash ends only that run. The run without
// failures must show the driver loaded and every card up with its ports: were the driver not to
// load at all, every run would look alike and the sweep would prove nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "parallel/printing.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "sim/board.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "tests/support/forked_run.h"

namespace zan::test {
namespace {

using json = nlohmann::json;
constexpr std::uint32_t kReadWrite = 0xC0000000u;
constexpr std::uint32_t kWriteAccess = 0x40000000u;

enum class Failing { Nth, FromNth };

// What a scenario gets on its simulated threads: the device and the handles it opened.
class Session {
  public:
    explicit Session(sim::Device& device) : device_(device) {}
    sim::Device& device() { return device_; }
    sim::DeviceManager& dm() { return device_.devices(); }

    // An open that is closed again before the devices are deactivated.
    std::uint32_t open(const std::string& name, std::uint32_t access) {
        std::uint32_t h = dm().open(name, access);
        if (h != 0) handles_.push_back(h);
        return h;
    }
    std::uint32_t handle(std::size_t i) const { return i < handles_.size() ? handles_[i] : 0; }
    void closeAll() {
        for (std::uint32_t h : handles_) dm().close(h);
        handles_.clear();
    }

    // One control request, written down as the caller sees it: result, last error, the bytes
    // reported back.
    void control(std::ostringstream& seen, std::uint32_t h, std::uint32_t code, const void* in,
                 std::uint32_t inSize, std::uint32_t outSize) {
        std::vector<std::uint8_t> out(outSize, 0xEE);
        std::uint32_t actual = 0xFFFFFFFFu;
        device_.kernel().setLastError(0);
        bool ok = dm().ioControl(h, code, const_cast<void*>(in), inSize,
                                 out.empty() ? nullptr : out.data(), outSize, &actual);
        seen << std::hex << code << std::dec << ":" << ok << "/" << device_.kernel().lastError()
             << "/" << actual;
        if (ok && actual <= outSize) {
            seen << "=";
            for (std::uint32_t i = 0; i < actual; ++i) seen << int(out[i]) << ".";
        }
        seen << " ";
    }

  private:
    sim::Device& device_;
    std::vector<std::uint32_t> handles_;
};

struct Scenario {
    Scenario(const char* name, json board, bool bootFails = false)
        : name(name), board(std::move(board)), bootFails(bootFails) {}
    const char* name;
    json board;
    // Boot under the failures; otherwise only `act` runs under them.
    bool bootFails;
    // Every failed allocation must show. Off for the board whose ports all come up as devices
    // no application can open: a failure inside them may change nothing anyone can see (their
    // card-style init reads "IoBase" as a list it does not need), and only survival, clean-up
    // and the absence of misuse are required there.
    bool everyFailureShows = true;
    // Failure-free set-up on a simulated thread after the boot (opens the handles `act` uses).
    std::function<void(Session&)> prepare;
    // Under the failures, on a simulated thread: what the caller observes.
    std::function<std::string(Session&)> act;
};

json allComNumbersTakenBoard() {
    json board = sim::defaultBoardJson();
    board["active"] = json::array();
    for (int n = 0; n <= 9; ++n) {
        board["active"].push_back({{"name", "COM" + std::to_string(n) + ":"},
                                   {"key", "Drivers\\BuiltIn\\Held" + std::to_string(n)},
                                   {"prefix", "COM"}});
    }
    return board;
}

bool heldByBoard(const json& board, const std::string& name) {
    if (!board.contains("active")) return false;
    for (const json& a : board["active"]) {
        if (a.value("name", "") == name) return true;
    }
    return false;
}

// What the boot shows to whoever looks: each card's activation, the devices that came up, the
// port keys the cards wrote, the driver's debug messages, and whether each of the driver's
// devices opens and passes a byte (a port that came up unable to work shows there).
std::string describeBoot(sim::Device& device, const json& board, const sim::BootResult& boot) {
    std::ostringstream seen;
    for (const sim::CardBoot& c : boot.cards) seen << c.name << "=" << (c.handle != 0) << " ";
    seen << "| ";
    std::vector<sim::ActiveDevice> active = device.devices().active();
    for (const sim::ActiveDevice& a : active) {
        if (!heldByBoard(board, a.name)) seen << a.name << "(" << a.key << ") ";
    }
    seen << "| ";
    for (const sim::DebugLine& line : device.debug().lines()) seen << line.text << "~";
    seen << "| ";
    for (char c : device.registry().dumpReg("Drivers\\BuiltIn")) seen << (c == '\n' ? '~' : c);
    seen << "| ";
    sim::ThreadId probe = device.kernel().spawn("probe", [&] {
        for (const sim::ActiveDevice& a : active) {
            if (a.name.empty() || heldByBoard(board, a.name) || a.prefix == "ZAN") continue;
            const bool lpt = a.prefix == "LPT";
            std::uint32_t h = device.devices().open(a.name, lpt ? kWriteAccess : kReadWrite);
            seen << a.name << (h != 0 ? "opens" : "refuses");
            if (h == 0) continue;
            if (lpt) {
                std::uint8_t id[64];
                std::uint32_t actual = 0;
                bool ok = device.devices().ioControl(h, IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0,
                                                     id, sizeof id, &actual);
                seen << ",id " << (ok ? actual : 0);
            } else {
                COMMTIMEOUTS t = {0, 0, 100, 0, 100};
                device.devices().ioControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0,
                                           nullptr);
                std::uint8_t byte = 'p';
                seen << ",wrote " << device.devices().write(h, &byte, 1);
                seen << ",read " << device.devices().read(h, &byte, 1);
            }
            seen << " ";
            device.devices().close(h);
        }
    });
    sim::RunResult r = device.kernel().runUntilFinished(probe, 60 * sim::kSecond);
    if (r.end != sim::RunEnd::Finished) seen << "probe " << sim::toString(r.end);
    return seen.str();
}

// How many of the board's cards came up, and how many ports they brought up between them.
struct CardsUp {
    std::size_t cards = 0;
    std::size_t up = 0;
    std::size_t ports = 0;
};

CardsUp cardsUp(sim::Device& device, const json& board, const sim::BootResult& boot) {
    CardsUp seen;
    seen.cards = board.contains("cards") ? board["cards"].size() : 0;
    for (const sim::CardBoot& c : boot.cards) seen.up += c.handle != 0;
    for (const sim::ActiveDevice& a : device.devices().active()) {
        // A port whose COM number is taken comes up under "ZAN" all the same.
        if (a.key.rfind("Drivers\\BuiltIn\\ZanPciTo", 0) == 0) ++seen.ports;
    }
    return seen;
}

// Ports first, then the cards; the board's own active entries have no driver behind them.
void deactivateAll(sim::Device& device, const json& board, std::ostringstream& problems) {
    sim::ThreadId t = device.kernel().spawn("teardown", [&] {
        std::vector<sim::ActiveDevice> active = device.devices().active();
        for (int pass = 0; pass < 2; ++pass) {
            for (auto it = active.rbegin(); it != active.rend(); ++it) {
                if (heldByBoard(board, it->name)) continue;
                const bool card = it->key.find("PCI\\Instance\\") != std::string::npos;
                if (card == (pass == 1)) device.devices().deactivate(it->handle);
            }
        }
    });
    sim::RunResult r = device.kernel().runUntilFinished(t, 120 * sim::kSecond);
    if (r.end != sim::RunEnd::Finished) {
        problems << "deactivation did not finish: " << sim::toString(r.end) << " " << r.report;
    }
}

// One run of a scenario in this (forked) process; failAt 0 runs it without failures.
// Gives "key=value" lines the parent reads back.
std::string runOnce(const Scenario& s, Failing mode, std::uint64_t failAt) {
    sim::DeviceOptions options = sim::boardOptions(s.board);
    options.echoDebug = std::getenv("ZAN_SWEEP_ECHO") != nullptr;
    sim::Device& device = sim::Device::create(options);
    sim::Memory& memory = device.memory();
    Session session(device);
    std::ostringstream problems;
    std::string outcome;
    std::uint64_t callsBefore = 0, callsAfter = 0;
    CardsUp up;
    auto arm = [&] {
        callsBefore = memory.calls();
        if (failAt == 0) return;
        if (mode == Failing::Nth) {
            memory.failNth(failAt);
        } else {
            memory.failFrom(failAt);
        }
    };
    auto disarm = [&] {
        callsAfter = memory.calls();
        memory.clearFailures();
    };

    if (s.bootFails) {
        arm();
        sim::BootResult boot = sim::bootBoard(device, s.board);
        disarm();
        if (!boot.finished()) problems << "boot did not finish: " << boot.run.report << "; ";
        up = cardsUp(device, s.board, boot);
        outcome = describeBoot(device, s.board, boot);
    } else {
        sim::BootResult boot = sim::bootBoard(device, s.board);
        if (!boot.finished()) problems << "boot did not finish: " << boot.run.report << "; ";
        up = cardsUp(device, s.board, boot);
        if (s.prepare) {
            sim::ThreadId t = device.kernel().spawn("prepare", [&] { s.prepare(session); });
            device.kernel().runUntilFinished(t, 60 * sim::kSecond);
        }
        arm();
        sim::ThreadId t = device.kernel().spawn("app", [&] { outcome = s.act(session); });
        sim::RunResult r = device.kernel().runUntilFinished(t, 60 * sim::kSecond);
        disarm();
        if (r.end != sim::RunEnd::Finished) {
            problems << "the call did not return: " << sim::toString(r.end) << " " << r.report
                     << "; ";
        }
        sim::ThreadId c = device.kernel().spawn("close", [&] { session.closeAll(); });
        r = device.kernel().runUntilFinished(c, 60 * sim::kSecond);
        if (r.end != sim::RunEnd::Finished) problems << "close did not finish; ";
    }
    deactivateAll(device, s.board, problems);
    for (const std::string& m : device.kernel().misuses()) problems << "misuse: " << m << "; ";
    for (const std::string& c : device.kernel().lockOrderCycles()) {
        problems << "lock order: " << c << "; ";
    }
    // One line per field for the parent.
    for (char& c : outcome) {
        if (c == '\n' || c == '\r') c = '~';
    }
    std::string problemText = problems.str();
    for (char& c : problemText) {
        if (c == '\n' || c == '\r') c = '~';
    }
    std::ostringstream out;
    out << "allocations=" << (callsAfter - callsBefore) << "\n"
        << "kept=" << memory.outstanding() << "\n"
        << "cards=" << up.cards << "\n"
        << "cardsUp=" << up.up << "\n"
        << "ports=" << up.ports << "\n"
        << "problems=" << problemText << "\n"
        << "outcome=" << outcome << "\n";
    return out.str();
}

struct RunReport {
    std::uint64_t allocations = 0;
    std::size_t kept = 0;
    CardsUp up;
    std::string problems;
    std::string outcome;
};

std::string field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// Runs in a child; a crash, an abort or a hang becomes a failure naming the run.
bool runForkedOnce(const Scenario& s, Failing mode, std::uint64_t failAt, RunReport& report,
                   const std::string& what) {
    ForkedResult r = runForked([&] { return runOnce(s, mode, failAt); });
    if (!r.clean()) {
        ADD_FAILURE() << what << ": " << r.describe();
        return false;
    }
    report.allocations = std::stoull(field(r.output, "allocations"));
    report.kept = std::stoul(field(r.output, "kept"));
    report.up.cards = std::stoul(field(r.output, "cards"));
    report.up.up = std::stoul(field(r.output, "cardsUp"));
    report.up.ports = std::stoul(field(r.output, "ports"));
    report.problems = field(r.output, "problems");
    report.outcome = field(r.output, "outcome");
    return true;
}

// --- The scenarios ---------------------------------------------------------------------------

std::string openOutcome(Session& s, const std::string& name, std::uint32_t access) {
    std::uint32_t h = s.open(name, access);
    std::ostringstream seen;
    seen << name << " " << (h != 0 ? "opened" : "refused");
    if (h != 0 && name.rfind("LPT", 0) == 0) {
        // The device ID is read at open: a missing one is what the caller sees.
        s.control(seen, h, IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, 64);
    }
    return seen.str();
}

Scenario openScenario(const char* name, const char* port, std::uint32_t access) {
    Scenario s(name, sim::defaultBoardJson());
    s.act = [port = std::string(port), access](Session& session) {
        return openOutcome(session, port, access);
    };
    return s;
}

// A family of serial control requests on the PCI serial card's port (COM2:, loopback plug),
// opened once before the failures begin.
Scenario controlScenario(const char* name,
                         std::function<void(Session&, std::uint32_t, std::ostringstream&)> body) {
    Scenario s(name, sim::defaultBoardJson());
    s.prepare = [](Session& session) { session.open("COM2:", kReadWrite); };
    s.act = [body = std::move(body)](Session& session) {
        std::ostringstream seen;
        body(session, session.handle(0), seen);
        return seen.str();
    };
    return s;
}

DCB changedDcb() {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 57600;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;
    all.emplace_back("BootDefaultBoard", sim::defaultBoardJson(), true);
    all.emplace_back("BootAllComNumbersTaken", allComNumbersTakenBoard(), true);
    all.back().everyFailureShows = false;
    all.push_back(openScenario("OpenPciSerialPort", "COM2:", kReadWrite));
    all.push_back(openScenario("OpenIsaSerialPort", "COM3:", kReadWrite));
    all.push_back(openScenario("OpenPortWithoutAccess", "COM4:", 0));
    all.push_back(openScenario("OpenParallelPort", "LPT1:", kWriteAccess));

    all.push_back(controlScenario("LineSettings", [](Session& s, std::uint32_t h, auto& seen) {
        DCB dcb = changedDcb();
        s.control(seen, h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, 0);
        s.control(seen, h, IOCTL_SERIAL_GET_DCB, nullptr, 0, sizeof(DCB));
    }));
    all.push_back(controlScenario("Timeouts", [](Session& s, std::uint32_t h, auto& seen) {
        COMMTIMEOUTS t = {5, 6, 7, 8, 9};
        s.control(seen, h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0);
        s.control(seen, h, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, sizeof t);
    }));
    all.push_back(controlScenario("ModemLines", [](Session& s, std::uint32_t h, auto& seen) {
        for (std::uint32_t code :
             {IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_GET_MODEMSTATUS,
              IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_GET_MODEMSTATUS,
              IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_SET_XOFF,
              IOCTL_SERIAL_SET_XON}) {
            s.control(seen, h, code, nullptr, 0, code == IOCTL_SERIAL_GET_MODEMSTATUS ? 4 : 0);
        }
    }));
    all.push_back(controlScenario("CommEvents", [](Session& s, std::uint32_t h, auto& seen) {
        DWORD mask = EV_RXCHAR | EV_TXEMPTY;
        s.control(seen, h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, 0);
        s.control(seen, h, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, 4);
        std::uint8_t byte = 'e';
        seen << "wrote " << s.dm().write(h, &byte, 1) << " ";
        s.control(seen, h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    }));
    all.push_back(controlScenario("Status", [](Session& s, std::uint32_t h, auto& seen) {
        s.control(seen, h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, 16);
        s.control(seen, h, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, 64);
    }));
    all.push_back(controlScenario("Purge", [](Session& s, std::uint32_t h, auto& seen) {
        std::uint8_t bytes[64] = {};
        seen << "wrote " << s.dm().write(h, bytes, sizeof bytes) << " ";
        SleepMs(20);
        DWORD flags = PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXABORT | PURGE_TXCLEAR;
        s.control(seen, h, IOCTL_SERIAL_PURGE, &flags, 4, 0);
        s.control(seen, h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, 16);
    }));
    all.push_back(controlScenario("QueueSizes", [](Session& s, std::uint32_t h, auto& seen) {
        DWORD sizes[2] = {4096, 4096};
        s.control(seen, h, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, sizeof sizes, 0);
    }));
    all.push_back(controlScenario("ImmediateChar", [](Session& s, std::uint32_t h, auto& seen) {
        std::uint8_t c = 'z';
        s.control(seen, h, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, 0);
        COMMTIMEOUTS t = {0, 0, 50, 0, 0};
        s.control(seen, h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, 0);
        std::uint8_t back[4] = {};
        seen << "read " << s.dm().read(h, back, sizeof back) << ":" << int(back[0]) << " ";
    }));
    all.push_back(controlScenario("Infrared", [](Session& s, std::uint32_t h, auto& seen) {
        s.control(seen, h, IOCTL_SERIAL_ENABLE_IR, nullptr, 0, 0);
        s.control(seen, h, IOCTL_SERIAL_DISABLE_IR, nullptr, 0, 0);
    }));
    all.push_back(controlScenario("Power", [](Session& s, std::uint32_t h, auto& seen) {
        for (std::uint32_t code : {IOCTL_POWER_CAPABILITIES, IOCTL_POWER_GET, IOCTL_POWER_SET}) {
            s.control(seen, h, code, nullptr, 0, 0);
        }
    }));
    all.push_back(controlScenario("ProcessExit", [](Session& s, std::uint32_t h, auto& seen) {
        DWORD record[4] = {16, 4, 0, 0};
        s.control(seen, h, IOCTL_PSL_NOTIFY, record, sizeof record, 0);
    }));

    Scenario lptWrite("ParallelWrite", sim::defaultBoardJson());
    lptWrite.prepare = [](Session& s) { s.open("LPT1:", kWriteAccess); };
    lptWrite.act = [](Session& s) {
        std::ostringstream seen;
        const char text[] = "one line\r\n";
        seen << "wrote " << s.dm().write(s.handle(0), text, sizeof text - 1) << " ";
        s.control(seen, s.handle(0), IOCTL_PARALLEL_WRITE, text, sizeof text - 1, 0);
        return seen.str();
    };
    all.push_back(lptWrite);
    return all;
}

const std::vector<Scenario>& allScenarios() {
    static const std::vector<Scenario> all = scenarios();
    return all;
}

// --- The sweep -------------------------------------------------------------------------------

struct SweepCase {
    std::size_t scenario;
    Failing mode;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << allScenarios()[c.scenario].name
        << (c.mode == Failing::Nth ? ", the Nth allocation fails"
                                   : ", every allocation from the Nth on fails");
}

class AllocationFailureSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocationFailureSweep, EveryFailureIsSurvivedCleanedUpAndSeen) {
    const Scenario& s = allScenarios()[GetParam().scenario];
    const Failing mode = GetParam().mode;

    RunReport baseline;
    ASSERT_TRUE(runForkedOnce(s, mode, 0, baseline, "the run without failures"));
    ASSERT_EQ(baseline.problems, "") << "the run without failures";
    // Without failures the driver loads and every card comes up with at least a port of its own.
    ASSERT_GT(baseline.up.cards, 0u);
    ASSERT_EQ(baseline.up.up, baseline.up.cards) << "cards up in the run without failures";
    ASSERT_GE(baseline.up.ports, baseline.up.cards) << "ports up in the run without failures";
    // Scenarios that allocate nothing are still run with every allocation failing: their
    // outcome must not depend on the heap.
    const std::uint64_t count = baseline.allocations;
    const std::uint64_t last = count == 0 ? 1 : count;
    for (std::uint64_t n = 1; n <= last; ++n) {
        const std::string what =
            std::string(mode == Failing::Nth ? "allocation " : "allocations from ") +
            std::to_string(n) + " of " + std::to_string(count) + " failing";
        SCOPED_TRACE(what);
        RunReport run;
        if (!runForkedOnce(s, mode, n, run, what)) continue;
        EXPECT_EQ(run.problems, "");
        if (s.bootFails) {
            // A card that failed may keep fewer of the blocks a card keeps for ever, never more.
            EXPECT_LE(run.kept, baseline.kept) << "blocks left after deactivation";
        } else {
            EXPECT_EQ(run.kept, baseline.kept) << "blocks left after deactivation";
        }
        if (n <= count && s.everyFailureShows) {
            EXPECT_NE(run.outcome, baseline.outcome) << "the failure went unseen: " << run.outcome;
        } else if (n > count) {
            EXPECT_EQ(run.outcome, baseline.outcome);
        }
    }
}

std::vector<SweepCase> sweepCases() {
    std::vector<SweepCase> cases;
    for (std::size_t i = 0; i < allScenarios().size(); ++i) {
        cases.push_back({i, Failing::Nth});
        cases.push_back({i, Failing::FromNth});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, AllocationFailureSweep, ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return std::string(allScenarios()[info.param.scenario].name) +
                                    (info.param.mode == Failing::Nth ? "_FailNth" : "_FailFromNth");
                         });

}  // namespace
}  // namespace zan::test
