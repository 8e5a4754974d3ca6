// Printing and the control requests, called directly on an opened port.
#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/parallel_fixture.h"

namespace {

using zan::test::ParallelTest;
namespace sim = zan::sim;
using sim::kMillisecond;

// The limit applies to each byte: a multiplier of 50 ms plus a constant of 1000 ms, the values a
// freshly opened port has.
constexpr sim::Nanos kOpenTimeLimit = 1050 * kMillisecond;  // write multiplier + constant

// A status register that answers a queue of values, then the last one for ever (with the bits
// of `flicker` turned over on every read).
class StatusSequence : public sim::IoDevice {
  public:
    // Must hold at least one value before the first read, because read8() takes the front without
    // checking.
    std::deque<std::uint8_t> statuses;
    std::uint8_t flicker = 0;
    // Holds the last value written to offset 2, so code that reads the control register before
    // changing it sees its own earlier write.
    std::uint8_t control = 0x0C;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
    std::uint8_t read8(std::uint32_t offset) override {
        if (offset == 2) return control;
        if (offset != 1) return 0xFF;
        // The value is taken before the queue changes, so the first read returns the first entry
        // unflipped. With 0x98 alone and a flicker of 0x80 the reads give 0x98, 0x18, 0x98 and so
        // on.
        std::uint8_t value = statuses.front();
        if (statuses.size() > 1) {
            statuses.pop_front();
        } else {
            statuses.front() ^= flicker;
        }
        return value;
    }
    void write8(std::uint32_t offset, std::uint8_t value) override {
        writes.push_back({offset, value});
        if (offset == 2) control = value;
    }
};

// The port here is a zeroed structure with nothing but its base set. It has not been through init
// or open, so the status and strobe routines are tested apart from the configuration and the
// printer model.
class ReadinessTest : public zan::test::DeviceTest {
  protected:
    static constexpr DWORD kBase = 0x3BC;
    void SetUp() override {
        DeviceTest::SetUp();
        device().bus().mapIo(kBase, 8, regs);
        port.PortBase = kBase;
    }
    StatusSequence regs;
    ParallelPort port{};
};

struct ReadyCase {
    std::uint8_t status;
    int ready;
    DWORD statusWord;  // after a failed test; 0xDEAD = left alone
};

// The tests run in the order PError (0x20 set), nFault (0x08 clear), Select (0x10 clear), Busy
// (0x80 clear). The Busy bit is inverted, so 0x98 means not busy, selected and without fault. 0xD8
// adds nAck and 0x9F adds the three low bits, and neither changes the answer.
TEST_F(ReadinessTest, ReadinessIgnoresNAckAndMapsTheFirstFailingLine) {
    const ReadyCase cases[] = {
        {0x98, 1, 0xDEAD}, {0xD8, 1, 0xDEAD},
        {0x9F, 1, 0xDEAD}, {0x00, 0, 0x0400},  // nFault low before the other tests
        {0xB8, 0, 0x1000},                     // PError wins over everything
        {0x38, 0, 0x1000}, {0x90, 0, 0x0400},
        {0x88, 0, 0x0800}, {0x18, 0, 0x0200},  // only the Busy line is high
        {0x58, 0, 0x0200}, {0x7F, 0, 0x1000},  // nothing attached reads as PError
    };
    for (const ReadyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << int(c.status));
        // A single queued value is returned by every read, so the status settles at once and the
        // read for the cause sees the same bits.
        regs.statuses = {c.status};
        // A ready printer leaves the word alone rather than clearing it, so a cause stored earlier
        // stays until another failure replaces it.
        port.StatusWord = 0xDEAD;
        int ready = -1;
        runThread([&] { ready = Printer_Ready(&port); });
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(port.StatusWord, c.statusWord);
    }
}

// The pairs do not overlap. Reads two and three are both 0x98, but they belong to different pairs
// and do not count; if neighbours were compared, the poll would end after three reads with four
// values left. Six reads of seven values leave one.
TEST_F(ReadinessTest, StableStatusNeedsTwoEqualReadsInARow) {
    // Pairs (0x00, 0x98) and (0x98, 0x18) disagree; (0x98, 0x98) is taken.
    regs.statuses = {0x00, 0x98, 0x98, 0x18, 0x98, 0x98, 0x00};
    BYTE stable = 0;
    int settled = -1;
    runThread([&] { settled = Read_Stable_Status(kBase + 1, &stable); });
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(stable, 0x98);
    EXPECT_EQ(regs.statuses.size(), 1u) << "six reads";
}

// A line that changes on every read is polled for LPT_STABLE_STATUS_MS, then the printer counts
// as not ready with an I/O error.
TEST_F(ReadinessTest, AStatusThatNeverSettlesEndsThePollAfterItsLimit) {
    regs.statuses = {0x98};
    regs.flicker = 0x80;  // the Busy line
    BYTE stable = 0;
    int settled = -1;
    sim::Nanos start = 0, end = 0;
    runThread([&] {
        start = kernel().now();
        settled = Read_Stable_Status(kBase + 1, &stable);
        end = kernel().now();
    });
    EXPECT_EQ(settled, 0);
    // The output is written even when the poll fails. It holds one of the two alternating values,
    // so callers must go by the return value and not by the byte.
    EXPECT_TRUE(stable == 0x98 || stable == 0x18) << int(stable);
    // The allowance of one millisecond each way covers a limit that is counted in whole ticks.
    EXPECT_GE(end - start, (LPT_STABLE_STATUS_MS - 1) * kMillisecond);
    EXPECT_LE(end - start, (LPT_STABLE_STATUS_MS + 1) * kMillisecond);

    // An unsettled status gives CE_IOE without looking at the lines: going by the bits, the value
    // 0x18 would have been reported as busy, 0x0200.
    port.StatusWord = 0xDEAD;
    int ready = -1;
    runThread([&] { ready = Printer_Ready(&port); });
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(port.StatusWord, CE_IOE);
}

// The stable pair decides that the printer is not ready, and a fresh read decides why. The two can
// disagree: here 0xB8 fails on paper out, but the word stored is 0x0200 for busy and not 0x1000.
TEST_F(ReadinessTest, TheErrorComesFromAThirdSingleRead) {
    // Stable at paper out, then the extra read sees only the Busy line high.
    regs.statuses = {0xB8, 0xB8, 0x18};
    int ready = -1;
    runThread([&] { ready = Printer_Ready(&port); });
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(port.StatusWord, 0x0200u);
}

TEST_F(ReadinessTest, AByteIsLatchedThenStrobedByTwoReadModifyWrites) {
    regs.statuses = {0x98};
    // With seven bits set, the writes show which ones are kept. The first turns 0x7F into 0x4D,
    // clearing bits 1, 4 and 5 with the strobe bit 0 high; the second clears bit 0 and gives 0x4C.
    // Bit 6 survives both, so the register was read and not just overwritten.
    regs.control = 0x7F;
    runThread([&] { Write_Data_Byte(kBase, 0x5A, 1); });
    // The order matters: the data must be on the lines before the strobe rises, or the printer
    // would latch the previous byte.
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
        {0, 0x5A}, {2, 0x4D}, {2, 0x4C}};
    EXPECT_EQ(regs.writes, expected);
}

// --- Writes against the printer model --------------------------------------------------------

class WriteTest : public ParallelTest {
  protected:
    // The printer is attached before the open, so the tests start with a ready printer and the
    // default timeouts. A test that needs other settings before the open uses ParallelTest
    // directly.
    void SetUp() override {
        ParallelTest::SetUp();
        printer = &attachPrinter();
        initAndOpen();
    }
    // Returns the number of bytes the driver accepted. The time is simulated time and can be left
    // out.
    DWORD write(const std::string& text, sim::Nanos* took = nullptr) {
        DWORD written = 0;
        sim::Nanos t = timed([&] { written = LPT_Write(context(), text.data(), text.size()); });
        if (took) *took = t;
        return written;
    }
    // Passes pointers and sizes on unchanged, even when they do not match, so the refusal tests
    // can send a null pointer with a size or a size larger than the buffer.
    DWORD control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* actual,
                  sim::Nanos* took = nullptr) {
        DWORD result = 0;
        sim::Nanos t = timed([&] {
            result = LPT_IOControl(context(), code, static_cast<BYTE*>(in), inSize,
                                   static_cast<BYTE*>(out), outSize, actual);
        });
        if (took) *took = t;
        return result;
    }
    // The first three values are the defaults, so only the write limit changes: multiplier plus
    // constant for each byte, with both at zero meaning no limit. A failed assertion here leaves
    // this helper but not the test that called it.
    void setTimeouts(DWORD multiplier, DWORD constant) {
        DWORD t[5] = {250, 10, 100, multiplier, constant};
        ASSERT_EQ(control(IOCTL_PARALLEL_SET_TIMEOUTS, t, 20, nullptr, 0, nullptr), 1u);
    }
    sim::Ieee1284Printer* printer = nullptr;
};

TEST_F(WriteTest, EveryByteWaitsForBusyToFall) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += static_cast<char>('A' + i % 26);
    EXPECT_EQ(write(text), 64u);
    EXPECT_EQ(printer->printedText(), text);
    EXPECT_EQ(printer->lostStrobes(), 0u);
    const std::vector<sim::Nanos>& at = printer->printedTimes();
    // Starts at the second byte, as the first has no earlier one to measure from. A strobe sent
    // while the printer was busy would show as a shorter gap or as a lost strobe.
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], printer->timing().busy) << "byte " << i;
    }
    EXPECT_EQ(lpt().Remaining, 0u);
}

TEST_F(WriteTest, APrinterDroppingOutAfterThreeBytesStopsTheWriteThere) {
    // The printer goes off-line from within the third byte, so the fourth finds it not ready and
    // waits out the full limit. The bytes left are 10 - 3 = 7.
    printer->onPrinted([this](std::size_t count, std::uint8_t) {
        if (count == 3) printer->setOnline(false);
    });
    sim::Nanos took = 0;
    EXPECT_EQ(write("0123456789", &took), 3u);
    EXPECT_EQ(printer->printedText(), "012");
    EXPECT_EQ(lpt().Remaining, 7u);
    // Off-line drives nFault low: an I/O error by the first matching line.
    EXPECT_EQ(lpt().StatusWord, 0x0400u);
    EXPECT_GE(took, kOpenTimeLimit - kMillisecond);  // the limit counts whole ticks
    EXPECT_LT(took, kOpenTimeLimit + 2 * kMillisecond);

    // The count of 3 told the caller where to resume: sending from "3" on completes the text
    // without a repeated or missing digit.
    printer->setOnline(true);
    std::string rest = "3456789";
    DWORD result = control(IOCTL_PARALLEL_WRITE, rest.data(), rest.size(), nullptr, 0, nullptr);
    EXPECT_EQ(result, 1u);
    printer->onPrinted(nullptr);
    // The request reports success only when all of its bytes went out, so a write that sends none
    // returns 0, and the printed text does not grow.
    printer->setPaperOut(true);
    result = control(IOCTL_PARALLEL_WRITE, rest.data(), rest.size(), nullptr, 0, nullptr);
    EXPECT_EQ(result, 0u) << "a short write fails the request";
    EXPECT_EQ(printer->printedText(), "0123456789");
}

struct NeverReadyCase {
    const char* what;
    bool paperOut, online, fault;
    // The word expected after the time limit, taken from the first failing line in the order paper
    // out, fault, select, busy.
    DWORD statusWord;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it a failure would show the raw bytes of the structure. Hex output stays on in a stream,
// hence the std::dec at the end.
void PrintTo(const NeverReadyCase& c, std::ostream* os) {
    *os << c.what << ", paper out " << c.paperOut << ", online " << c.online << ", fault "
        << c.fault << std::hex << ", status word 0x" << c.statusWord << std::dec;
}

class NeverReadyTest : public WriteTest, public ::testing::WithParamInterface<NeverReadyCase> {};

// A printer that is not ready from the start is not refused at once. The write polls for the whole
// 1050 ms in case it recovers, then returns 0 with the cause in the status word.
TEST_P(NeverReadyTest, TheFirstByteWaitsTheOpenTimeLimitAndTheCauseIsKept) {
    const NeverReadyCase& c = GetParam();
    printer->setPaperOut(c.paperOut);
    printer->setOnline(c.online);
    printer->setFault(c.fault);
    sim::Nanos took = 0;
    EXPECT_EQ(write("never", &took), 0u);
    EXPECT_TRUE(printer->printed().empty());
    EXPECT_EQ(lpt().StatusWord, c.statusWord);
    EXPECT_GE(took, kOpenTimeLimit - kMillisecond);  // the limit counts whole ticks
    EXPECT_LT(took, kOpenTimeLimit + 2 * kMillisecond);
}

// The text in "what" becomes part of the test name, so it must be unique and made of letters,
// digits or underscores. AllAtOnce shows the precedence: paper out gives 0x1000 although the fault
// and the off-line state are there too.
INSTANTIATE_TEST_SUITE_P(Conditions, NeverReadyTest,
                         ::testing::Values(NeverReadyCase{"PaperOut", true, true, false, 0x1000},
                                           NeverReadyCase{"Offline", false, false, false, 0x0400},
                                           NeverReadyCase{"Fault", false, true, true, 0x0400},
                                           NeverReadyCase{"AllAtOnce", true, false, true, 0x1000}),
                         [](const auto& info) { return std::string(info.param.what); });

// The printer is idle at first and takes "a" at once. It then stays busy for 5 s, far beyond the
// limit of 1050 ms, so "b" is not sent and the count is 1.
TEST_F(WriteTest, ABusyPrinterTimesOutAsBusy) {
    sim::PrinterTiming slow = printer->timing();
    slow.busy = 5 * sim::kSecond;
    printer->setTiming(slow);
    EXPECT_EQ(write("ab"), 1u);
    EXPECT_EQ(lpt().StatusWord, 0x0200u);
}

// Busy turns over every time the host looks: no two status reads ever agree.
class FlickeringBusy : public sim::ParallelPeripheral {
  public:
    // The cable is borrowed, not owned, so disconnect() clears the pointer and sampling() tests it
    // before use.
    void connect(sim::ParallelCable& cable) override { cable_ = &cable; }
    void disconnect() override { cable_ = nullptr; }
    void hostChanged(const sim::HostLines&, const sim::HostLines&) override {}
    void sampling() override {
        if (!cable_) return;
        sim::PeripheralLines lines;
        // The line turns over on every sample, so the two reads of a pair differ however the pairs
        // fall.
        lines.busy = busy_ = !busy_;
        lines.pError = false;
        cable_->drive(lines);
    }

  private:
    sim::ParallelCable* cable_ = nullptr;
    bool busy_ = false;
};

// The stable-status poll has its own short limit, and each failed poll counts as not ready. The
// write has to repeat it until the byte's time is up and then keeps CE_IOE as the cause.
TEST_F(WriteTest, AStatusThatNeverSettlesEndsATimedWriteAtItsLimit) {
    port().attach(std::make_shared<FlickeringBusy>());
    sim::Nanos took = 0;
    EXPECT_EQ(write("ab", &took), 0u);
    EXPECT_EQ(lpt().StatusWord, CE_IOE);
    EXPECT_GE(took, kOpenTimeLimit);
    // Leaves room for two whole status polls past the limit, since a poll may be under way when
    // the time runs out.
    EXPECT_LE(took, kOpenTimeLimit + 2 * LPT_STABLE_STATUS_MS * kMillisecond);
    EXPECT_EQ(printer->printedText(), "");
}

TEST_F(WriteTest, TheLimitHoldsPerByteNotPerWrite) {
    // Each byte is 400 ms late; the limit of 100 + 500 ms is never reached although the whole
    // write takes far longer.
    setTimeouts(100, 500);
    sim::PrinterTiming slow = printer->timing();
    slow.busy = 400 * kMillisecond;
    printer->setTiming(slow);
    sim::Nanos took = 0;
    EXPECT_EQ(write("12345", &took), 5u);
    // The first byte goes out at once and the other four wait 400 ms each, which makes 1600 ms. A
    // limit of 600 ms on the whole write would have cut it short after two bytes, at 0 and 400 ms.
    EXPECT_GE(took, 1600 * kMillisecond);
}

// The request that sets the timeouts does not take the port lock, so it can run while the write is
// waiting. The write must keep the limit it read at its start.
TEST_F(WriteTest, TimeoutsAreReadOnceAtTheStartOfAWrite) {
    printer->setPaperOut(true);
    DWORD written = 9;
    sim::ThreadId writer =
        kernel().spawn("writer", [&] { written = LPT_Write(context(), "z", 1); });
    // Gives the writer time to start and read its timeouts before they are changed.
    kernel().runFor(10 * kMillisecond);
    setTimeouts(0, 0);  // would wait for ever if the running write picked it up
    // The 5 s are well above the 1050 ms the write may take, so a writer still running by then has
    // picked up the new timeouts.
    kernel().runUntilFinished(writer, 5 * sim::kSecond);
    EXPECT_TRUE(kernel().finished(writer));
    EXPECT_EQ(written, 0u);
}

TEST_F(WriteTest, AnUntimedWriteWaitsAsLongAsItTakes) {
    setTimeouts(0, 0);
    printer->setPaperOut(true);
    // Scheduled before the write, because the write does not return until the printer is ready.
    // With no time limit, this event is what ends the wait.
    device().events().after(3 * sim::kSecond, [this] { printer->setPaperOut(false); });
    sim::Nanos took = 0;
    EXPECT_EQ(write("late", &took), 4u);
    EXPECT_EQ(printer->printedText(), "late");
    EXPECT_GE(took, 3 * sim::kSecond);
}

TEST_F(WriteTest, AWriteOfNothingTouchesNoRegister) {
    // Covers both a limited and an unlimited write, as each must notice the zero length before it
    // polls the status.
    for (DWORD constant : {1000u, 0u}) {
        SCOPED_TRACE(constant);
        setTimeouts(0, constant);
        // setTimeouts() comes before the log is cleared and switched on, so just the two empty
        // writes are watched.
        device().bus().log().clear();
        device().bus().setLogging(true);
        DWORD written = 9, request = 9;
        runThread([&] {
            written = LPT_Write(context(), "", 0);
            request =
                LPT_IOControl(context(), IOCTL_PARALLEL_WRITE, nullptr, 0, nullptr, 0, nullptr);
        });
        device().bus().setLogging(false);
        EXPECT_EQ(written, 0u);
        // All of the zero bytes were sent, so the request counts as complete, even with a null
        // buffer.
        EXPECT_EQ(request, 1u);
        EXPECT_EQ(portAccesses(), 0u);
    }
}

// A null pointer is accepted with size 0 but refused with 10. Both entry points check this before
// they poll the printer, so no time is spent waiting either.
TEST_F(WriteTest, ANullBufferWithASizeIsRefusedWithoutTouchingThePort) {
    device().bus().setLogging(true);
    DWORD written = 9, request = 9;
    runThread([&] {
        written = LPT_Write(context(), nullptr, 10);
        request = LPT_IOControl(context(), IOCTL_PARALLEL_WRITE, nullptr, 10, nullptr, 0, nullptr);
    });
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(portAccesses(), 0u);
}

// --- Timeouts and device ID requests -------------------------------------------------------

TEST_F(WriteTest, SetTimeoutsNeedsTwentyBytes) {
    // Holds one value more than the request takes, so the last check can tell that the sixth was
    // not needed.
    DWORD values[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(control(IOCTL_PARALLEL_SET_TIMEOUTS, values, 19, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(lpt().Timeouts[0], 250u);
    EXPECT_EQ(control(IOCTL_PARALLEL_SET_TIMEOUTS, nullptr, 20, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(lpt().Timeouts[4], 1000u);
    DWORD actual = 77;
    // The size is a minimum, not an amount to copy: with 0xFFFFFFFF the driver still takes just
    // the first 20 bytes of this 24-byte array. The request has no output, so actual keeps its 77.
    EXPECT_EQ(control(IOCTL_PARALLEL_SET_TIMEOUTS, values, 0xFFFFFFFF, nullptr, 0, &actual), 1u);
    EXPECT_EQ(actual, 77u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lpt().Timeouts[i], DWORD(i + 1));
}

TEST_F(WriteTest, GetTimeoutsCopiesTwentyBytesIntoAnyLargerBuffer) {
    DWORD out[6];
    // The filler shows where the copy ends: the sixth value must still be there although the
    // caller offered 24 bytes.
    std::fill(std::begin(out), std::end(out), 0xEEEEEEEE);
    DWORD actual = 0;
    EXPECT_EQ(control(IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0, out, 24, &actual), 1u);
    EXPECT_EQ(actual, 20u);
    EXPECT_EQ(std::vector<DWORD>(out, out + 6),
              (std::vector<DWORD>{250, 10, 100, 50, 1000, 0xEEEEEEEE}));
    // A refused request with an output sets actual to 0, so the caller cannot mistake an old count
    // for data.
    actual = 5;
    EXPECT_EQ(control(IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0, out, 19, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    actual = 5;
    EXPECT_EQ(control(IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0, nullptr, 20, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    // Callers may leave out actual, and 20 bytes is the smallest buffer that is accepted.
    EXPECT_EQ(control(IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0, out, 20, nullptr), 1u);
}

// The printer has been given no device ID, so the request fails instead of returning an empty one,
// and the count is cleared.
TEST_F(WriteTest, GetDeviceIdWithoutAnIdFails) {
    BYTE out[16];
    DWORD actual = 5;
    EXPECT_EQ(control(IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, out, sizeof(out), &actual), 0u);
    EXPECT_EQ(actual, 0u);
}

TEST_F(ParallelTest, GetDeviceIdRefusesANullBufferButServesAnEmptyOne) {
    // The ID is set before the port is opened, which is why this test does not use WriteTest.
    attachPrinter().setDeviceId("MFG:K;MDL:L;CMD:M;");
    initAndOpen();
    DWORD actual = 5, result = 9;
    runThread([&] {
        result = LPT_IOControl(context(), IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, nullptr, 16,
                               &actual);
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(actual, 0u);
    // A null buffer of size 0 has no room to fill, so the request succeeds with 0 bytes; with 16
    // it claimed room that does not exist.
    runThread([&] {
        result =
            LPT_IOControl(context(), IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0, nullptr, 0, &actual);
    });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(actual, 0u);
}

TEST_F(WriteTest, AnUnknownCodeSucceedsAndDoesNothing) {
    device().bus().setLogging(true);
    DWORD actual = 42;
    BYTE out[8] = {};
    // The first code is the next one after the last request in the table, the second has another
    // device type. Both return 1 and leave actual at 42, so a caller cannot tell from the result
    // that a code is supported.
    EXPECT_EQ(control(0x16001C, out, 8, out, 8, &actual), 1u);
    EXPECT_EQ(control(0x1B0004, out, 8, out, 8, &actual), 1u);
    EXPECT_EQ(actual, 42u);
    EXPECT_EQ(portAccesses(), 0u);
}

// --- The request table ---------------------------------------------------------------------

// The platform's parallel control codes (device type 0x16, functions 1 to 6) with each request's
// buffers, written out once; the driver's table must say the same.
struct PinnedRequest {
    DWORD code;
    DWORD inputSize;
    DWORD outputSize;
    // Decides how the output size is checked: as a minimum, as an exact size, or not at all. With
    // the last two kinds of row, "none" and "any", the size in the table is 0.
    LptOutputRule outputRule;
    LptPortLock portLock;
};
// The function number sits two bits up in the code: function 1 gives 0x160004, and function 6
// gives 6 * 4 = 0x18 and so 0x160018.
const PinnedRequest kPinnedRequests[] = {
    {0x160004, 20, 0, LPT_OUT_NONE, LPT_UNLOCKED},      // set timeouts
    {0x160008, 0, 20, LPT_OUT_AT_LEAST, LPT_UNLOCKED},  // get timeouts
    {0x16000C, 0, 0, LPT_OUT_ANY, LPT_UNLOCKED},        // get device ID
    {0x160010, 0, 0, LPT_OUT_NONE, LPT_BY_WRITE},       // write
    {0x160014, 4, 0, LPT_OUT_ANY, LPT_LOCKED},          // ECP channel read
    {0x160018, 0, 4, LPT_OUT_EXACTLY, LPT_LOCKED},      // status
};

TEST(LptRequestTable, HoldsThePlatformCodesWithTheirBuffersAndLocks) {
    // The loop looks up just the codes written here, so a row added to the driver's table alone
    // would be noticed by this count and nowhere else.
    ASSERT_EQ(LptRequestCount, std::size(kPinnedRequests));
    for (const PinnedRequest& pinned : kPinnedRequests) {
        SCOPED_TRACE(testing::Message() << std::hex << pinned.code);
        const LptRequest* row = Find_Lpt_Request(pinned.code);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->InputSize, pinned.inputSize);
        EXPECT_EQ(row->OutputSize, pinned.outputSize);
        EXPECT_EQ(row->OutputRule, pinned.outputRule);
        EXPECT_EQ(row->PortLock, pinned.portLock);
    }
    // The neighbours on both sides, functions 7 and 0, must not be found.
    EXPECT_EQ(Find_Lpt_Request(0x16001C), nullptr);
    EXPECT_EQ(Find_Lpt_Request(0x160000), nullptr);
}

// Every row of the driver's table: a short or missing buffer is refused before the request
// touches the port or pauses; actual is cleared only by a request that has an output.
TEST_F(WriteTest, EveryRowRefusesShortOrMissingBuffersWithoutTouchingThePort) {
    for (DWORD i = 0; i < LptRequestCount; ++i) {
        const LptRequest& row = LptRequests[i];
        if (row.PortLock == LPT_BY_WRITE) continue;  // a write's buffer is its data
        SCOPED_TRACE(testing::Message() << std::hex << row.Code);
        // Whether a buffer is passed and which size is claimed for it are set apart, so a missing
        // buffer can come with a size that would otherwise be right.
        struct Attempt {
            bool input;
            DWORD inputSize;
            bool output;
            DWORD outputSize;
        };
        std::vector<Attempt> attempts;
        // The output size that the row accepts, so that in the attempts with a bad input the input
        // is the one thing wrong.
        const DWORD outFits = row.OutputRule == LPT_OUT_NONE ? 0 : row.OutputSize;
        if (row.InputSize != 0) {
            attempts.push_back({true, row.InputSize - 1, true, outFits});
            attempts.push_back({false, row.InputSize, true, outFits});
        }
        // The two rules share a lower bound: one byte short is refused, and so is a missing buffer
        // of the right size. A row with no input and the rule "any", as for the device ID, gets no
        // attempts at all.
        if (row.OutputRule == LPT_OUT_AT_LEAST || row.OutputRule == LPT_OUT_EXACTLY) {
            attempts.push_back({true, row.InputSize, true, row.OutputSize - 1});
            attempts.push_back({true, row.InputSize, false, row.OutputSize});
        }
        // One byte too many is wrong for an exact size but fine for a minimum, so just the exact
        // rule gets this attempt.
        if (row.OutputRule == LPT_OUT_EXACTLY) {
            attempts.push_back({true, row.InputSize, true, row.OutputSize + 1});
        }
        for (const Attempt& a : attempts) {
            SCOPED_TRACE(testing::Message() << "in " << a.input << "/" << a.inputSize << " out "
                                            << a.output << "/" << a.outputSize);
            // Larger than the sizes tried here, so the filler would show a write beyond the
            // claimed size as well as one within it.
            std::vector<BYTE> in(64, 0x01), out(64, 0xEE);
            DWORD actual = 77;
            sim::Nanos took = 0;
            const std::vector<DWORD> timeoutsBefore(lpt().Timeouts, lpt().Timeouts + 5);
            device().bus().log().clear();
            device().bus().setLogging(true);
            DWORD result = control(row.Code, a.input ? in.data() : nullptr, a.inputSize,
                                   a.output ? out.data() : nullptr, a.outputSize, &actual, &took);
            device().bus().setLogging(false);
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(actual, row.OutputRule == LPT_OUT_NONE ? 77u : 0u);
            EXPECT_EQ(out, std::vector<BYTE>(64, 0xEE));
            EXPECT_EQ(std::vector<DWORD>(lpt().Timeouts, lpt().Timeouts + 5), timeoutsBefore);
            EXPECT_EQ(portAccesses(), 0u);
            // The status and channel requests pause for seconds when they run, so a refusal within
            // a millisecond means the check came before the pause.
            EXPECT_LT(took, kMillisecond);
        }
    }
}

// --- Status request -----------------------------------------------------------------------

TEST_F(WriteTest, StatusNeedsExactlyFourBytesAndFailsWithoutPausing) {
    // Larger sizes fail as well as smaller ones, 8 and 0xFFFFFFFF included, unlike the request
    // that gets the timeouts, which takes a larger buffer.
    for (DWORD size : {0u, 3u, 8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        DWORD out[2] = {0xAAAA, 0xAAAA}, actual = 9;
        sim::Nanos took = 0;
        EXPECT_EQ(control(IOCTL_PARALLEL_STATUS, nullptr, 0, out, size, &actual, &took), 0u);
        EXPECT_EQ(actual, 0u);
        EXPECT_EQ(out[0], 0xAAAAu);
        EXPECT_LT(took, kMillisecond);
    }
    DWORD actual = 9;
    EXPECT_EQ(control(IOCTL_PARALLEL_STATUS, nullptr, 0, nullptr, 4, &actual), 0u);
    EXPECT_EQ(actual, 0u);
}

TEST_F(WriteTest, StatusOfAReadyPrinterIsZeroAfterTheLongPause) {
    DWORD status = 0xAAAA, actual = 0;
    sim::Nanos took = 0;
    EXPECT_EQ(control(IOCTL_PARALLEL_STATUS, nullptr, 0, &status, 4, &actual, &took), 1u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(actual, 4u);
    // The pause is part of a status request even when the printer is ready, so callers must expect
    // each one to take about 3.5 s.
    EXPECT_GE(took, 3500 * kMillisecond);
    EXPECT_LT(took, 3501 * kMillisecond);
}

struct StatusCase {
    const char* what;
    // The last flag says whether the printer answers a negotiation. It changes the status reported
    // even when the other lines are the same.
    bool paperOut, online, fault, negotiates;
    DWORD status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.what << ", paper out " << c.paperOut << ", online " << c.online << ", fault "
        << c.fault << ", negotiates " << c.negotiates << std::hex << ", status 0x" << c.status
        << std::dec;
}

class StatusTest : public WriteTest, public ::testing::WithParamInterface<StatusCase> {};

// A printer in trouble does not make the request fail: it returns 1 and the condition is in the
// status. The same value is kept in the port, and both the port and the printer must be back in
// compatibility mode so that a later write can print.
TEST_P(StatusTest, StatusReportsTheMappedCondition) {
    const StatusCase& c = GetParam();
    printer->setNegotiates(c.negotiates);
    printer->setPaperOut(c.paperOut);
    printer->setOnline(c.online);
    printer->setFault(c.fault);
    DWORD status = 0xAAAA, actual = 0;
    EXPECT_EQ(control(IOCTL_PARALLEL_STATUS, nullptr, 0, &status, 4, &actual), 1u);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(lpt().StatusWord, c.status);
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(printer->phase(), sim::Ieee1284Printer::Phase::Compatibility);
}

// The first two cases differ only in whether the printer answers: with paper out, an answer gives
// 0x1000 and silence gives 0x0800. Silence therefore outranks what the status lines say.
INSTANTIATE_TEST_SUITE_P(
    Conditions, StatusTest,
    ::testing::Values(StatusCase{"PaperOutAndAnswering", true, true, false, true, 0x1000},
                      StatusCase{"PaperOutAndNotAnswering", true, true, false, false, 0x0800},
                      StatusCase{"Offline", false, false, false, true, 0x0400},
                      StatusCase{"Fault", false, true, true, true, 0x0400}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ParallelTest, StatusWithNothingAttachedIsDeviceNotSelected) {
    attachPort();
    initAndOpen();
    DWORD status = 0, actual = 0, result = 0;
    runThread([&] {
        result = LPT_IOControl(context(), IOCTL_PARALLEL_STATUS, nullptr, 0,
                               reinterpret_cast<BYTE*>(&status), 4, &actual);
    });
    EXPECT_EQ(result, 1u);
    // The open lines alone would read as paper out, 0x1000, but nothing answers the negotiation,
    // and that gives 0x0800 instead.
    EXPECT_EQ(status, 0x0800u);
}

// --- Channel read request -------------------------------------------------------------------

class ChannelTest : public WriteTest {
  protected:
    struct Result {
        DWORD result, actual;
        std::vector<BYTE> out;
        sim::Nanos took;
    };
    // Offers the driver "size" bytes of a buffer that is 8 bytes longer and filled with 0xEE, then
    // checks that those last 8 are untouched. The caller's actual goes in as well, so a test can
    // see whether it was changed.
    Result read(DWORD channel, DWORD size, DWORD actual = 0xAAAA) {
        Result r{0, actual, std::vector<BYTE>(size + 8, 0xEE), 0};
        r.result = control(IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 4, r.out.data(), size,
                           &r.actual, &r.took);
        for (DWORD i = size; i < size + 8; ++i) EXPECT_EQ(r.out[i], 0xEE) << "past the end";
        return r;
    }
};

TEST_F(ChannelTest, AReplyIsReadAndThePortIsBackInCompatibilityMode) {
    printer->setChannelText(32, "hello");
    Result r = read(32, 64);
    EXPECT_EQ(r.result, 1u);
    // The first byte of a reply is its length and counts itself: 1 + 5 letters of "hello" gives 6,
    // and 6 bytes are stored.
    EXPECT_EQ(r.actual, 6u);
    EXPECT_EQ(zan::test::bytesText(r.out.data(), 6), "\x06hello");
    EXPECT_GE(r.took, 6500 * kMillisecond);
    EXPECT_FALSE(device().debug().contains("Could not reset"));
    EXPECT_EQ(lpt().Mode, 0x80);
    EXPECT_EQ(printer->phase(), sim::Ieee1284Printer::Phase::Compatibility);
    // The port still prints afterwards.
    EXPECT_EQ(write("after"), 5u);
    EXPECT_EQ(printer->printedText(), "after");
}

// A printer without ECP refuses the negotiation; the refused negotiation is terminated, so the
// re-probe afterwards negotiates with a printer in compatibility mode and prints nothing: left
// unterminated, the printer's termination handshake answers the re-probe's first step, and the
// re-probe's latch strobe prints its request byte.
TEST_F(ChannelTest, ARefusedEcpNegotiationPrintsNothing) {
    printer->setEcpSupported(false);
    Result r = read(32, 16);
    // The refusal is not reported as an error: the request returns 1 with 0 bytes, so callers must
    // look at the count.
    EXPECT_EQ(r.result, 1u);
    EXPECT_EQ(r.actual, 0u);
    EXPECT_EQ(printer->printed().size(), 0u);
    EXPECT_EQ(printer->lostStrobes(), 0u);
    EXPECT_EQ(printer->phase(), sim::Ieee1284Printer::Phase::Compatibility);
    EXPECT_EQ(write("after"), 5u);
    EXPECT_EQ(printer->printedText(), "after");
}

TEST_F(ChannelTest, AReplyLongerThanTheBufferIsCut) {
    std::string text(60, 'r');
    printer->setChannelText(32, text);
    Result r = read(32, 16);
    EXPECT_EQ(r.result, 1u);
    EXPECT_EQ(r.actual, 16u);
    // The length byte still gives the full reply, 60 + 1 = 61, while 16 bytes were stored.
    // Comparing the two tells a caller that the reply was cut.
    EXPECT_EQ(r.out[0], 61);
}

// The length counts its own byte, so both 0 and 1 mean that no data follows. The "x" and "y" the
// printer has ready are not stored.
TEST_F(ChannelTest, ShortRepliesStoreOnlyTheirLengthByte) {
    for (std::uint8_t length : {0, 1}) {
        SCOPED_TRACE(int(length));
        printer->setChannelReply(32, {length, 'x', 'y'});
        Result r = read(32, 16);
        EXPECT_EQ(r.result, 1u);
        EXPECT_EQ(r.actual, 1u);
        EXPECT_EQ(r.out[0], length);
    }
}

// The length byte asks for 19 more bytes, but the printer stops after three. The request still
// succeeds with the 4 bytes it got, and the port is brought back to compatibility mode.
TEST_F(ChannelTest, AReverseByteFailingMidwayKeepsWhatWasRead) {
    printer->setChannelReply(32, {20, 'a', 'b', 'c'});  // promises 20, sends 4
    Result r = read(32, 64);
    EXPECT_EQ(r.result, 1u);
    EXPECT_EQ(r.actual, 4u);
    EXPECT_EQ(zan::test::bytesText(r.out.data() + 1, 3), "abc");
    EXPECT_EQ(printer->phase(), sim::Ieee1284Printer::Phase::Compatibility);
    EXPECT_FALSE(device().debug().contains("Could not reset"));
}

TEST_F(ChannelTest, BadInputIsRefusedOrIgnoredWithoutTouchingThePort) {
    device().bus().setLogging(true);
    DWORD channel = 32, actual = 9;
    BYTE out[8];
    EXPECT_EQ(control(IOCTL_PARALLEL_ECP_CHANNEL_READ, nullptr, 4, out, 8, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    actual = 9;
    EXPECT_EQ(control(IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 3, out, 8, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    // A refusal must also cope with a null actual, as there is then no count to clear.
    EXPECT_EQ(control(IOCTL_PARALLEL_ECP_CHANNEL_READ, nullptr, 4, out, 8, nullptr), 0u);
    // No output buffer: success, and actual is left as it was.
    actual = 9;
    // A missing or empty output is ignored instead of refused: the call returns 1 at once. Since
    // actual keeps its old value, a caller should set it to 0 beforehand.
    EXPECT_EQ(control(IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 4, nullptr, 8, &actual), 1u);
    EXPECT_EQ(actual, 9u);
    EXPECT_EQ(control(IOCTL_PARALLEL_ECP_CHANNEL_READ, &channel, 4, out, 0, &actual), 1u);
    EXPECT_EQ(actual, 9u);
    EXPECT_EQ(portAccesses(), 0u);
}

TEST_F(ParallelTest, AChannelReadWithNothingAttachedSucceedsEmptyAndSaysItCouldNotReset) {
    attachPort();
    initAndOpen();
    DWORD channel = 32, actual = 9, result = 0;
    BYTE out[16];
    runThread([&] {
        result = LPT_IOControl(context(), IOCTL_PARALLEL_ECP_CHANNEL_READ,
                               reinterpret_cast<BYTE*>(&channel), 4, out, sizeof(out), &actual);
    });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(actual, 0u);
    // Without a printer the return to compatibility mode gets no answer. That shows in this
    // message alone, once, and not in the result.
    EXPECT_EQ(device().debug().count("Could not reset after ecp ch32 connect\r\n"), 1u);
}

TEST_F(ChannelTest, TheLockedRequestsQueueBehindOneAnother) {
    printer->setChannelText(32, "q");
    DWORD channel = 32, actual = 0, status = 0xAAAA, statusActual = 0;
    BYTE out[8];
    sim::Nanos channelEnd = 0, statusEnd = 0;
    sim::ThreadId reader = kernel().spawn("reader", [&] {
        LPT_IOControl(context(), IOCTL_PARALLEL_ECP_CHANNEL_READ, reinterpret_cast<BYTE*>(&channel),
                      4, out, sizeof(out), &actual);
        channelEnd = kernel().now();
    });
    // Lets the reader take the port before the second thread asks for it; started together, the
    // order would not be certain.
    kernel().runFor(kMillisecond);
    sim::ThreadId asker = kernel().spawn("asker", [&] {
        LPT_IOControl(context(), IOCTL_PARALLEL_STATUS, nullptr, 0,
                      reinterpret_cast<BYTE*>(&status), 4, &statusActual);
        statusEnd = kernel().now();
    });
    kernel().runUntilFinished(asker, 30 * sim::kSecond);
    EXPECT_TRUE(kernel().finished(reader));
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(status, 0u);
    // The status request's own 3.5 s begin after the channel read has ended. Had the two run side
    // by side, the status would have come back first, since a channel read takes at least 6.5 s.
    EXPECT_GE(statusEnd, channelEnd + 3500 * kMillisecond);
}

// The context comes from init() alone, with no open. It exists, but both the write and the status
// request must return 0 even though a ready printer is attached.
TEST_F(ParallelTest, RequestsOnAPortNotOpenFail) {
    attachPrinter();
    init();
    DWORD status = 0, actual = 9, written = 9, result = 9;
    runThread([&] {
        written = LPT_Write(context(), "x", 1);
        result = LPT_IOControl(context(), IOCTL_PARALLEL_STATUS, nullptr, 0,
                               reinterpret_cast<BYTE*>(&status), 4, &actual);
    });
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(result, 0u);
}

}  // namespace
