// The line a UART drives, written as VCD and decoded by an independent UART decoder (sigrok's):
// the bytes sent come back exactly, at several rates and formats, through the clock select too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/hw/serial_peers.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/vcd.h"
#include "tests/support/sigrok.h"

namespace zan::sim {
namespace {

using namespace uart;

using zan::test::haveSigrok;

std::string run(const std::string& command) {
    return zan::test::runCommand(command);
}

// sigrok prints one "uart-1: 4F" line per decoded byte.
std::vector<int> decoded(const std::string& output) {
    std::vector<int> bytes;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (line.rfind("uart-1", 0) != 0 || colon == std::string::npos) continue;
        bytes.push_back(std::stoi(line.substr(colon + 2), nullptr, 16));
    }
    return bytes;
}

struct Case {
    const char* name;
    std::uint16_t divisor;
    std::uint8_t clockSelect;
    std::uint8_t lcr;
    std::uint32_t baud;  // what the decoder is told
    int dataBits;
    const char* parity;
    const char* stopBits;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/zan-vcd-" + name + "-" + std::to_string(::getpid()) +
           ".vcd";
}

class SigrokDecodes : public ::testing::TestWithParam<Case> {};

TEST_P(SigrokDecodes, ExactlyTheBytesTheUartSentAndTheBytesItReceived) {
    if (!haveSigrok()) GTEST_SKIP() << "sigrok-cli is not installed";
    const Case& c = GetParam();
    EventQueue q;
    Uart16550 u(q, "port");
    ScriptedPeer peer(q, u);
    u.write8(LCR, 0x80);
    u.write8(DLL, std::uint8_t(c.divisor));
    u.write8(DLM, std::uint8_t(c.divisor >> 8));
    u.write8(CLOCK_SELECT, c.clockSelect);
    u.write8(LCR, c.lcr);
    u.write8(FCR, 0x07);
    SerialVcdTrace trace(q, u);
    const LineFormat f = u.lineFormat();

    // Every bit pattern that trips decoders: all zeros, all ones, alternating, the top bit.
    const std::vector<std::uint8_t> bytes = {0x55, 0x00, 0xFF, 0xAA, 0x01, 0x80, 0x7E, 0x3C};
    const Nanos start = 10 * f.frameTime();
    q.advanceTo(start);
    for (std::uint8_t b : bytes) u.write8(THR, b);
    // The peer answers on RX once the UART is done.
    const std::vector<std::uint8_t> answer = {0x4F, 0x6B, 0x21, 0x0D};
    peer.send(answer, start + (bytes.size() + 5) * f.frameTime());
    q.advanceTo(start + (bytes.size() + answer.size() + 15) * f.frameTime());
    ASSERT_EQ(peer.received().size(), bytes.size());

    const std::string path = tempPath(c.name);
    ASSERT_TRUE(trace.write(path));
    std::uint8_t mask = std::uint8_t((1u << c.dataBits) - 1);
    for (const char* line : {"TX", "RX"}) {
        std::ostringstream cmd;
        // About a hundred samples a bit keep the decoder exact and quick.
        std::uint64_t downsample = std::max<std::uint64_t>(1, f.offset(2) / 100);
        cmd << "sigrok-cli -I vcd:downsample=" << downsample << " -i '" << path << "'"
            << " -P uart:rx=" << line << ":baudrate=" << c.baud << ":data_bits=" << c.dataBits
            << ":parity=" << c.parity << ":stop_bits=" << c.stopBits
            << ":format=hex -A uart=rx-data 2>&1";
        std::string output = run(cmd.str());
        std::vector<int> expected;
        for (std::uint8_t b : std::string(line) == "TX" ? bytes : answer)
            expected.push_back(b & mask);
        EXPECT_EQ(decoded(output), expected) << line << ", sigrok said:\n" << output;
        // The trace's own decoded-byte track agrees.
        EXPECT_EQ(zan::test::traceTrackBytes(trace.text(), std::string(line) == "TX" ? '%' : '&'),
                  expected)
            << line;
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SigrokDecodes,
    ::testing::Values(Case{"Baud9600_8N1", 12, 0x00, 0x03, 9600, 8, "none", "1"},
                      Case{"Baud19200_7E1", 6, 0x00, 0x1A, 19200, 7, "even", "1"},
                      Case{"Baud115200_8O2", 1, 0x00, 0x0F, 115200, 8, "odd", "2"},
                      Case{"Select921600_8N1", 1, 0x50, 0x03, 921600, 8, "none", "1"},
                      Case{"Select3000000_8E1", 1, 0x70, 0x1B, 3000000, 8, "even", "1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SerialVcdTrace, RecordsModemLinesAndLeavesOutBitsBeyondTheEnd) {
    EventQueue q;
    Uart16550 u(q, "port");
    ScriptedPeer peer(q, u);  // raises CTS, DSR and DCD before the trace starts
    SerialVcdTrace trace(q, u);
    q.advanceTo(1000);
    u.write8(MCR, MCR_DTR | MCR_RTS);
    peer.setLine(ScriptedPeer::ModemLine::Ri, true, 2000);
    q.advanceTo(3000);
    u.write8(LCR, 0x03);
    u.write8(THR, 0x00);  // a frame in progress when the trace is taken
    q.advanceTo(3500);
    const std::string vcd = trace.text();
    EXPECT_NE(vcd.find("$timescale 1ns $end"), std::string::npos);
    // Initial values: TX and RX at mark, CTS, DSR and DCD asserted, the rest off.
    // Ids a..h are TX, RX, RTS, CTS, DTR, DSR, DCD, RI.
    EXPECT_NE(vcd.find("$dumpvars\n1a\n1b\n0c\n1d\n0e\n1f\n1g\n0h\ns- %\ns- &\n$end"),
              std::string::npos)
        << vcd;
    EXPECT_NE(vcd.find("#1000\n1c\n1e\n"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("#2000\n1h\n"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("#3000\n0a\n#3500\n"), std::string::npos)
        << "the start bit, and nothing after the end" << vcd;
    EXPECT_EQ(trace.changes("TX"), 2u) << "start bit now, stop bit later: both known";
}

}  // namespace
}  // namespace zan::sim
