// Opening and closing the LPT device: the presence probe against a printer, a device that
// ignores negotiation and nothing at all; the device ID fetched at open; one open at a time; a
// port without a register window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/parallel_fixture.h"

namespace {

using zan::test::ParallelTest;
namespace sim = zan::sim;
using sim::kMillisecond;

// The pause that an open makes before the port is usable. It passes even when there are no
// registers to probe, so each open time below starts from it.
constexpr sim::Nanos kOpenPause = 1000 * kMillisecond;
// The limit for a single answer, not for a whole negotiation.
constexpr sim::Nanos kHandshake = 140 * kMillisecond;

class OpenTest : public ParallelTest {
  protected:
    // Every control write since logging began.
    std::vector<std::uint8_t> controlWrites() {
        std::vector<std::uint8_t> writes;
        for (const sim::BusAccess& a : accessesTo(kBase + 2)) {
            // The log holds reads of the control register as well, and these are not part of the
            // sequence the device sees.
            if (a.write) writes.push_back(a.value);
        }
        return writes;
    }
    DWORD close() {
        DWORD result = 0;
        // LPT_Close pauses, so it has to run on a simulated thread for the clock to move on.
        runThread([&] { result = LPT_Close(context()); });
        return result;
    }
    std::string heldId() {
        // Keeps a port that holds no ID apart from one that holds an empty ID, which gives "". The
        // ID table below relies on the difference.
        if (lpt().DeviceId == nullptr) return "<none>";
        return zan::test::bytesText(lpt().DeviceId, lpt().DeviceIdLength);
    }
    // The get-device-ID request into a buffer of the given size.
    std::pair<DWORD, std::string> getId(DWORD size) {
        // One guard byte follows the part the request may use. It shows a terminator written past
        // the end just as well as a byte too many of text.
        std::vector<BYTE> buffer(size + 1, 0xEE);
        DWORD actual = 0xAAAA, result = 0;
        runThread([&] {
            result = LPT_IOControl(context(), IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0,
                                   buffer.data(), size, &actual);
        });
        EXPECT_EQ(buffer[size], 0xEE) << "wrote past the output size";
        // On failure the count is returned as text, so a test can check that the request replaced
        // 0xAAAA with 0.
        if (!result) return {result, "actual=" + std::to_string(actual)};
        return {result, zan::test::bytesText(buffer.data(), actual)};
    }
};

// A device that prints but ignores negotiation, or nothing at all on the cable.
class AbsentDeviceTest : public OpenTest, public ::testing::WithParamInterface<bool> {};

// A device that ignores negotiation and an empty cable look the same to the driver: 1000 ms of
// pause and 140 ms waiting for event 1, with no second attempt for the device ID.
TEST_P(AbsentDeviceTest, OpenTakesThePauseAndOneHandshakeLimit) {
    if (GetParam()) {
        attachPrinter().setNegotiates(false);
    } else {
        attachPort();
    }
    device().bus().setLogging(true);
    sim::Nanos took = initAndOpen();
    EXPECT_GE(took, kOpenPause + kHandshake - kMillisecond);
    EXPECT_LT(took, kOpenPause + kHandshake + 2 * kMillisecond);
    EXPECT_EQ(lpt().StatusWord, 0x8000u);
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(lpt().DeviceId, nullptr);
    // The refused negotiation leaves nSelectIn low and nInit high; no reset pulse follows.
    std::vector<std::uint8_t> writes = controlWrites();
    ASSERT_FALSE(writes.empty());
    // Only the low four bits are compared, since bit 6 is carried over from whatever the register
    // held before.
    EXPECT_EQ(writes.back() & 0x0F, 0x0C);
    for (std::uint8_t w : writes) EXPECT_TRUE(w & 0x04) << "nInit pulsed low: " << int(w);
    EXPECT_EQ(getId(64).first, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cable, AbsentDeviceTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "IgnoresNegotiation" : "NothingAttached";
                         });

TEST_F(OpenTest, APrinterWithADeviceIdHasItFetchedAtOpen) {
    const std::string id = "MFG:Acme;MDL:LP-9000;CMD:PJL,PCL;CLS:PRINTER;DES:Acme LP-9000;";
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setDeviceId(id);
    sim::Nanos took = initAndOpen();
    // Counted while the ID is held, so that the close further down can be seen to give back
    // exactly one block.
    std::size_t blocks = device().memory().outstanding();
    // A printer that answers at once must not cost any full 140 ms limit, so 20 ms is left for
    // both negotiations and the ID itself.
    EXPECT_LT(took, kOpenPause + 20 * kMillisecond);
    EXPECT_EQ(heldId(), id);
    EXPECT_EQ(lpt().DeviceId[id.size()], 0) << "the held ID is terminated";
    EXPECT_EQ(lpt().StatusWord, 0u);
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(lpt().IdRequested, 0u);
    // The probe negotiates plain nibble mode first and asks for the ID in a second negotiation.
    // Each is terminated on its own, hence two terminations.
    EXPECT_EQ(printer.negotiations(), (std::vector<std::uint8_t>{0x00, 0x04}));
    EXPECT_EQ(printer.terminations(), 2u);
    EXPECT_EQ(printer.phase(), sim::Ieee1284Printer::Phase::Compatibility);

    EXPECT_EQ(getId(256), (std::pair<DWORD, std::string>{1, id}));
    // A buffer too small for the ID is not an error: the request succeeds with the first 9 bytes
    // and adds no terminator.
    EXPECT_EQ(getId(9), (std::pair<DWORD, std::string>{1, "MFG:Acme;"}));

    EXPECT_EQ(close(), 1u);
    EXPECT_EQ(device().memory().outstanding(), blocks - 1) << "close released the device ID";
    EXPECT_EQ(getId(64).first, 0u);
}

TEST_F(OpenTest, APrinterWithoutADeviceIdStillOpensCleanly) {
    sim::Ieee1284Printer& printer = attachPrinter();
    sim::Nanos took = initAndOpen();
    // The refused ID request costs one handshake limit.
    EXPECT_LT(took, kOpenPause + kHandshake + 20 * kMillisecond);
    // The plain negotiation has already shown that a printer is there, so a refused ID request
    // must not mark the port as absent.
    EXPECT_EQ(lpt().StatusWord, 0u);
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(lpt().IdRequested, 0u);
    EXPECT_EQ(lpt().DeviceId, nullptr);
    EXPECT_EQ(printer.negotiations(), (std::vector<std::uint8_t>{0x00, 0x04}));
    EXPECT_EQ(printer.phase(), sim::Ieee1284Printer::Phase::Compatibility);
    // The request fails and sets the count to 0, so a caller that looks only at the count also
    // finds nothing.
    EXPECT_EQ(getId(64), (std::pair<DWORD, std::string>{0, "actual=0"}));
    EXPECT_EQ(printer.resets(), 0u);
}

struct SlowCase {
    const char* what;
    sim::Nanos response;
    DWORD statusWord;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.what << ", response " << c.response << " ns, status word 0x" << std::hex
        << c.statusWord << std::dec;
}

class SlowPrinterTest : public OpenTest, public ::testing::WithParamInterface<SlowCase> {};

// The limit applies to each answer by itself. With 100 ms per answer the whole exchange takes
// longer than 140 ms and still succeeds, while a first answer after 150 ms is too late.
TEST_P(SlowPrinterTest, EachHandshakeStepMayTakeUpToTheLimit) {
    sim::PrinterTiming timing;
    timing.response = GetParam().response;
    sim::Ieee1284Printer& printer = attachPrinter(timing);
    initAndOpen();
    EXPECT_EQ(lpt().StatusWord, GetParam().statusWord);
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(printer.resets(), 0u);
    // The slow printer records no negotiation at all, because the host has left before the
    // handshake gets that far.
    EXPECT_EQ(printer.negotiations().empty(), GetParam().statusWord != 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowPrinterTest,
                         ::testing::Values(SlowCase{"Within100ms", 100 * kMillisecond, 0},
                                           SlowCase{"After150msTooLate", 150 * kMillisecond,
                                                    0x8000}),
                         [](const auto& info) { return std::string(info.param.what); });

struct IdCase {
    const char* what;
    // The full answer as the printer sends it, the two length bytes included. They may disagree
    // with the text that follows.
    std::vector<std::uint8_t> answer;
    // The printer repeats its last byte instead of running out of data, so only the length can end
    // the read.
    bool forever;
    std::string held;  // "<none>" when no ID is kept
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.what << ", " << c.answer.size() << "-byte answer" << (c.forever ? " repeating" : "")
        << ", keeps " << (c.held == "<none>" ? "no ID" : std::to_string(c.held.size()) + " bytes");
}

// The high byte comes first, and the length counts its own two bytes, so the 18-byte text needs
// 20. The bytes are added as single characters, which keeps a zero byte from ending the string.
std::vector<std::uint8_t> withLength(std::uint8_t high, std::uint8_t low, const std::string& text) {
    std::string all = std::string(1, char(high)) + char(low) + text;
    return std::vector<std::uint8_t>(all.begin(), all.end());
}

// Must stay above the table: the table copies it during static initialization, which runs from top
// to bottom within a source file.
const std::string kIdText = "MFG:A;MDL:B;CMD:C;";  // 18 bytes

// The length less 2 limits what is kept, and the end of the data limits it further. 18 keeps 16
// bytes; 20 with its bytes swapped is 5120, so the data ends first and all 18 are kept. 0 and 1 do
// not cover the length field and give no ID, while 2 gives an empty one.
const IdCase kIdCases[] = {
    {"CorrectLength", withLength(0x00, 20, kIdText), false, kIdText},
    {"LengthZero", withLength(0x00, 0x00, kIdText), false, "<none>"},
    {"LengthOne", withLength(0x00, 0x01, kIdText), false, "<none>"},
    {"LengthTwoIsAnEmptyId", withLength(0x00, 0x02, kIdText), false, ""},
    {"TwoShort", withLength(0x00, 18, kIdText), false, kIdText.substr(0, 16)},
    {"LargerThanTheData", withLength(0x00, 0x40, kIdText), false, kIdText},
    {"ByteSwapped", withLength(20, 0x00, kIdText), false, kIdText},
    {"AllOnesAndTheDataEnds", withLength(0xFF, 0xFF, kIdText), false, kIdText},
    {"OnlyOneLengthByte", {0x00}, false, "<none>"},
    {"AllOnesForever", withLength(0xFF, 0xFF, kIdText), true,
     kIdText + std::string(0xFFFD - kIdText.size(), ';')},
};

class DeviceIdAnswerTest : public OpenTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DeviceIdAnswerTest, TheReaderStaysWithinItsBufferWhateverTheLengthSays) {
    const IdCase& c = GetParam();
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setDeviceIdBytes(c.answer);
    printer.setDeviceIdRepeatsForever(c.forever);
    initAndOpen();
    EXPECT_EQ(heldId(), c.held);
    if (lpt().DeviceId) {
        // The terminator lies just behind the counted bytes, so the block needs one byte more than
        // DeviceIdLength. This holds for the empty ID and for the longest one of 0xFFFD bytes.
        EXPECT_EQ(lpt().DeviceId[lpt().DeviceIdLength], 0);
    }
    EXPECT_EQ(lpt().Mode, 0x80);
    // An odd ID answer leaves the port usable: the status word tells whether the printer answered,
    // not whether its ID made sense.
    EXPECT_EQ(lpt().StatusWord, 0u);
    EXPECT_EQ(printer.phase(), sim::Ieee1284Printer::Phase::Compatibility);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeviceIdAnswerTest, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(OpenTest, ADeviceRepeatingItsLastByteForeverFillsOnlyTheAnnouncedLength) {
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setDeviceIdBytes(withLength(0x01, 0x00, "MFG:X;"));  // 256, but only 6 real bytes
    printer.setDeviceIdRepeatsForever(true);
    initAndOpen();
    ASSERT_NE(lpt().DeviceId, nullptr);
    // 0x0100 announces 256 bytes, and without the two length bytes 254 remain: the 6 real ones and
    // 248 repeats of the last ';'.
    ASSERT_EQ(lpt().DeviceIdLength, 254u);
    EXPECT_EQ(heldId(), "MFG:X;" + std::string(248, ';'));
    EXPECT_EQ(lpt().DeviceId[254], 0);
    EXPECT_EQ(printer.phase(), sim::Ieee1284Printer::Phase::Compatibility);
}

TEST_F(OpenTest, ASecondOpenIsRefusedAndLeavesTheFirstHandleWorking) {
    sim::Ieee1284Printer& printer = attachPrinter();
    initAndOpen();
    // An open that reset the port's settings before finding it in use would lose this value, so it
    // shows that a refused open changes nothing.
    lpt().Timeouts[LPT_WRITE_CONSTANT] = 123;  // set through the first handle
    DWORD second = 1;
    sim::Nanos took = timed([&] { second = LPT_Open(context(), ACCESS_WRITE, 0); });
    EXPECT_EQ(second, 0u);
    EXPECT_LT(took, kMillisecond) << "a refused open does not probe";
    EXPECT_EQ(lpt().Timeouts[LPT_WRITE_CONSTANT], 123u);
    DWORD written = 0;
    runThread([&] { written = LPT_Write(context(), "abc", 3); });
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(printer.printedText(), "abc");
}

TEST_F(OpenTest, AnOpenDuringARunningStatusRequestIsRefusedAndTheRequestFinishes) {
    attachPrinter();
    initAndOpen();
    DWORD status = 0xFFFF, actual = 0, result = 0, reopened = 1;
    sim::ThreadId request = kernel().spawn("status", [&] {
        result = LPT_IOControl(context(), IOCTL_PARALLEL_STATUS, nullptr, 0,
                               reinterpret_cast<BYTE*>(&status), 4, &actual);
    });
    // Stopping the clock in mid-request leaves the status thread asleep while the second open is
    // tried.
    kernel().runFor(1000 * kMillisecond);  // the request is in its pause, holding the lock
    runThread([&] { reopened = LPT_Open(context(), 0, 0); });
    EXPECT_EQ(reopened, 0u);
    // The time limit turns a deadlock into a failed check instead of a hanging test. The request
    // also has to end before this function returns, because its thread writes to local variables
    // here.
    auto r = kernel().runUntilFinished(request, 10 * sim::kSecond);
    EXPECT_EQ(r.end, sim::RunEnd::Finished);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(status, 0u);
}

TEST_F(OpenTest, CloseWaitsForATransferStillRunning) {
    sim::Ieee1284Printer& printer = attachPrinter();
    initAndOpen();
    // Taken off-line only after the open, so the probe still finds the printer and just the write
    // has to wait.
    printer.setOnline(false);
    DWORD written = 99;
    sim::Nanos writeEnded = 0, closeEnded = 0;
    sim::ThreadId writer = kernel().spawn("writer", [&] {
        written = LPT_Write(context(), "x", 1);  // waits 1050 ms for an off-line printer
        writeEnded = kernel().now();
    });
    // The write is now 100 ms into its 1050 ms wait, so the close starts while the transfer is
    // certainly under way.
    kernel().runFor(100 * kMillisecond);
    DWORD closed = 0;
    sim::ThreadId closer = kernel().spawn("closer", [&] {
        closed = LPT_Close(context());
        closeEnded = kernel().now();
    });
    kernel().runUntilFinished(closer, 10 * sim::kSecond);
    // The clock was run only until the closer ended. That the writer has ended as well shows that
    // the close waited for it and did not pull the port away.
    EXPECT_TRUE(kernel().finished(writer));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(closed, 1u);
    EXPECT_GE(closeEnded, writeEnded);
    // A closed handle serves nothing, and a new open works again.
    DWORD late = 9, reopened = 0;
    runThread([&] {
        late = LPT_Write(context(), "y", 1);
        reopened = LPT_Open(context(), 0, 0);
    });
    EXPECT_EQ(late, 0u);
    // A successful open returns the context it was given, and a refused one returns 0.
    EXPECT_EQ(reopened, context());
}

TEST_F(OpenTest, ClosePausesHalfASecondAndASecondCloseFails) {
    attachPrinter();
    initAndOpen();
    DWORD first = 0, second = 1;
    sim::Nanos took = timed([&] { first = LPT_Close(context()); });
    EXPECT_EQ(first, 1u);
    // The half second is the close's own pause, as no transfer is running that it would have to
    // wait for.
    EXPECT_GE(took, 500 * kMillisecond);
    EXPECT_LT(took, 501 * kMillisecond);
    runThread([&] { second = LPT_Close(context()); });
    EXPECT_EQ(second, 0u);
}

// A window in memory space that cannot be mapped (no length) leaves the port without registers.
class NoWindowTest : public OpenTest {
  protected:
    void SetUp() override {
        OpenTest::SetUp();
        auto printer = std::make_shared<sim::Ieee1284Printer>();
        sim::addParallelPort(device(), 0, kBase, true, printer);
        // Set after the port is added, so that this 0 is the length the driver finds in the
        // registry when it starts.
        registry().setDword(kDeviceKey, "IoLen", 0);
    }
    // Any access below 0x1000, where a null base plus a register offset would land.
    std::size_t lowAccesses() {
        std::size_t n = 0;
        for (const sim::BusAccess& a : device().bus().log()) n += a.address < 0x1000;
        return n;
    }
};

TEST_F(NoWindowTest, OpenGivesThePortWithoutTouchingAnyRegister) {
    // Logging begins before the open, so even a single read while the port is being set up would
    // be seen.
    device().bus().setLogging(true);
    sim::Nanos took = initAndOpen();
    EXPECT_EQ(lpt().PortBase, 0u);
    EXPECT_EQ(lpt().StatusWord, 0x0800u);
    // Only the fixed pause is left. Without registers there is no probe, so no handshake limit is
    // added.
    EXPECT_LT(took, kOpenPause + kMillisecond);
    EXPECT_TRUE(device().bus().log().empty());
}

TEST_F(NoWindowTest, RequestsFailCleanlyWithoutPausesOrRegisterAccess) {
    initAndOpen();
    device().bus().setLogging(true);
    DWORD written = 9, statusResult = 9, channelResult = 9, timeoutsResult = 0;
    // The start values show what a failed request writes: the byte counts go from 7 to 0, while
    // the caller's status keeps its 0xABCD.
    DWORD statusActual = 7, channelActual = 7, timeoutsActual = 0;
    DWORD status = 0xABCD, channel = 32, timeouts[5] = {};
    BYTE reply[16];
    sim::Nanos took = timed([&] {
        written = LPT_Write(context(), "abc", 3);
        statusResult = LPT_IOControl(context(), IOCTL_PARALLEL_STATUS, nullptr, 0,
                                     reinterpret_cast<BYTE*>(&status), 4, &statusActual);
        channelResult = LPT_IOControl(context(), IOCTL_PARALLEL_ECP_CHANNEL_READ,
                                      reinterpret_cast<BYTE*>(&channel), 4, reply, sizeof(reply),
                                      &channelActual);
        timeoutsResult = LPT_IOControl(context(), IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0,
                                       reinterpret_cast<BYTE*>(timeouts), 20, &timeoutsActual);
    });
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(statusResult, 0u);
    EXPECT_EQ(statusActual, 0u);
    EXPECT_EQ(status, 0xABCDu);
    EXPECT_EQ(channelResult, 0u);
    EXPECT_EQ(channelActual, 0u);
    // The timeouts come from the port's record and not from the hardware, so this request still
    // works. It fills 20 bytes, five values of four bytes each.
    EXPECT_EQ(timeoutsResult, 1u);
    EXPECT_EQ(timeouts[4], 1000u);
    // The check for a missing window must come before the pauses, or the channel read alone would
    // take more than five seconds to fail.
    EXPECT_LT(took, kMillisecond);
    EXPECT_EQ(lowAccesses(), 0u);
    EXPECT_TRUE(device().bus().log().empty());
}

TEST_F(ParallelTest, APortInMemorySpaceIsMappedAndPrints) {
    auto printer = std::make_shared<sim::Ieee1284Printer>();
    printer->setDeviceId("MFG:M;MDL:N;CMD:O;");
    sim::addParallelPort(device(), 0, kBase, true, printer);
    initAndOpen();
    // The base is now a mapped address and not the kBase given in the registry. The fetched ID and
    // the printed text then show that the status, control and data registers are all reached
    // through it.
    EXPECT_GE(lpt().PortBase, 0xE0000000u);
    EXPECT_EQ(zan::test::bytesText(lpt().DeviceId, lpt().DeviceIdLength), "MFG:M;MDL:N;CMD:O;");
    DWORD written = 0;
    runThread([&] { written = LPT_Write(context(), "mapped", 6); });
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(printer->printedText(), "mapped");
}

}  // namespace
