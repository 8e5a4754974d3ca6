// The parallel port model and the IEEE 1284 printer on its cable, driven register by register
// from outside the device, as the data sheets and the standard lay the phases out. And the
// board entries that build them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/hw/board_hardware.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/parallel_port.h"
#include "sim/hw/parallel_vcd.h"
#include "sim/io_bus.h"

namespace {

using namespace zan::sim;
using Phase = Ieee1284Printer::Phase;

// Status register values (reserved bits 2..0 read 1).
constexpr std::uint8_t kIdle = 0xDF;     // Busy low, nAck high, Select high, nFault high
// Busy is inverted on its way into bit 7, so a high Busy reads 0 there while the other bits read
// 1.
constexpr std::uint8_t kNothing = 0x7F;  // every line floating high
// Against the idle value, bit 6 (nAck) has dropped and bit 5 (PError) has risen.
constexpr std::uint8_t kEvent2 = 0xBF;   // nAck low, PError, Select, nFault high

// Plays the host by writing registers: offset 0 is data, 1 status, 2 control. Virtual time moves
// only through wait() and settle(), so a timed answer from the printer shows after one of them and
// not straight after a write. The queue is declared before the port because the port is built on
// it and must be destroyed first.
class Bench : public ::testing::Test {
  protected:
    EventQueue events;
    ParallelPortModel port{events};
    std::shared_ptr<Ieee1284Printer> printer = std::make_shared<Ieee1284Printer>();

    void SetUp() override { port.attach(printer); }
    void control(std::uint8_t value) { port.write8(2, value); }
    void data(std::uint8_t value) { port.write8(0, value); }
    std::uint8_t status() { return port.read8(1); }
    void wait(Nanos delay) { events.advanceTo(events.now() + delay); }
    // Long enough for a handshake answer with the default timing. A whole printed byte takes 15
    // us, so tests that need the printer idle again wait longer.
    void settle() { wait(10 * kMicrosecond); }

    // Events 0 to 4 of a negotiation; the status after event 1 and after event 4.
    std::pair<std::uint8_t, std::uint8_t> negotiate(std::uint8_t ext) {
        control(0x0C);
        // The request byte is on the data lines before event 1 and stays there until nStrobe
        // latches it.
        data(ext);
        // Bit 3 clears and bit 1 sets, so nSelectIn goes high and nAutoFd low together: event 1.
        control(0x06);
        settle();
        std::uint8_t afterEvent1 = status();
        // nStrobe pulses low with nAutoFd still low, then both are released. The two writes share
        // one virtual instant, so the printer has to act on the edges.
        control(0x07);
        control(0x04);
        settle();
        return {afterEvent1, status()};
    }
    // Events 7 to 11 twice, as a host reads one byte in nibble mode.
    std::uint8_t readNibbleByte() {
        std::uint8_t nibbles[2];
        for (std::uint8_t& nibble : nibbles) {
            // nAutoFd low asks for the next nibble; releasing it below lets nAck return high.
            control(0x06);
            settle();
            std::uint8_t s = status();
            EXPECT_EQ(s & 0x40, 0) << "nAck low with the nibble";
            // Status bits 3 to 5 carry nibble bits 0 to 2, and Busy, inverted in bit 7, carries
            // bit 3. For 0x4D the first status is 0x2F, giving 5 plus 8, or 0xD; the second is
            // 0xA7, giving 4 with bit 7 set and nothing added.
            nibble = static_cast<std::uint8_t>(((s >> 3) & 0x07) | ((s & 0x80) ? 0 : 0x08));
            control(0x04);
            settle();
            EXPECT_EQ(status() & 0x40, 0x40);
        }
        // The low half comes first.
        return static_cast<std::uint8_t>(nibbles[0] | (nibbles[1] << 4));
    }
    // Events 22 to 28; the status the host saw at event 24.
    std::uint8_t terminate() {
        control(0x0C);
        settle();
        // Sampled before the closing nAutoFd pulse, because the lines return to their
        // compatibility levels once it is over.
        std::uint8_t atEvent24 = status();
        control(0x0E);
        settle();
        control(0x0C);
        settle();
        return atEvent24;
    }
};

struct ControlCase {
    std::uint8_t control;
    bool nStrobe, nAutoFd, nInit, nSelectIn;
};

// Bits 0, 1 and 3 are inverted on the cable and bit 2 (nInit) is not. That is why 0x04 puts all
// four lines high and 0x00 leaves just nInit low.
TEST_F(Bench, ControlBitsDriveTheLinesWithTheirInversions) {
    const ControlCase cases[] = {
        {0x00, true, true, false, true},   {0x01, false, true, false, true},
        {0x02, true, false, false, true},  {0x04, true, true, true, true},
        {0x08, true, true, false, false},  {0x0C, true, true, true, false},
        {0x0F, false, false, true, false},
    };
    for (const ControlCase& c : cases) {
        control(c.control);
        const HostLines& h = port.hostLines();
        EXPECT_EQ(h.nStrobe, c.nStrobe) << int(c.control);
        EXPECT_EQ(h.nAutoFd, c.nAutoFd) << int(c.control);
        EXPECT_EQ(h.nInit, c.nInit) << int(c.control);
        EXPECT_EQ(h.nSelectIn, c.nSelectIn) << int(c.control);
        // The register reads back the value written, not the line levels.
        EXPECT_EQ(port.read8(2), c.control);
    }
}

TEST_F(Bench, StatusShowsThePeripheralLinesWithBusyInverted) {
    EXPECT_EQ(status(), kIdle);
    // Unplugs the printer, leaving the status lines to float.
    port.attach(nullptr);
    EXPECT_EQ(status(), kNothing);
    EXPECT_EQ(port.read8(1) & 0x80, 0) << "a floating Busy line reads as busy";
}

TEST_F(Bench, DataLinesTurnAroundOnlyInByteMode) {
    port.attach(nullptr);  // the peripheral side floats at 0xFF
    data(0x5A);
    control(0x2C);  // direction bit, but the extended control register says standard mode
    EXPECT_TRUE(port.hostLines().dataOut);
    EXPECT_EQ(port.read8(0), 0x5A);
    port.write8(0x402, 0x34);  // byte mode: now the direction bit counts
    EXPECT_FALSE(port.hostLines().dataOut);
    // The floating lines are read here, no longer the 0x5A written earlier.
    EXPECT_EQ(port.read8(0), 0xFF);
    EXPECT_EQ(port.extendedControl(), 0x34);
    // Clearing the direction bit drives the lines again even though byte mode is still selected.
    control(0x0C);
    EXPECT_TRUE(port.hostLines().dataOut);
}

TEST(ParallelPortWindows, TheExtendedControlRegisterSitsAt0x402AndNothingInBetweenIsClaimed) {
    EventQueue events;
    IoBus bus;
    ParallelPortModel port(events);
    port.mapIo(bus, 0x378);
    bus.write8(0x378 + 0x402, 0x34);
    EXPECT_EQ(port.extendedControl(), 0x34);
    EXPECT_EQ(bus.read8(0x378 + 0x402), 0x34);
    bus.write8(0x378 + 2, 0x04);
    EXPECT_EQ(port.control(), 0x04);
    // Offset 8 belongs to no register block, so the bus returns 0xFF.
    EXPECT_EQ(bus.read8(0x378 + 8), 0xFF);
    // 0x3F8 is 0x80 above the base, between the two register blocks; claiming one window up to
    // 0x402 would swallow it.
    EXPECT_EQ(bus.read8(0x3F8), 0xFF) << "a UART's base stays free";

    IoBus memoryBus;
    ParallelPortModel mapped(events);
    mapped.mapMemory(memoryBus, 0xFE000000u);
    // Starts as the wrong answer, so the check below proves that translate() wrote it.
    bool isIo = true;
    std::uint32_t translated = 0;
    ASSERT_TRUE(memoryBus.translate(0xFE000000u, &isIo, &translated));
    EXPECT_FALSE(isIo);
    std::uint32_t address = memoryBus.mapIoSpace(translated, 8);
    ASSERT_NE(address, 0u);
    memoryBus.write8(address + 0x402, 0x14);
    EXPECT_EQ(mapped.extendedControl(), 0x14);
    // No peripheral was attached to this port, so its status lines float.
    EXPECT_EQ(memoryBus.read8(address + 1), kNothing);
}

// The strobe falls at time 0, Busy lasts until 10 us and nAck is low from then until 15 us. Each
// edge is checked one nanosecond before it and again on it. In the 0xC0 mask, 0x40 means busy with
// nAck high, and 0x80 means ready with nAck low.
TEST_F(Bench, AStrobedByteIsLatchedWithBusyAndAckTimedByTheBoard) {
    PrinterTiming t;
    t.busy = 10 * kMicrosecond;
    t.ack = 5 * kMicrosecond;
    printer->setTiming(t);
    data('P');
    control(0x0D);  // nStrobe low
    EXPECT_EQ(status() & 0x80, 0) << "Busy from the strobe's falling edge";
    control(0x0C);
    wait(t.busy - 1);
    EXPECT_EQ(status() & 0xC0, 0x40) << "still busy, nAck high";
    wait(1);
    EXPECT_EQ(status() & 0xC0, 0x80) << "Busy low as nAck falls";
    wait(t.ack - 1);
    EXPECT_EQ(status() & 0x40, 0);
    wait(1);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->printedText(), "P");
    // The recorded time is that of the strobe, not of the end of Busy or nAck.
    EXPECT_EQ(printer->printedTimes(), std::vector<Nanos>{0});
}

TEST_F(Bench, AStrobeWhileBusyOrNotReadyIsLost) {
    data('a');
    control(0x0D);
    control(0x0C);
    data('b');
    // No time has passed since the first strobe, so its Busy pulse has not even begun to run down.
    control(0x0D);  // inside the Busy pulse
    control(0x0C);
    settle();
    // Two settles make 20 us, past the 15 us of Busy and nAck, so the third strobe is lost to the
    // missing paper alone.
    settle();
    printer->setPaperOut(true);
    data('c');
    control(0x0D);
    control(0x0C);
    EXPECT_EQ(printer->printedText(), "a");
    EXPECT_EQ(printer->lostStrobes(), 2u);
}

struct ConditionCase {
    const char* what;
    bool paperOut, online, fault;
    std::uint8_t status;
};

// Reading 0x77 bit by bit: bit 7 clear is Busy high, bits 6, 5 and 4 are nAck, PError and Select
// high, and bit 3 clear is nFault low. The other values differ from it in PError and Select.
TEST_F(Bench, ConditionsShowOnTheStatusLinesWhenTheyChange) {
    const ConditionCase cases[] = {
        {"ready", false, true, false, kIdle},
        {"paper out: PError high, nFault low, Busy high", true, true, false, 0x77},
        {"off-line: Select low, nFault low, Busy high", false, false, false, 0x47},
        {"fault: nFault low, Busy high", false, true, true, 0x57},
        {"all of them", true, false, true, 0x67},
    };
    for (const ConditionCase& c : cases) {
        SCOPED_TRACE(c.what);
        Nanos when = events.now() + 3 * kMillisecond;
        // The action captures the loop's case by reference; it runs at the second wait below,
        // while that case is still current.
        events.at(when, [&] {
            printer->setPaperOut(c.paperOut);
            printer->setOnline(c.online);
            printer->setFault(c.fault);
        });
        wait(3 * kMillisecond - 1);
        std::uint8_t before = status();
        wait(1);
        EXPECT_EQ(status(), c.status);
        if (c.status != kIdle) {
            EXPECT_EQ(before, kIdle) << "changed before its time";
        }
        // Back to ready, so that the next case starts from the idle status it checks for.
        printer->setPaperOut(false);
        printer->setOnline(true);
        printer->setFault(false);
    }
}

// The three flags set what the printer supports, ext is the request byte, and the last two fields
// are the status after event 4 and the phase it leaves the printer in.
struct NegotiationCase {
    const char* what;
    std::uint8_t ext;
    bool id, ecp, nibble;
    std::uint8_t afterEvent4;
    Phase phase;
};

// Found by GoogleTest when it prints a parameter. The bytes are cast to int because a stream would
// show them as characters, and the base is put back to decimal because std::hex sticks.
void PrintTo(const NegotiationCase& c, std::ostream* os) {
    *os << c.what << std::hex << ", extensibility 0x" << int(c.ext) << std::dec << ", id " << c.id
        << ", ecp " << c.ecp << ", nibble " << c.nibble << std::hex << ", after event 4 0x"
        << int(c.afterEvent4) << std::dec << ", phase " << int(c.phase);
}

class NegotiationBench : public Bench, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationBench, ThePrinterAnswersEachRequestAsTheStandardSays) {
    const NegotiationCase& c = GetParam();
    if (c.id) printer->setDeviceId("MFG:T;MDL:U;CMD:V;");
    printer->setEcpSupported(c.ecp);
    printer->setNibbleSupported(c.nibble);
    auto [afterEvent1, afterEvent4] = negotiate(c.ext);
    // The same for each request, supported or refused, because the request byte is not latched
    // until the strobe that follows.
    EXPECT_EQ(afterEvent1, kEvent2);
    EXPECT_EQ(afterEvent4, c.afterEvent4);
    EXPECT_EQ(printer->phase(), c.phase);
    // Refused requests are recorded too.
    EXPECT_EQ(printer->negotiations(), std::vector<std::uint8_t>{c.ext});
}

// Select is the answer, and its sense depends on the request. For nibble mode low accepts, so 0xEF
// is yes and 0xFF is no; for the others high accepts, so 0xD7 and 0xDF are yes and 0xEF is no. The
// what strings become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, NegotiationBench,
    ::testing::Values(
        // Nibble: XFlag (Select) low accepts; no reverse data keeps nFault and PError high.
        NegotiationCase{"Nibble", 0x00, false, true, true, 0xEF, Phase::Nibble},
        NegotiationCase{"NibbleNotSupported", 0x00, false, true, false, 0xFF, Phase::Refused},
        // Device ID: XFlag high, and nFault low with data available.
        NegotiationCase{"DeviceId", 0x04, true, true, true, 0xD7, Phase::Nibble},
        NegotiationCase{"DeviceIdWithoutAnId", 0x04, false, true, true, 0xEF, Phase::Refused},
        NegotiationCase{"Ecp", 0x10, false, true, true, 0xDF, Phase::Ecp},
        NegotiationCase{"EcpNotSupported", 0x10, false, false, true, 0xEF, Phase::Refused},
        NegotiationCase{"ByteModeNotSupported", 0x01, true, true, true, 0xEF, Phase::Refused}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Bench, ADeviceIgnoringNegotiationKeepsItsCompatibilityLines) {
    printer->setNegotiates(false);
    control(0x0C);
    data(0x00);
    control(0x06);  // [1]
    // Far longer than the 10 us in which a negotiating printer answers, so the silence is not just
    // a slow reply.
    wait(140 * kMillisecond);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
    control(0x0C);
    // It still prints.
    data('k');
    control(0x0D);
    control(0x0C);
    EXPECT_EQ(printer->printedText(), "k");
}

TEST_F(Bench, TheDeviceIdComesInNibblesLowFirstAndNFaultRisesAfterTheLastByte) {
    const std::string id = "MFG:T;MDL:U;CMD:V;";
    printer->setDeviceId(id);
    negotiate(0x04);
    // nFault stays low while bytes remain. The cap of 100 ends the loop if it never rises.
    std::vector<std::uint8_t> got;
    while (!(status() & 0x08) && got.size() < 100) got.push_back(readNibbleByte());
    // The two-byte length goes high byte first and counts itself: 18 characters give 0x00, 0x14.
    std::vector<std::uint8_t> expected{0x00, static_cast<std::uint8_t>(id.size() + 2)};
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(got, expected);
    // After a device-ID negotiation Select is low at event 24.
    EXPECT_EQ(terminate() & 0x50, 0x00);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
}

TEST_F(Bench, APlainNibbleTerminationShowsSelectHigh) {
    negotiate(0x00);
    // The mask keeps nAck and Select: nAck is low as in the device-ID case, but Select is high
    // here.
    EXPECT_EQ(terminate() & 0x50, 0x10);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->terminations(), 1u);
}

TEST_F(Bench, AnEcpChannelAnswersWithItsLengthPrefixedReply) {
    printer->setChannelText(32, "OK");
    negotiate(0x10);
    control(0x06);  // [30]
    settle();
    EXPECT_EQ(status() & 0x20, 0x20) << "[31] PError high";
    // Bit 7 marks a channel address and the low seven bits hold the channel: 0x80 + 32 = 0xA0.
    data(0xA0);     // channel-address command for 32
    control(0x07);  // [34], nAutoFd low marks a command
    settle();
    EXPECT_EQ(status() & 0x80, 0) << "[35] Busy high";
    control(0x06);  // [36]
    settle();
    EXPECT_EQ(status() & 0x80, 0x80) << "[37] Busy low";
    EXPECT_EQ(printer->channelCommands(), std::vector<std::uint8_t>{0xA0});

    // Byte mode has to be on before the direction bit is set, or the port would go on driving the
    // data lines.
    port.write8(0x402, 0x34);
    control(0x26);  // data lines in, nAutoFd low [38]
    // The host's side is already turned inwards when this asks the printer to drive the data
    // lines. nSelectIn is high, so nInit low means a reverse request and not a reset.
    control(0x22);  // nInit low [39]
    settle();
    EXPECT_EQ(status() & 0x20, 0) << "[40] PError low";
    std::vector<std::uint8_t> reply;
    // Three bytes for a two-character text: the length byte counts itself.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status() & 0xC0, 0x00) << "[43] nAck low, Busy high for data";
        control(0x20);  // [44]
        settle();
        EXPECT_EQ(status() & 0x40, 0x40) << "[45]";
        // Read while nAutoFd is high, before the next write asks the printer for another byte.
        reply.push_back(port.read8(0));
        control(0x22);  // [46]
        settle();
    }
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{3, 'O', 'K'}));
    EXPECT_EQ(status() & 0x40, 0x40) << "nothing more to send";
    control(0x26);  // nInit high [47]
    settle();
    EXPECT_EQ(status() & 0x60, 0x60) << "[49] nAck and PError high";
    // Back to standard mode, where the direction bit no longer counts.
    port.write8(0x402, 0x14);
    EXPECT_EQ(terminate() & 0x50, 0x00) << "ECP ends with Select low";
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
}

TEST_F(Bench, NInitLowWithNSelectInLowResetsFromAnyPhase) {
    printer->setDeviceId("MFG:T;MDL:U;CMD:V;");
    negotiate(0x04);
    ASSERT_EQ(printer->phase(), Phase::Nibble);
    // Bits 2 and 3 together make the reset: 0x22 in the ECP test also pulls nInit low, but with
    // nSelectIn high.
    control(0x08);  // nInit low, nSelectIn low
    // The phase changes with the write itself, with no time passing.
    EXPECT_EQ(printer->phase(), Phase::Reset);
    EXPECT_EQ(status() & 0x80, 0) << "busy while held in reset";
    // Releasing nInit ends the reset; the printer then needs some time before it is idle again.
    control(0x0C);
    settle();
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->resets(), 1u);
}

// The host gives up at 140 ms, 10 ms before the answer is due. The check at 160 ms would catch
// that answer arriving late, and the last wait is longer than another 150 ms response, so it would
// catch one started by giving up.
TEST_F(Bench, AnAnswerTooLateForTheHostNeverAppears) {
    PrinterTiming slow;
    slow.response = 150 * kMillisecond;
    printer->setTiming(slow);
    control(0x0C);
    data(0x00);
    control(0x06);
    wait(140 * kMillisecond);
    EXPECT_EQ(status(), kIdle);
    control(0x0C);  // the host gives up
    wait(20 * kMillisecond);
    EXPECT_EQ(status(), kIdle) << "the stale event-2 answer was dropped";
    wait(200 * kMillisecond);
    EXPECT_EQ(status(), kIdle);
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
}

TEST_F(Bench, TheTraceRecordsEveryLineChangeInVirtualTime) {
    // Attached before the first write, so the trace starts from the lines' initial levels.
    ParallelVcdTrace trace(port);
    data('Z');
    control(0x0D);
    control(0x0C);
    wait(20 * kMicrosecond);
    std::string vcd = trace.text();
    // Identifiers in order: host lines ! to %, D0..D7 & to -, Busy . , nAck / ...
    EXPECT_NE(vcd.find("$var wire 1 . Busy $end"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("$var wire 1 / nAck $end"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("$var wire 1 ' D1 $end"), std::string::npos) << vcd;
    // Busy falls and nAck falls at 10 us, nAck rises at 15 us.
    EXPECT_NE(vcd.find("#10000\n0.\n0/\n"), std::string::npos) << vcd;
    // The trace counts nanoseconds, so #15000 is the default 10 us of Busy plus 5 us of nAck.
    EXPECT_NE(vcd.find("#15000\n1/\n"), std::string::npos) << vcd;
    // 'Z' = 0x5A on the data lines: D1, D3, D4 and D6 rise from the initial 0.
    EXPECT_NE(vcd.find("1'\n1)\n1*\n1,\n"), std::string::npos) << vcd;
}

TEST_F(Bench, WhatWasPrintedCanBeWrittenToAFile) {
    for (char c : std::string("page\f")) {
        data(static_cast<std::uint8_t>(c));
        control(0x0D);
        control(0x0C);
        // Longer than the 15 us a byte takes, so no strobe falls into the previous byte's Busy
        // pulse and gets lost.
        wait(20 * kMicrosecond);
    }
    std::string path = std::string(ZAN_BINARY_DIR) + "/ieee1284_printed_test.txt";
    ASSERT_TRUE(printer->writePrinted(path));
    // Binary mode, so the bytes are compared as they were written, form feed included.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "page\f");
    std::remove(path.c_str());
    // A path that cannot be opened gives false, not an exception.
    EXPECT_FALSE(printer->writePrinted("/nonexistent-dir/x.txt"));
}

// --- Board entries ----------------------------------------------------------------------------

nlohmann::json parallelBoard(const nlohmann::json& parallel) {
    // A board with one card whose IoBase entries are hexadecimal text; the caller's object becomes
    // that card's parallel entry.
    nlohmann::json board = nlohmann::json::parse(R"({"cards": [{"name": "p",
        "values": {"SubSystemID": 8192, "SubVendorID": 40960, "SysIntr": 18,
                   "IoBase": ["3BC", "7BC"]}}]})");
    board["cards"][0]["parallel"] = parallel;
    return board;
}

// The base of 888 is 0x378, which takes precedence over the card's IoBase text. The condition
// flags are all set against their ready values, so an ignored field would show.
TEST(ParallelBoard, APrinterEntryBuildsThePortAndItsPrinter) {
    Device& dev = Device::create();
    buildParallelHardware(dev, parallelBoard(nlohmann::json::parse(R"({"base": 888,
        "peripheral": {"type": "printer", "busy_us": 25, "ack_us": 3, "response_us": 7,
                       "device_id": "MFG:B;MDL:C;CMD:D;",
                       "channels": {"32": "text", "5": "hex:02 7f"},
                       "paper_out": true, "online": false, "fault": true}})")));
    Ieee1284Printer* printer = findPrinter(dev, 0);
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->timing().busy, 25 * kMicrosecond);
    EXPECT_EQ(printer->timing().ack, 3 * kMicrosecond);
    EXPECT_EQ(printer->timing().response, 7 * kMicrosecond);
    EXPECT_TRUE(printer->paperOut());
    EXPECT_FALSE(printer->online());
    EXPECT_TRUE(printer->fault());
    ParallelPortModel* port = findParallelPort(dev, 0);
    ASSERT_NE(port, nullptr);
    // Reading the bus and asking the port directly must agree, which shows the port was mapped at
    // the given base.
    EXPECT_EQ(dev.bus().read8(888 + 1), port->statusRegister());
    EXPECT_EQ(findPrinter(dev, 1), nullptr);
}

TEST(ParallelBoard, TheBaseDefaultsToTheCardsFirstIoBaseText) {
    Device& dev = Device::create();
    buildParallelHardware(dev, parallelBoard(nlohmann::json::object()));
    ParallelPortModel* port = findParallelPort(dev, 0);
    ASSERT_NE(port, nullptr);
    // The text "3BC" is read as hexadecimal, and the first entry is used, not "7BC".
    dev.bus().write8(0x3BC + 2, 0x04);
    EXPECT_EQ(port->control(), 0x04);
    EXPECT_NE(findPrinter(dev, 0), nullptr) << "a printer unless the board says otherwise";
}

TEST(ParallelBoard, MemorySpaceAndTheOtherPeripheralTypes) {
    Device& dev = Device::create();
    nlohmann::json board = parallelBoard(nlohmann::json::parse(
        R"({"base": 4261412864, "memory_space": true, "peripheral": {"type": "none"}})"));
    buildParallelHardware(dev, board);
    EXPECT_EQ(findPrinter(dev, 0), nullptr);
    bool isIo = true;
    std::uint32_t translated = 0;
    // 4261412864 is 0xFE000000, written in decimal because JSON has no hexadecimal numbers.
    ASSERT_TRUE(dev.bus().translate(4261412864u, &isIo, &translated));
    EXPECT_FALSE(isIo);

    Device& other = Device::create();
    buildParallelHardware(
        other,
        parallelBoard(nlohmann::json::parse(R"({"peripheral": {"type": "ignores_negotiation"}})")));
    // This type still builds a printer, unlike "none".
    ASSERT_NE(findPrinter(other, 0), nullptr);
    EXPECT_EQ(findPrinter(dev, 0), nullptr) << "each device keeps its own ports";
}

// The message is matched as a substring, so a case can give just the field's path.
struct BadEntry {
    const char* json;
    const char* message;
};

// Covers misspelt names at both levels, an unknown type, wrong value types, a negative time, a
// channel beyond the seven-bit range and a bad hex digit. A base given as text is refused,
// although IoBase itself is text.
TEST(ParallelBoard, BadEntriesAreRefusedNamingTheField) {
    const BadEntry cases[] = {
        {R"({"bsae": 888})", "cards[0].parallel: unknown field 'bsae'"},
        {R"({"peripheral": {"type": "printer", "busy": 3}})",
         "cards[0].parallel.peripheral: unknown field 'busy'"},
        {R"({"peripheral": {"type": "plotter"}})", "cards[0].parallel.peripheral.type"},
        {R"({"peripheral": {"busy_us": -1}})", "cards[0].parallel.peripheral.busy_us"},
        {R"({"peripheral": {"online": "yes"}})", "cards[0].parallel.peripheral.online"},
        {R"({"peripheral": {"channels": {"200": "x"}}})",
         "cards[0].parallel.peripheral.channels.200"},
        {R"({"peripheral": {"channels": {"7": "hex:0g"}}})",
         "cards[0].parallel.peripheral.channels.7"},
        {R"({"base": "378"})", "cards[0].parallel.base"},
        {R"([1])", "cards[0].parallel: must be an object"},
    };
    for (const BadEntry& c : cases) {
        // A new device for each case, so nothing built before a refusal carries over.
        Device& dev = Device::create();
        try {
            buildParallelHardware(dev, parallelBoard(nlohmann::json::parse(c.json)));
            // Reached when the bad entry was accepted. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.json << " -> " << e.what();
        }
    }
}

// The card has no values at all, so there is no IoBase text to take the base from.
TEST(ParallelBoard, ADefaultBaseNeedsAnIoBase) {
    Device& dev = Device::create();
    nlohmann::json board = nlohmann::json::parse(R"({"cards": [{"name": "p", "parallel": {}}]})");
    EXPECT_THROW(buildParallelHardware(dev, board), std::invalid_argument);
}

TEST(ParallelBoard, TheDefaultBoardHasAPrinterWithADeviceId) {
    Device& dev = Device::create();
    buildBoard(dev, defaultBoardJson());
    // Index 2 here, where the one-card boards above use 0.
    Ieee1284Printer* printer = findPrinter(dev, 2);
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(dev.bus().read8(888 + 1), kIdle);
}

}  // namespace
