// The parallel port through the device manager: a board with a card in PCI parallel mode is
// booted, the port is listed as a printer port, and applications open "LPT1:", print, ask its
// status, device ID and ECP channel replies, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "tests/support/published_values.h"

namespace {

using json = nlohmann::json;
namespace sim = zan::sim;
namespace pub = zan::test::pub;
using sim::kMillisecond;
using sim::kSecond;

// Boots a board described in JSON and checks its parallel port from outside, through device
// manager results, the simulated printer's record, the registry and the virtual clock. A test
// calls boot first, because the other fixture helpers reach through the device it creates. Port
// requests run on simulated application threads, which hand their results back in captured locals,
// mostly checked once the thread has ended. TearDown turns platform misuse and lock-order cycles
// recorded by the kernel into failures, so every booted test checks those as well.
constexpr std::uint32_t kWrite = 0x40000000u;
const char* const kId = "MFG:Acme;MDL:LP-9000;CMD:PJL,PCL;CLS:PRINTER;DES:Acme LP-9000;";

// The peripheral object, such as {"type": "printer"}, goes under the first card's "parallel" key;
// a null value leaves that key's object empty.
json parallelBoard(const json& peripheral) {
    json board = json::parse(R"({"cards": [{"name": "parallel-card",
        "values": {"SubSystemID": 8192, "SubVendorID": 40960, "SysIntr": 18, "irq": 11,
                   "IoBase": ["378", "778"]},
        "parallel": {}}]})");
    if (!peripheral.is_null()) board["cards"][0]["parallel"]["peripheral"] = peripheral;
    return board;
}

class ParallelSystemTest : public ::testing::Test {
  protected:
    void boot(const json& board) {
        // device_ is set before the boot runs, so TearDown can still report misuse when the boot
        // fails.
        device_ = &sim::Device::create(sim::boardOptions(board));
        sim::BootResult result = sim::bootBoard(*device_, board);
        ASSERT_TRUE(result.finished()) << result.run.report;
    }
    void TearDown() override {
        if (!device_) return;
        for (const auto& m : kernel().misuses()) ADD_FAILURE() << "platform misuse: " << m;
        for (const auto& c : kernel().lockOrderCycles()) ADD_FAILURE() << "lock order: " << c;
    }
    sim::Device& device() { return *device_; }
    sim::Kernel& kernel() { return device_->kernel(); }
    sim::DeviceManager& dm() { return device_->devices(); }
    // Precondition: port 0 has a printer attached, since the pointer found is dereferenced.
    sim::Ieee1284Printer& printer() { return *sim::findPrinter(*device_, 0); }

    // Runs body on an application thread to its end; gives the virtual time it took.
    sim::Nanos run(const std::function<void()>& body, sim::Nanos limit = 120 * kSecond) {
        sim::Nanos start = 0, end = 0;
        sim::ThreadId id = kernel().spawn(
            "app",
            [&] {
                // Taken inside the thread, so the time before it is first scheduled is not
                // counted.
                start = kernel().now();
                body();
                end = kernel().now();
            },
            sim::kDefaultPriority, "printapp.exe");
        sim::RunResult r = kernel().runUntilFinished(id, limit);
        // A body that is still blocked when the limit is reached ends with another value than
        // Finished, and the scheduler's report goes into the failure.
        EXPECT_EQ(r.end, sim::RunEnd::Finished) << sim::toString(r.end) << "\n" << r.report;
        return end - start;
    }
    // The opening thread ends before this returns, but the handle stays open for later threads
    // until the caller closes it. A result of 0 means the open was refused.
    std::uint32_t openLpt(sim::Nanos* took = nullptr) {
        std::uint32_t h = 0;
        sim::Nanos t = run([&] { h = dm().open("LPT1:", kWrite, 0); });
        if (took) *took = t;
        return h;
    }
    // Each registry value becomes one "name=text" string, for example "Port1=LPT1:", so a test can
    // compare the whole list at once.
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (const auto& v : device().registry().values("Printers\\Ports")) {
            names.push_back(v.name + "=" + sim::decodeText(v.data));
        }
        return names;
    }

    // Null until boot sets it; the fixture holds only a pointer and does not delete the device.
    sim::Device* device_ = nullptr;
};

TEST_F(ParallelSystemTest, BootListsThePortAndUnloadingRemovesIt) {
    boot(parallelBoard(json{{"type", "printer"}}));
    ASSERT_TRUE(dm().find("LPT1:").has_value());
    EXPECT_EQ(listed(), std::vector<std::string>{"Port1=LPT1:"});
    // The baseline is taken with the port already loaded, so unloading must lower the count by
    // exactly one block.
    std::size_t blocks = device().memory().outstanding();
    bool removed = false;
    run([&] { removed = dm().deactivate(dm().find("LPT1:")->handle); });
    EXPECT_TRUE(removed);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(device().memory().outstanding(), blocks - 1) << "the port record was freed";
}

TEST_F(ParallelSystemTest, UnloadingWithAHandleOpenWaitsForItsWriteAndFreesEverything) {
    boot(parallelBoard(json{{"type", "printer"}, {"device_id", kId}}));
    // Counted before the open, so whatever the open allocates must be gone too: the final count is
    // one below this, not merely below the count with a handle open.
    std::size_t blocks = device().memory().outstanding();
    std::uint32_t h = openLpt();
    ASSERT_NE(h, 0u);
    // An offline printer keeps the one-byte write pending, so the unload below starts while the
    // write is in progress.
    printer().setOnline(false);
    // Starts at 99 so that the 0 expected later can only come from the write's return.
    std::uint32_t written = 99;
    sim::Nanos writeEnd = 0, unloadEnd = 0;
    sim::ThreadId writer = kernel().spawn("writer", [&] {
        written = dm().write(h, "x", 1);
        writeEnd = kernel().now();
    });
    // Lets the writer get into its write before the unload begins; spawn alone does not run it.
    kernel().runFor(100 * kMillisecond);
    run([&] {
        dm().deactivate(dm().find("LPT1:")->handle);
        unloadEnd = kernel().now();
    });
    EXPECT_TRUE(kernel().finished(writer));
    EXPECT_EQ(written, 0u);
    // The unload may finish no earlier than the write, which still uses the port.
    EXPECT_GE(unloadEnd, writeEnd);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(device().memory().outstanding(), blocks - 1) << "port record and device ID freed";
}

TEST_F(ParallelSystemTest, APrintJobReachesThePrinterAndTheDeviceIdIsServed) {
    boot(parallelBoard(json{{"type", "printer"}, {"device_id", kId}}));
    std::string page = "Hello, printer.\r\n\f";
    std::uint32_t written = 0, actual = 0;
    bool idOk = false, writeOk = false, closed = false;
    std::vector<char> id(256, 0);
    run([&] {
        std::uint32_t h = dm().open("LPT1:", kWrite, 0);
        ASSERT_NE(h, 0u);
        written = dm().write(h, page.data(), page.size());
        // The same page goes out a second time by request, so the printer must hold it twice, in
        // order.
        writeOk = dm().ioControl(h, pub::IOCTL_PARALLEL_WRITE, page.data(), page.size(), nullptr, 0,
                                 nullptr);
        idOk = dm().ioControl(h, pub::IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, id.data(),
                              id.size(), &actual);
        closed = dm().close(h);
    });
    EXPECT_EQ(written, page.size());
    EXPECT_TRUE(writeOk);
    EXPECT_EQ(printer().printedText(), page + page);
    ASSERT_TRUE(idOk);
    // The string is built from the returned count, so this also checks that the count covers the
    // ID's characters and no terminating zero.
    EXPECT_EQ(std::string(id.data(), actual), kId);
    EXPECT_TRUE(closed);
    EXPECT_EQ(printer().lostStrobes(), 0u);
}

TEST_F(ParallelSystemTest, AWriteStopsWhereThePrinterDropsOut) {
    boot(parallelBoard(json{{"type", "printer"}}));
    // Paper runs out as the third byte is printed, so of "0123456789" only "012" arrives and the
    // write returns 3. The request that follows starts with the paper already out and must print
    // nothing.
    printer().onPrinted([this](std::size_t count, std::uint8_t) {
        if (count == 3) printer().setPaperOut(true);
    });
    std::uint32_t written = 0, status = 0xAAAA, actual = 0;
    bool requestOk = true, statusOk = false;
    run([&] {
        std::uint32_t h = dm().open("LPT1:", kWrite, 0);
        written = dm().write(h, "0123456789", 10);
        requestOk = dm().ioControl(h, pub::IOCTL_PARALLEL_WRITE, const_cast<char*>("abc"), 3,
                                   nullptr, 0, nullptr);
        statusOk = dm().ioControl(h, pub::IOCTL_PARALLEL_STATUS, nullptr, 0, &status, 4, &actual);
        dm().close(h);
    });
    EXPECT_EQ(written, 3u);
    EXPECT_FALSE(requestOk);
    EXPECT_EQ(printer().printedText(), "012");
    EXPECT_TRUE(statusOk);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(status, 0x1000u) << "paper out, and the printer answers a negotiation";
}

struct AbsentCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* what;
    json peripheral;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AbsentCase; without it a failure would not show the JSON readably.
void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.what << ", peripheral " << c.peripheral.dump();
}

class AbsentPrinterTest : public ParallelSystemTest,
                          public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentPrinterTest, OpenStillSucceedsAfterThePauseAndOneHandshakeLimit) {
    boot(parallelBoard(GetParam().peripheral));
    sim::Nanos took = 0;
    std::uint32_t h = openLpt(&took);
    EXPECT_NE(h, 0u);
    // Virtual time makes so narrow a window repeatable: an open that takes 1139 ms passes, one
    // that takes 1142 ms fails. Both kinds of peripheral must fit the same window.
    EXPECT_GE(took, 1139 * kMillisecond);
    EXPECT_LT(took, 1142 * kMillisecond);
    // The starting values are the opposite of what is expected, so the refused request itself must
    // set the count to 0.
    std::uint32_t actual = 7;
    bool idOk = true;
    std::vector<char> id(64);
    run([&] {
        idOk = dm().ioControl(h, pub::IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, id.data(),
                              id.size(), &actual);
    });
    EXPECT_FALSE(idOk);
    EXPECT_EQ(actual, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cable, AbsentPrinterTest,
                         ::testing::Values(AbsentCase{"NothingAttached", json{{"type", "none"}}},
                                           AbsentCase{"IgnoresNegotiation",
                                                      json{{"type", "ignores_negotiation"}}}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ParallelSystemTest, ASecondOpenIsRefusedUntilTheFirstHandleCloses) {
    boot(parallelBoard(json{{"type", "printer"}}));
    std::uint32_t first = openLpt();
    ASSERT_NE(first, 0u);
    // The thread that opened the first handle has already ended, so it is the open handle that
    // causes the refusal, not a running thread.
    EXPECT_EQ(openLpt(), 0u);
    run([&] { dm().close(first); });
    EXPECT_NE(openLpt(), 0u);
}

TEST_F(ParallelSystemTest, TheChannelReadServesTheBoardsReply) {
    // The board's JSON names the channel by the string "32", while the request below passes the
    // number 32 in four bytes.
    json peripheral = {{"type", "printer"}, {"channels", {{"32", "READY"}}}};
    boot(parallelBoard(peripheral));
    std::uint32_t channel = 32, actual = 0;
    bool ok = false;
    std::vector<std::uint8_t> out(32, 0xEE);
    sim::Nanos took = 0;
    run([&] {
        std::uint32_t h = dm().open("LPT1:", kWrite, 0);
        // Started after the open, so the open's own delay does not count towards the 6500 ms
        // expected below.
        sim::Nanos start = kernel().now();
        ok = dm().ioControl(h, pub::IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 4, out.data(), 32,
                            &actual);
        took = kernel().now() - start;
        dm().close(h);
    });
    EXPECT_TRUE(ok);
    // The count is the five letters of "READY" plus one byte ahead of them, which is why the text
    // is read from index 1.
    ASSERT_EQ(actual, 6u);
    EXPECT_EQ(std::string(out.begin() + 1, out.begin() + 6), "READY");
    EXPECT_GE(took, 6500 * kMillisecond);
    EXPECT_FALSE(device().debug().contains("Could not reset"));
}

TEST_F(ParallelSystemTest, NullBuffersWithSizesAreRefusedByEveryRequest) {
    boot(parallelBoard(json{{"type", "printer"}, {"device_id", kId}}));
    struct Case {
        std::uint32_t code;
        bool input;  // the null buffer is the input (else the output)
        bool expected;
    };
    const Case cases[] = {
        {pub::IOCTL_PARALLEL_SET_TIMEOUTS, true, false},
        {pub::IOCTL_PARALLEL_GET_TIMEOUTS, false, false},
        {pub::IOCTL_PARALLEL_GET_DEVICE_ID, false, false},
        {pub::IOCTL_PARALLEL_WRITE, true, false},
        {pub::IOCTL_PARALLEL_ECP_CHANNEL_READ, true, false},
        // No output buffer for a channel read: nothing to do, and success.
        {pub::IOCTL_PARALLEL_ECP_CHANNEL_READ, false, true},
        {pub::IOCTL_PARALLEL_STATUS, false, false},
    };
    std::vector<bool> results;
    std::vector<std::uint32_t> actuals;
    run([&] {
        std::uint32_t h = dm().open("LPT1:", kWrite, 0);
        for (const Case& c : cases) {
            std::uint32_t channel = 32, actual = 0xAAAA;
            std::uint8_t buffer[20] = {};
            // STATUS gets the four bytes it answers in; 20 bytes is the length of the five 32-bit
            // values that SET_TIMEOUTS takes.
            std::uint32_t size = c.code == pub::IOCTL_PARALLEL_STATUS ? 4 : 20;
            // Exactly one pointer is null in each case while both sizes stay nonzero: WRITE, for
            // instance, gets a null input of size 20 and a real output buffer.
            void* in = c.input ? nullptr : &channel;
            void* out = c.input ? buffer : nullptr;
            bool ok = dm().ioControl(h, c.code, in, size, out, size, &actual);
            results.push_back(ok);
            actuals.push_back(actual);
        }
        dm().close(h);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[i], cases[i].expected) << "code " << std::hex << cases[i].code;
    }
    // The refused WRITE, like the other requests, must not have sent a single byte to the printer.
    EXPECT_TRUE(printer().printed().empty());
}

TEST_F(ParallelSystemTest, ANoisyCableNeverCrashesOrOverrunsABuffer) {
    boot(parallelBoard(json{{"type", "none"}}));
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        // Replaces the peripheral on the port that is already booted, so later rounds also show
        // that the port still opens after noise. The seed is fixed for each round, and
        // SCOPED_TRACE names it in a failure.
        sim::findParallelPort(device(), 0)->attach(std::make_shared<sim::NoisyPeripheral>(seed));
        // Each buffer has 40 bytes but the requests are told 32, so the last eight serve as a
        // guard that must keep 0xEE.
        std::vector<std::uint8_t> id(40, 0xEE), reply(40, 0xEE);
        std::uint32_t idActual = 0, replyActual = 0, status = 0, statusActual = 0, written = 0;
        std::uint32_t channel = 32;
        run([&] {
            std::uint32_t h = dm().open("LPT1:", kWrite, 0);
            ASSERT_NE(h, 0u);
            std::uint32_t timeouts[5] = {0, 0, 0, 1, 5};
            dm().ioControl(h, pub::IOCTL_PARALLEL_SET_TIMEOUTS, timeouts, 20, nullptr, 0, nullptr);
            written = dm().write(h, "noise", 5);
            dm().ioControl(h, pub::IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, id.data(), 32,
                           &idActual);
            dm().ioControl(h, pub::IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 4, reply.data(), 32,
                           &replyActual);
            dm().ioControl(h, pub::IOCTL_PARALLEL_STATUS, nullptr, 0, &status, 4, &statusActual);
            // Needed in each round, because the next round's open would be refused while this
            // handle is open.
            dm().close(h);
        });
        // Noise makes the results themselves unpredictable, so only their limits are checked: no
        // count may exceed the size that was passed in.
        EXPECT_LE(written, 5u);
        EXPECT_LE(idActual, 32u);
        EXPECT_LE(replyActual, 32u);
        for (std::size_t i = 32; i < 40; ++i) {
            EXPECT_EQ(id[i], 0xEE);
            EXPECT_EQ(reply[i], 0xEE);
        }
        EXPECT_EQ(statusActual, 4u);
        // Noise may lead to any of these answers, but to no mix of them: 0x0600, for example,
        // would fail.
        const std::uint32_t known[] = {0, 0x0200, 0x0400, 0x0800, 0x1000};
        EXPECT_NE(std::find(std::begin(known), std::end(known), status), std::end(known)) << status;
    }
}

}  // namespace
