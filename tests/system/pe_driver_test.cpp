// The shipped PE "QLX4470Ce50.dll" in the simulated device beside the Linux module: the same
// run on each board the tests use gives the same virtual times, trace hash, debug output,
// registry and bytes; its locks fall into the driver's own lock classes, named by where each
// lock lives; misuse reports name the operation and the class; and every name the target's
// import lists hold has a binding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ceapp/pe_bindings.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/memory.h"
#include "sim/pe/bindings.h"
#include "sim/pe/loaded_images.h"
#include "sim/registry.h"
#include "tests/support/forked_run.h"

namespace zan::sim {
namespace {

using ::testing::HasSubstr;

const char* const kLinuxModule = ZAN_BINARY_DIR "/library/QLX4470Ce50.dll";
const char* const kPeDll = ZAN_BINARY_DIR "/pe/QLX4470Ce50.dll";
constexpr std::uint32_t kReadWrite = 0xC0000000u;

struct Board {
    const char* name;
    nlohmann::json (*json)();
};
const Board kBoards[] = {
    {"default", [] { return defaultBoardJson(); }},
    {"examples/terminal",
     [] { return readBoardFile(ZAN_SOURCE_DIR "/examples/terminal/board.json"); }},
};

// The registry's dump without the "ClientInfo" words, which hold a context's address.
std::string registryWithoutAddresses(const Registry& registry) {
    std::istringstream in(registry.dumpReg());
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind("\"ClientInfo\"", 0) != 0) out += line + "\n";
    }
    return out;
}

// Boots the board with the given driver file and runs an application through every serial
// port the board has and its printer: what a user and a peer could observe, and the clock.
std::string observe(const Board& board, const std::string& driver, std::uint64_t seed) {
    nlohmann::json json = board.json();
    DeviceOptions base;
    base.driverFile = driver;
    DeviceOptions options = boardOptions(json, base);
    if (seed) options.seed = seed;
    Device& device = Device::create(options);
    BootResult boot = bootBoard(device, json);
    std::ostringstream out;
    out << "boot " << toString(boot.run.end) << " at " << boot.run.at << "\n";
    std::vector<std::string> names;
    for (const ActiveDevice& d : device.devices().active()) {
        if (d.prefix == "COM" || d.prefix == "LPT") names.push_back(d.name);
    }
    ThreadId app = device.kernel().spawn("app", [&] {
        DeviceManager& dm = device.devices();
        for (const std::string& name : names) {
            std::uint32_t h = dm.open(name, kReadWrite);
            out << name << " open " << (h != 0) << " error " << device.kernel().lastError();
            if (h) {
                unsigned char data[48];
                for (unsigned i = 0; i < sizeof data; ++i)
                    data[i] = static_cast<unsigned char>(i * 7);
                out << " wrote " << dm.write(h, data, sizeof data);
                if (name.starts_with("COM")) {
                    // Read timeouts: whatever came back within 200 ms.
                    DWORD timeouts[5] = {0, 0, 200, 0, 0};
                    std::uint32_t actual = 0;
                    dm.ioControl(h, 0x1B001C, timeouts, sizeof timeouts, nullptr, 0, &actual);
                    unsigned char back[48] = {};
                    std::uint32_t n = dm.read(h, back, sizeof back);
                    out << " read " << n << " same "
                        << (n == sizeof back && std::equal(back, back + n, data));
                }
                out << " closed " << dm.close(h);
            }
            out << "\n";
        }
    });
    RunResult run = device.kernel().runUntilFinished(app, 120 * kSecond);
    out << "run " << toString(run.end) << " at " << run.at << " hash " << std::hex
        << device.kernel().traceHash() << std::dec << "\n";
    for (const DebugLine& line : device.debug().lines()) {
        out << line.at << " " << line.thread << " " << line.text << "\n";
    }
    out << registryWithoutAddresses(device.registry());
    out << "lock classes " << device.kernel().lockClasses().size() << ", order pairs "
        << device.kernel().lockOrder().size() << ", cycles "
        << device.kernel().lockOrderCycles().size() << ", misuses "
        << device.kernel().misuses().size() << "\n";
    return out.str();
}

// "heap block of N bytes +0xOFFSET" or "QLX4470Ce50.dll+0xOFFSET ...". (No std::regex: GCC 12
// warns inside libstdc++'s under the sanitizers.)
bool isPlace(const std::string& text) {
    auto hexAfter = [&](std::size_t at) {
        return text.compare(at, 2, "0x") == 0 && at + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[at + 2]));
    };
    const std::string heap = "heap block of ";
    if (text.rfind(heap, 0) == 0) {
        std::size_t bytes = text.find(" bytes +", heap.size());
        return bytes != std::string::npos && bytes > heap.size() &&
               text.find_first_not_of("0123456789", heap.size()) == bytes && hexAfter(bytes + 8);
    }
    const std::string image = "QLX4470Ce50.dll+";
    return text.rfind(image, 0) == 0 && hexAfter(image.size());
}

std::string inChild(const std::function<std::string()>& body) {
    zan::test::ForkedResult r = zan::test::runForked(body);
    EXPECT_TRUE(r.clean()) << r.describe();
    return r.output;
}

TEST(PeDriver, RunsAsTheLinuxModuleDoesOnEveryBoard) {
    for (const Board& board : kBoards) {
        for (std::uint64_t seed : {std::uint64_t(0), std::uint64_t(7)}) {
            std::string module = inChild([&] { return observe(board, kLinuxModule, seed); });
            std::string pe = inChild([&] { return observe(board, kPeDll, seed); });
            ASSERT_THAT(module, HasSubstr("run finished")) << board.name << "\n" << module;
            EXPECT_THAT(module, HasSubstr("misuses 0"));
            EXPECT_EQ(pe, module) << "board " << board.name << ", seed " << seed;
        }
    }
}

// The driver's locks, by class: the PE's classes are places (a heap block's size and offset, or
// an offset into the image), as many as the Linux module's call sites, with the same number of
// order pairs seen.
// Boots the default board with the driver and writes a byte to COM2:: the lock classes seen, one
// a line, and the number of order pairs between them.
std::string locksAfterAWrite(const char* driver) {
    DeviceOptions options;
    options.driverFile = driver;
    Device& device = Device::create(options);
    bootBoard(device, defaultBoardJson());
    ThreadId app = device.kernel().spawn("app", [&] {
        std::uint32_t h = device.devices().open("COM2:", kReadWrite);
        unsigned char byte = 'x';
        device.devices().write(h, &byte, 1);
        device.devices().close(h);
    });
    device.kernel().runUntilFinished(app, 60 * kSecond);
    std::string out;
    for (const std::string& c : device.kernel().lockClasses()) out += c + "\n";
    return out + "order pairs " + std::to_string(device.kernel().lockOrder().size());
}

TEST(PeDriver, LocksFallIntoTheDriversOwnClassesNamedByWhereTheyLive) {
    std::string places = inChild([] { return locksAfterAWrite(kPeDll); });
    std::string sites = inChild([] { return locksAfterAWrite(kLinuxModule); });
    std::istringstream in(places);
    std::string line;
    int count = 0;
    while (std::getline(in, line) && !line.starts_with("order pairs")) {
        ++count;
        EXPECT_TRUE(isPlace(line)) << line;
    }
    EXPECT_GT(count, 3) << places;
    EXPECT_EQ(line, sites.substr(sites.rfind('\n') + 1));
    EXPECT_EQ(count, std::count(sites.begin(), sites.end(), '\n')) << places << "\n--\n" << sites;
}

// Misuse of a lock that lives in a heap block, through the target's own calls.
TEST(PeDriver, AMisuseReportNamesTheOperationAndTheLocksClass) {
    Device& device = Device::create();
    auto resolve = pe::resolverOver({pe::systemBindings()});
    using SectionCall = void (*)(void*);
    auto call = [&](const char* name) {
        return reinterpret_cast<SectionCall>(resolve("coredll.dll", name));
    };
    using Alloc = void* (*)(DWORD, DWORD);
    auto alloc = reinterpret_cast<Alloc>(resolve("coredll.dll", "LocalAlloc"));
    ThreadId t = device.kernel().spawn("app", [&] {
        auto* block = static_cast<unsigned char*>(alloc(0x40, 96));
        call("InitializeCriticalSection")(block + 0x10);
        call("LeaveCriticalSection")(block + 0x10);
        call("DeleteCriticalSection")(block + 0x10);
        call("EnterCriticalSection")(block + 0x10);
        call("EnterCriticalSection")(block + 0x30);
    });
    device.kernel().runUntilFinished(t, kSecond);
    const auto& m = device.kernel().misuses();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_THAT(m[0], HasSubstr("LockLeave of a lock not held at heap block of 96 bytes +0x10"));
    EXPECT_THAT(m[1], HasSubstr("LockEnter on a deleted lock at heap block of 96 bytes +0x10"));
    EXPECT_THAT(m[2],
                HasSubstr("LockEnter on a lock never initialised at heap block of 96 bytes +0x30"));
    device.kernel().clearMisuses();
}

// zan-sim COMMAND --driver FILE: its standard output, without the "ClientInfo" words and the
// wall-clock figures.
std::string zanSim(const std::string& command, const std::string& driver) {
    std::string out = ZAN_BINARY_DIR "/tests/pe_driver_test." + std::to_string(getpid()) + ".out";
    int status = std::system(
        (ZAN_BINARY_DIR "/tools/zan-sim " + command + " --driver " + driver + " >" + out + " 2>&1")
            .c_str());
    std::ifstream in(out);
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.find("\"ClientInfo\"") == 0) continue;
        std::size_t wall = line.find(" s of wall time");
        if (wall != std::string::npos) line = line.substr(0, line.rfind(" in ", wall));
        wall = line.find("wall time");
        if (wall != std::string::npos) line = line.substr(0, wall);
        text += line + "\n";
    }
    std::remove(out.c_str());
    return "status " + std::to_string(status) + "\n" + text;
}

TEST(PeDriver, ZanSimBootAndDemoPrintWhatTheLinuxModuleGives) {
    const std::string out = ZAN_BINARY_DIR "/tests/pe_driver_test." + std::to_string(getpid());
    for (const std::string& command :
         std::vector<std::string>{"boot", "boot --seed 7", "demo --out " + out}) {
        std::string module = zanSim(command, kLinuxModule);
        EXPECT_THAT(module, ::testing::StartsWith("status 0\n")) << module;
        EXPECT_THAT(module, HasSubstr("LPT1:")) << command;
        EXPECT_EQ(zanSim(command, kPeDll), module) << command;
    }
    std::filesystem::remove_all(out);
}

std::set<std::string> listed(const char* file, const char* library) {
    std::ifstream in(std::string(ZAN_SOURCE_DIR "/platform/wince/") + file);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        if (words >> word) names.insert(std::string(library) + "!" + word);
    }
    return names;
}

// A listed name without a binding, or a binding of a name not listed, fails here.
TEST(PeDriver, EveryListedNameIsBoundAndEveryBoundNameListed) {
    std::set<std::string> wanted = listed("coredll.names", "coredll.dll");
    for (const auto& n : listed("ceddk.names", "ceddk.dll")) wanted.insert(n);
    ASSERT_GT(wanted.size(), 40u);
    std::set<std::string> bound;
    for (auto table : {pe::systemBindings(), ceapp::applicationBindings()}) {
        for (const pe::Binding& b : table) {
            EXPECT_NE(b.address, nullptr) << b.name;
            bound.insert(std::string(b.library) + "!" + std::string(b.name));
        }
    }
    for (const auto& n : wanted) EXPECT_TRUE(bound.count(n)) << n << " is listed but not bound";
    for (const auto& n : bound) EXPECT_TRUE(wanted.count(n)) << n << " is bound but not listed";
}

}  // namespace
}  // namespace zan::sim
