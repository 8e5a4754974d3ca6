// The IEEE 1284 routines called directly: against a scripted register file where the exact
// handshake is the point, and against the printer model for whole transfers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/parallel_fixture.h"

namespace {

using zan::test::ParallelTest;
namespace sim = zan::sim;
using sim::kMillisecond;
using Phase = sim::Ieee1284Printer::Phase;

// A register file whose status answers each control value written, by a table the test gives.
// Every write is kept with its offset.
class ScriptedRegisters : public sim::IoDevice {
  public:
    // Bit 7 carries the Busy line inverted, so 0x7F with bit 7 clear stands for every line high,
    // as a cable with nothing on it reads.
    std::uint8_t status = 0x7F;
    // A control value without an entry leaves the status as it was. In the "Idle" case 0x07 is not
    // listed, so the 0x38 given for 0x06 still shows while the strobe is written.
    std::map<std::uint8_t, std::uint8_t> statusAfterControl;  // control value -> status
    std::uint8_t control = 0x0C;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;

    // Reads are not recorded, so a test can compare the writes exactly without caring how often
    // the status was polled. The data register and the offsets above 2 read as 0xFF.
    std::uint8_t read8(std::uint32_t offset) override {
        if (offset == 1) return status;
        if (offset == 2) return control;
        return 0xFF;
    }
    // The answer is in place before the write returns, so the next status read sees it and a
    // scripted handshake uses no device time. Data writes are kept but cannot change the status.
    void write8(std::uint32_t offset, std::uint8_t value) override {
        writes.push_back({offset, value});
        if (offset != 2) return;
        control = value;
        if (auto it = statusAfterControl.find(value); it != statusAfterControl.end()) {
            status = it->second;
        }
    }
    // Leaves out the data register, so the extensibility byte written at offset 0 does not appear
    // and indexes into the result count control writes alone.
    std::vector<std::uint8_t> controlWrites() const {
        std::vector<std::uint8_t> values;
        for (auto [offset, value] : writes) {
            if (offset == 2) values.push_back(value);
        }
        return values;
    }
};

class ScriptedTest : public zan::test::DeviceTest {
  protected:
    static constexpr DWORD kBase = 0x278;
    void SetUp() override {
        DeviceTest::SetUp();
        device().bus().mapIo(kBase, 8, regs);
    }
    // Both times are taken inside the simulated thread, so starting and joining it is not
    // measured. They are simulated nanoseconds, which is why the tests can set bounds as tight as
    // a few microseconds.
    sim::Nanos timed(const std::function<void()>& body) {
        sim::Nanos start = 0, end = 0;
        runThread([&] {
            start = kernel().now();
            body();
            end = kernel().now();
        });
        return end - start;
    }
    ScriptedRegisters regs;
};

struct AcceptedCase {
    const char* what;
    std::uint8_t controlBefore;  // what the control register holds when the negotiation starts
    std::map<std::uint8_t, std::uint8_t> statusAfterControl;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;  // {offset, value}
};

// The casts to int are needed because a std::uint8_t would be streamed as a character. The stream
// is set back to decimal at the end so that later test output is not printed in hex.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
    *os << c.what << std::hex << ", control 0x" << int(c.controlBefore) << ", status after control";
    for (const auto& [control, status] : c.statusAfterControl) {
        *os << " 0x" << int(control) << ":0x" << int(status);
    }
    *os << ", writes";
    for (const auto& [offset, value] : c.writes) *os << " +" << offset << "=0x" << int(value);
    *os << std::dec;
}

class AcceptedTest : public ScriptedTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedTest, ANibbleNegotiationIsAcceptedWithTheStandardHandshake) {
    const AcceptedCase& c = GetParam();
    // The start value matters because bit 6 survives into every control write: 0x7F gives 0x4C,
    // 0x46, 0x47 and 0x44 where 0x0C gives 0x0C, 0x06, 0x07 and 0x04. The script's keys must carry
    // the same bit, or the register file would not answer.
    regs.control = c.controlBefore;
    regs.statusAfterControl = c.statusAfterControl;
    DWORD result = 0;
    runThread([&] { result = Negotiate_1284(kBase, 0x00); });
    EXPECT_EQ(result, 0x10000u);
    // Comparing the whole list fixes the order too. The extensibility byte must be on the data
    // lines before 0x06 announces the request, the strobe value 0x07 is written twice, and 0x04
    // ends both the strobe and nAutoFd.
    EXPECT_EQ(regs.writes, c.writes);
}

// nAck low, PError, Select and nFault high after event 1; nAck high, Select low after event 4.
INSTANTIATE_TEST_SUITE_P(
    ControlBefore, AcceptedTest,
    ::testing::Values(
        AcceptedCase{"Idle",
                     0x0C,
                     {{0x06, 0x38}, {0x04, 0x48}},
                     {{2, 0x0C}, {0, 0x00}, {2, 0x06}, {2, 0x07}, {2, 0x07}, {2, 0x04}, {2, 0x04}}},
        // Every bit set, direction and interrupt enable included: only bit 6 is carried over.
        AcceptedCase{
            "EveryBitSet",
            0x7F,
            {{0x46, 0x38}, {0x44, 0x48}},
            {{2, 0x4C}, {0, 0x00}, {2, 0x46}, {2, 0x47}, {2, 0x47}, {2, 0x44}, {2, 0x44}}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ScriptedTest, NoAnswerToEventOneIsRefusedAfterTheHandshakeLimitWithoutReset) {
    // With no script the status never changes. Event 1 needs nAck (0x40) low, and 0x7F keeps it
    // high, so the wait runs to its 140 ms limit.
    regs.status = 0x7F;  // every status line high: nothing attached
    DWORD result = 0;
    sim::Nanos start = 0, end = 0;
    runThread([&] {
        start = kernel().now();
        result = Negotiate_1284(kBase, 0x00);
        end = kernel().now();
    });
    EXPECT_EQ(result, 0x100000u);
    EXPECT_GE(end - start, 139 * kMillisecond);
    EXPECT_LT(end - start, 141 * kMillisecond);
    // The strobe value 0x07 is missing because the routine gives up before event 3. Bit 0x04 is
    // set in all three values, so nInit stays high and the device is not reset.
    EXPECT_EQ(regs.controlWrites(), (std::vector<std::uint8_t>{0x0C, 0x06, 0x0C}));
}

struct RefusalCase {
    const char* what;
    std::uint8_t ext;
    std::uint8_t statusAfterEvent4;  // what the device shows at events 5 and 6
    // Either 0x00 or 0x10, the Select bit alone. The test adds 0x08 for nFault and leaves nAck
    // low, which is the answer event 24 needs.
    std::uint8_t selectDuringEnd;    // Select level the device shows at event 24
    bool resetPulse;                 // the termination handshake failed
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.what << std::hex << ", extensibility 0x" << int(c.ext) << ", status after event 4 0x"
        << int(c.statusAfterEvent4) << ", Select at event 24 0x" << int(c.selectDuringEnd)
        << std::dec << (c.resetPulse ? ", reset pulse" : "");
}

class RefusalTest : public ScriptedTest, public ::testing::WithParamInterface<RefusalCase> {};

// Mode 0x00 is accepted with Select low and mode 0x04 with Select high. The cases answer with the
// opposite level, 0x58 (Select set) for the first and 0x48 (Select clear) for the second, so both
// are refused after a complete handshake.
TEST_P(RefusalTest, ARefusedModeIsTerminatedExpectingTheInverseOfXFlag) {
    const RefusalCase& c = GetParam();
    // Event 22 (0x0C) makes the device pull nAck low with Select as the case says; event 25
    // (0x0E) brings nAck high. (0x0C also opens the negotiation; event 1 overrides it.)
    regs.statusAfterControl = {{0x0C, static_cast<std::uint8_t>(0x08 | c.selectDuringEnd)},
                               {0x06, 0x38},
                               {0x04, c.statusAfterEvent4},
                               {0x0E, 0xD8}};
    DWORD result = 0;
    runThread([&] { result = Negotiate_1284(kBase, c.ext); });
    // The result is the same whether the closing handshake works or not. Only the control writes
    // tell the two apart.
    EXPECT_EQ(result, 0x100000u);
    std::vector<std::uint8_t> writes = regs.controlWrites();
    // The negotiation makes six control writes (0x0C, 0x06, 0x07, 0x07, 0x04, 0x04), its data
    // write being filtered out already. What follows them belongs to the termination.
    std::vector<std::uint8_t> tail(writes.begin() + 6, writes.end());
    if (c.resetPulse) {
        // With the wrong Select level the routine never reaches 0x0E. It writes 0x08 twice
        // instead, which has bit 0x04 clear and so holds nInit low, and then lets it go with 0x0C.
        EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x0C, 0x08, 0x08, 0x0C}));
    } else {
        // 0x0E pulls nAutoFd low for event 25, and 0x0C releases it once nAck is high again.
        EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x0C, 0x0E, 0x0C}));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusalTest,
                         ::testing::Values(
                             // Nibble refused by XFlag high: termination expects Select low.
                             RefusalCase{"NibbleSelectHighEndsLow", 0x00, 0x58, 0x00, false},
                             RefusalCase{"NibbleSelectHighEndsHigh", 0x00, 0x58, 0x10, true},
                             // Device ID refused by XFlag low: termination expects Select high.
                             RefusalCase{"IdSelectLowEndsHigh", 0x04, 0x48, 0x10, false},
                             RefusalCase{"IdSelectLowEndsLow", 0x04, 0x48, 0x00, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// The mask high names lines that must be high and low those that must be low, both in terms of the
// lines and not of the register bits. Status 0xD8 with 0x50 and 0xA0 matches: nAck and Select are
// set, PError is clear, and bit 7 set means Busy is low.
struct PollCase {
    std::uint8_t status;
    std::uint8_t high, low;
    int matches;
};

TEST_F(ScriptedTest, PollStatusCountsBitSevenAsTheBusyLine) {
    const PollCase cases[] = {
        {0x80, 0x00, 0x80, 1},                         // register 0x80: Busy line low
        {0x00, 0x80, 0x00, 1},                         // register 0: Busy line high
        {0x00, 0x00, 0x80, 0}, {0x78, 0x38, 0x40, 0},  // nAck high but required low
        {0x38, 0x38, 0x40, 1}, {0xD8, 0x50, 0xA0, 1}, {0x58, 0x50, 0xA0, 0},  // Busy line high
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status));
        regs.status = c.status;
        // Neither 0 nor 1, so a call that stores no result cannot pass for a match or a miss.
        int result = -1;
        sim::Nanos took = timed([&] { result = Poll_Status(kBase, c.high, c.low); });
        EXPECT_EQ(result, c.matches);
        // A match must return on the first read, before any pause. A miss costs the full second,
        // which callers have to include in their own time limits.
        if (c.matches) {
            EXPECT_LT(took, kMillisecond);
        } else {
            EXPECT_GE(took, 1000 * kMillisecond);  // 1000 reads 1 ms apart
            EXPECT_LT(took, 1010 * kMillisecond);
        }
    }
}

TEST_F(ScriptedTest, WaitStatusEndsOnTheFirstMatchOrAtItsLimit) {
    regs.status = 0x00;
    int missed = -1, matched = -1;
    // Wait_Status takes the address of the status register itself, hence kBase + 1, while
    // Poll_Status takes the port base and finds the register on its own.
    sim::Nanos missTook = timed([&] { missed = Wait_Status(kBase + 1, 0x40, 0x40, 140); });
    EXPECT_EQ(missed, 0);
    EXPECT_GE(missTook, 139 * kMillisecond);
    EXPECT_LT(missTook, 141 * kMillisecond);
    // The change is scheduled before the thread starts and lies well inside the 140 ms limit. The
    // wait must then notice it within 10 microseconds, so it has to sample the register far more
    // finely than Poll_Status does.
    sim::Nanos late = kernel().now() + 37 * kMillisecond;
    device().events().at(late, [this] { regs.status = 0x40; });
    sim::Nanos matchTook = timed([&] { matched = Wait_Status(kBase + 1, 0x40, 0x40, 140); });
    EXPECT_EQ(matched, 1);
    EXPECT_GE(matchTook, 37 * kMillisecond);
    EXPECT_LT(matchTook, 37 * kMillisecond + 10 * sim::kMicrosecond);
}

// Bits 3, 4 and 5 of a status give bits 0 to 2 of a nibble, and bit 7 inverted gives bit 3. The
// nAck bit 0x40 and the low three bits are ignored. For 0x88 and 0x90 that makes 1 and 2, so the
// byte is 0x21; for 0x47 and 0xC7 it makes 8 and 0, so 0x08.
TEST(CombineNibbles, TakesTheLowNibbleFirstWithBusyInverted) {
    struct Case {
        BYTE s1, s2, byte;
    };
    const Case cases[] = {
        {0x78, 0x80, 0x0F}, {0x80, 0x78, 0xF0}, {0x00, 0x00, 0x88},
        {0xF8, 0xF8, 0x77}, {0x88, 0x90, 0x21}, {0x47, 0xC7, 0x08},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Combine_Nibbles(c.s1, c.s2), c.byte) << int(c.s1) << "," << int(c.s2);
    }
}

// --- Against the printer model ------------------------------------------------------------

class HandshakeTest : public ParallelTest {
  protected:
    // The port record is filled by hand and never opened, so no probe has talked to the printer
    // before the test does. Mode 0x80 is the value the routines keep while no mode is negotiated.
    void SetUp() override {
        ParallelTest::SetUp();
        printer = &attachPrinter();
        port_.PortBase = kBase;
        port_.Mode = 0x80;
    }
    sim::Ieee1284Printer* printer = nullptr;
    // The braces zero the record, so a test begins with no device ID held and no ID request
    // pending.
    ParallelPort port_{};
};

TEST_F(HandshakeTest, NibbleNegotiationAndTerminationTrackModeAndStatus) {
    DWORD accepted = 0;
    BYTE modeInside = 0xFF;
    runThread([&] {
        // A marker value: the check for 0 at the end proves that the routines wrote the status
        // word and did not merely leave it clear.
        port_.StatusWord = 0x1234;
        accepted = Negotiate_Port(&port_, 0x00);
        modeInside = port_.Mode;
        Terminate_Port(&port_);
    });
    EXPECT_EQ(accepted, 0x10000u);
    EXPECT_EQ(modeInside, 0x00);
    EXPECT_EQ(port_.Mode, 0x80);
    EXPECT_EQ(port_.StatusWord, 0u);
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
    // A termination that fails its handshake falls back on a reset pulse, so no resets together
    // with one termination means the link was closed in the regular way.
    EXPECT_EQ(printer->resets(), 0u);
    EXPECT_EQ(printer->terminations(), 1u);
}

TEST_F(HandshakeTest, NoReverseDataPutsTheHostIntoReverseIdle) {
    // The printer has nothing queued yet, so the host goes on to reverse idle and pulls nAutoFd
    // low. That line is inverted in the register, so low shows as bit 0x02 set.
    runThread([&] { Negotiate_Port(&port_, 0x00); });
    EXPECT_EQ(port().control() & 0x02, 0x02);  // nAutoFd low
    // Data is queued only after the first check, and the link is terminated before negotiating
    // again, because the choice between idling and leaving the control register alone is made
    // during negotiation.
    printer->setNibbleData({0x41});
    runThread([&] { Terminate_Port(&port_); });
    runThread([&] { Negotiate_Port(&port_, 0x00); });
    EXPECT_EQ(port().control() & 0x02, 0x00) << "data available: control left alone";
}

TEST_F(HandshakeTest, ARefusedIdRequestLeavesNoIdRequestBehind) {
    // No device ID: the 0x04 request is refused. The next plain negotiation must still end
    // with the termination that expects Select high.
    DWORD refused = 0, accepted = 0;
    runThread([&] {
        refused = Negotiate_Port(&port_, 0x04);
        accepted = Negotiate_Port(&port_, 0x00);
        Terminate_Port(&port_);
    });
    EXPECT_EQ(refused, 0x100000u);
    EXPECT_EQ(accepted, 0x10000u);
    // Termination picks the Select level it expects from this field. Left set by the refused
    // request, it would make the plain nibble mode end with the wrong level and a reset pulse.
    EXPECT_EQ(port_.IdRequested, 0u);
    EXPECT_EQ(printer->resets(), 0u) << "termination expected the wrong Select level";
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
}

TEST_F(HandshakeTest, ProbeWithTheIdRequestFetchesAndTerminates) {
    printer->setDeviceId("MFG:Z;MDL:Q;CMD:R;");
    runThread([&] { Probe_Port(&port_, 1); });
    ASSERT_NE(port_.DeviceId, nullptr);
    EXPECT_EQ(zan::test::bytesText(port_.DeviceId, port_.DeviceIdLength), "MFG:Z;MDL:Q;CMD:R;");
    // The probe itself ends the ID mode, so the caller gets the port back in compatibility mode
    // and must not terminate it again.
    EXPECT_EQ(port_.Mode, 0x80);
    EXPECT_EQ(port_.IdRequested, 0u);
    EXPECT_EQ(printer->resets(), 0u);
    // A second fetch keeps the ID already held.
    BYTE* held = port_.DeviceId;
    runThread([&] {
        Probe_Port(&port_, 1);
        // With an ID already held the probe may return still in nibble mode, shown by Mode 0x00,
        // and the caller then has to end that mode.
        if (port_.Mode == 0x00) Terminate_Port(&port_);
    });
    // The pointer is compared, not the text: a new block with the same content would mean the old
    // one had been lost.
    EXPECT_EQ(port_.DeviceId, held);
    // No close runs in this test to release the ID, so the test frees it, on a simulated thread
    // like the other driver calls.
    runThread([&] { FreeMem(port_.DeviceId); });
}

TEST_F(HandshakeTest, NibbleReadStopsWhenThePeripheralRunsOutOfData) {
    printer->setNibbleData({0x12, 0xAB, 0xF0});
    BYTE buffer[8] = {};
    DWORD stored = 99;
    int result = -1;
    runThread([&] {
        Negotiate_Port(&port_, 0x00);
        result = Read_Nibbles(kBase, buffer, sizeof(buffer), &stored);
        Terminate_Port(&port_);
    });
    // Fewer bytes than asked for still count as success. The caller learns the real number from
    // stored, 3 of the 8 possible here.
    EXPECT_EQ(result, 1);
    ASSERT_EQ(stored, 3u);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0xAB);
    EXPECT_EQ(buffer[2], 0xF0);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
}

TEST_F(HandshakeTest, NibbleReadWithoutDataReadsNothing) {
    BYTE buffer[4] = {7, 7, 7, 7};
    DWORD stored = 99;
    int result = -1;
    runThread([&] {
        Negotiate_Port(&port_, 0x00);
        result = Read_Nibbles(kBase, buffer, sizeof(buffer), &stored);
        Terminate_Port(&port_);
    });
    EXPECT_EQ(result, 0);
    // The count is written even when nothing was read, so the 99 is gone, while the buffer keeps
    // its old bytes.
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(buffer[0], 7);
}

// --- ECP channel read -------------------------------------------------------------------------

class EcpTest : public HandshakeTest {
  protected:
    struct Read {
        DWORD n;
        std::vector<BYTE> buffer;
        sim::Nanos took;
    };
    // Eight guard bytes follow the buffer, and the routine is told only the size in front of them.
    // The check sits in the helper, so each test that reads through it also tests for an overrun.
    Read readChannel(DWORD channel, DWORD size, BYTE fill = 0xEE) {
        Read r{0, std::vector<BYTE>(size + 8, fill), 0};
        r.took = timed([&] { r.n = Read_Ecp_Channel(channel, kBase, r.buffer.data(), size); });
        for (DWORD i = size; i < size + 8; ++i) {
            EXPECT_EQ(r.buffer[i], fill) << "wrote past the buffer at " << i;
        }
        return r;
    }
};

TEST_F(EcpTest, AChannelReplyIsReadAndTheLinkReturnsToCompatibility) {
    printer->setChannelText(32, "STATUS OK");
    Read r = readChannel(32, 64);
    // The reply's length byte counts itself and is stored with the text: 9 characters make a
    // length of 10 and a count of 10.
    ASSERT_EQ(r.n, 10u);
    EXPECT_EQ(r.buffer[0], 10);
    EXPECT_EQ(zan::test::bytesText(&r.buffer[1], 9), "STATUS OK");
    // The channel goes out as an address with the top bit set, so 32 (0x20) becomes 0xA0.
    EXPECT_EQ(printer->channelCommands(), (std::vector<std::uint8_t>{0xA0}));
    EXPECT_EQ(printer->negotiations(), (std::vector<std::uint8_t>{0x10}));
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
    EXPECT_EQ(port().extendedControl(), 0x14);
    // The fixed pauses alone: 5 + 5 + 5000 + 1 ms, then 1 ms steps of the handshake.
    EXPECT_GE(r.took, 5011 * kMillisecond);
    EXPECT_LT(r.took, 5100 * kMillisecond);
}

struct LengthCase {
    const char* what;
    std::vector<std::uint8_t> reply;
    DWORD size;
    DWORD stored;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.what << ", " << c.reply.size() << "-byte reply, buffer " << c.size << ", stored "
        << c.stored;
}

class EcpLengthTest : public EcpTest, public ::testing::WithParamInterface<LengthCase> {};

// The count stored is the announced length, cut to the buffer and to the data that arrives, but at
// least 1, because the length byte is stored before it is judged. Length 40 into 16 bytes gives
// 16, length 0 gives 1, and length 12 with 4 real bytes gives 4.
TEST_P(EcpLengthTest, TheLengthByteAndTheBufferBoundTheReply) {
    const LengthCase& c = GetParam();
    printer->setChannelReply(32, c.reply);
    Read r = readChannel(32, c.size);
    EXPECT_EQ(r.n, c.stored);
    for (DWORD i = 0; i < r.n; ++i) EXPECT_EQ(r.buffer[i], c.reply[i]) << "byte " << i;
    // The reverse-to-forward transition and the termination ran whatever the length said.
    EXPECT_EQ(printer->phase(), Phase::Compatibility);
    EXPECT_EQ(printer->terminations(), 1u);
}

// The announced length and the real size are independent, and bytes includes the length byte:
// reply(12, 4) is 12, 'b', 'c', 'd'. The letters follow their position, so a byte stored out of
// place shows up.
std::vector<std::uint8_t> reply(std::uint8_t length, std::size_t bytes) {
    std::vector<std::uint8_t> r{length};
    for (std::size_t i = 1; i < bytes; ++i) r.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EcpLengthTest,
    ::testing::Values(LengthCase{"LongerThanTheBuffer", reply(40, 40), 16, 16},
                      LengthCase{"LengthZero", reply(0, 5), 16, 1},
                      LengthCase{"LengthOne", reply(1, 5), 16, 1},
                      LengthCase{"ExactFit", reply(16, 16), 16, 16},
                      LengthCase{"OneByteBuffer", reply(9, 9), 1, 1},
                      LengthCase{"LengthPastTheDataFailsMidway", reply(12, 4), 64, 4},
                      LengthCase{"LengthByteAllOnes", reply(0xFF, 300), 64, 64}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(EcpTest, AChannelWithoutReplyFailsAtTheFirstReverseByte) {
    printer->setChannelText(32, "only this one");
    // The text was set for channel 32 and the read asks for channel 5. The command still goes out,
    // as 0x85, and the failure comes when no byte follows.
    Read r = readChannel(5, 16);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(device().debug().contains("Read_1284_Port()fail\r\n"));
    EXPECT_EQ(printer->channelCommands(), (std::vector<std::uint8_t>{0x85}));
}

TEST_F(EcpTest, APrinterWithoutEcpFailsTheNegotiation) {
    printer->setEcpSupported(false);
    printer->setChannelText(32, "unreachable");
    Read r = readChannel(32, 16);
    EXPECT_EQ(r.n, 0u);
    // A refused negotiation must stop before a channel address is sent. It also prints no failure
    // message, unlike a read that fails later.
    EXPECT_TRUE(printer->channelCommands().empty());
    EXPECT_FALSE(device().debug().contains("fail"));
}

TEST_F(EcpTest, NoBufferReadsNothingAndTouchesNoRegister) {
    // Both a null buffer and a zero size have to be turned away before the first register access,
    // so logging starts ahead of the calls.
    device().bus().setLogging(true);
    DWORD a = 9, b = 9;
    runThread([&] {
        BYTE one = 0;
        a = Read_Ecp_Channel(32, kBase, nullptr, 16);
        b = Read_Ecp_Channel(32, kBase, &one, 0);
    });
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(portAccesses(), 0u);
}

TEST_F(ParallelTest, AChannelReadWithNothingAttachedFailsTheNegotiationAfterOneSecondOfPolls) {
    attachPort();
    BYTE buffer[16];
    DWORD n = 9;
    sim::Nanos took = timed([&] { n = Read_Ecp_Channel(32, kBase, buffer, sizeof(buffer)); });
    EXPECT_EQ(n, 0u);
    // The fixed pauses of 5011 ms still run, and then one status poll of 1000 reads, 1 ms apart,
    // finds no answer.
    EXPECT_GE(took, 6011 * kMillisecond);
    EXPECT_LT(took, 6030 * kMillisecond);
}

TEST_F(ParallelTest, NoiseOnEveryLineNeverPushesAReadPastItsBuffer) {
    attachPort();
    // Fixed seeds make the noise repeatable, so a failing seed can be run again. Random levels can
    // satisfy a handshake by chance and carry the routines further than silence on the lines
    // would.
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        auto noise = std::make_shared<sim::NoisyPeripheral>(seed);
        port().attach(noise);
        std::vector<BYTE> buffer(8 + 16, 0xEE);
        BYTE nibbles[4 + 16];
        std::fill(std::begin(nibbles), std::end(nibbles), 0xEE);
        DWORD n = 99, stored = 99;
        ParallelPort p{};
        p.PortBase = kBase;
        p.Mode = 0x80;
        runThread([&] {
            n = Read_Ecp_Channel(32, kBase, buffer.data(), 8);
            Probe_Port(&p, 1);
            if (p.Mode == 0x00) Terminate_Port(&p);
            // Called whether or not a mode is negotiated, since the limit of 4 bytes must hold in
            // either state.
            Read_Nibbles(kBase, nibbles, 4, &stored);
            if (p.DeviceId) FreeMem(p.DeviceId);
        });
        EXPECT_LE(n, 8u);
        EXPECT_LE(stored, 4u);
        for (std::size_t i = 8; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
        for (std::size_t i = 4; i < sizeof(nibbles); ++i) EXPECT_EQ(nibbles[i], 0xEE);
        // The largest announced length is 0xFFFF, and the two length bytes are not kept, which
        // leaves 0xFFFD.
        EXPECT_LE(p.DeviceIdLength, 0xFFFDu);
        // Shows that the noise was really read. Without this the bounds above would also hold for
        // routines that gave up at once.
        EXPECT_GT(noise->samples(), 0u);
    }
}

}  // namespace
