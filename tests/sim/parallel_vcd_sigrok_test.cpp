// The parallel cable written as VCD and decoded by an independent decoder (sigrok's parallel
// bus decoder, clocked by nStrobe's falling edge): what the driver printed comes back exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/hw/parallel_vcd.h"
#include "tests/support/parallel_fixture.h"
#include "tests/support/sigrok.h"

namespace {

namespace sim = zan::sim;

using zan::test::haveSigrok;

std::string run(const std::string& command) {
    return zan::test::runCommand(command);
}

// One "parallel-1: 48" line per decoded word.
std::string decoded(const std::string& output) {
    std::string bytes;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (line.rfind("parallel-1", 0) != 0 || colon == std::string::npos) continue;
        bytes.push_back(static_cast<char>(std::stoi(line.substr(colon + 2), nullptr, 16)));
    }
    return bytes;
}

class ParallelSigrok : public zan::test::ParallelTest {};

TEST_F(ParallelSigrok, TheDecoderReadsExactlyWhatTheDriverPrinted) {
    if (!haveSigrok()) GTEST_SKIP() << "sigrok-cli is not installed";
    sim::Ieee1284Printer& printer = attachPrinter();
    initAndOpen();
    auto& trace = device().add<sim::ParallelVcdTrace>(port());
    // Every bit pattern that trips decoders, then text.
    const std::string text = std::string("\x55\x00\xFF\xAA\x01\x80", 6) + "Printed page\r\n\f";
    DWORD written = 0;
    runThread([&] { written = LPT_Write(context(), text.data(), text.size()); });
    ASSERT_EQ(written, text.size());
    ASSERT_EQ(printer.printedText(), text);
    // The decoder reports a word at the next clock edge: one more strobe closes the last one.
    sim::EventQueue& events = device().events();
    events.advanceTo(events.now() + 100 * sim::kMicrosecond);
    port().write8(0, 0x00);
    port().write8(2, 0x0D);
    events.advanceTo(events.now() + sim::kMicrosecond);
    port().write8(2, 0x0C);
    events.advanceTo(events.now() + 100 * sim::kMicrosecond);

    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir ? dir : "/tmp") + "/zan-lpt-" + std::to_string(::getpid()) + ".vcd";
    ASSERT_TRUE(trace.write(path));
    std::ostringstream cmd;
    cmd << "sigrok-cli -I vcd -i " << path << " -P parallel:clk=nStrobe:clock_edge=falling";
    for (int bit = 0; bit < 8; ++bit) cmd << ":d" << bit << "=D" << bit;
    cmd << " -A parallel=items 2>/dev/null";
    std::string output = run(cmd.str());
    std::remove(path.c_str());
    // The open's negotiations strobed before the trace began; only the print job is in it.
    EXPECT_EQ(decoded(output), text) << "sigrok said:\n" << output;
}

}  // namespace
