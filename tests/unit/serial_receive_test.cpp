// The receive path over the scripted register file, with the test playing the interrupt
// thread: what the handler keeps of each byte, the ring's limits, the flow-control thresholds at
// their exact byte counts, and COM_Read's timeouts in exact virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/serial_ioctl.h"
#include "tests/support/flag_words.h"
#include "tests/support/published_values.h"
#include "tests/unit/serial_script_fixture.h"

namespace zan::test {
namespace {

// Plays the UART by queuing bytes in regs_->rx and their status in regs_->lsrScript, then calls
// the interrupt handlers so that the bytes move into the port's ring, from which COM_Read takes
// them. Between those steps the tests look at the ring, the handle's PendingEvents, the collected
// line errors, the flow-control flags and the register writes. SetUp opens the port first, so
// handle_ and port_ are ready when a test body begins, and the tests then rewrite PortDcb,
// PortTimeouts, the event masks and the ring indexes in place. Tests with a blocking read spawn a
// reader thread beside one that feeds bytes or closes the handle, and compare virtual times.
class SerialReceiveTest : public SerialScriptTest {
  protected:
    void SetUp() override {
        SerialScriptTest::SetUp();
        bringUp();
    }
    CallOutcome read(DWORD length, std::vector<std::uint8_t>* into = nullptr) {
        CallOutcome o;
        // The spare byte keeps the vector non-empty, so data() points at real storage even for a
        // length of 0.
        std::vector<std::uint8_t> buffer(length + 1);
        run([&] {
            // A successful read may leave the last error as it was, so it is set to a known value
            // first.
            SetError(0);
            o.started = kernel().now();
            o.result = COM_Read(reinterpret_cast<DWORD>(handle_), buffer.data(), length);
            o.ended = kernel().now();
            o.error = GetError();
        });
        // 0xFFFFFFFF is the failure result, not a count; used as a length here it would run far
        // past the buffer.
        if (into && o.result != 0xFFFFFFFFu)
            into->assign(buffer.begin(), buffer.begin() + o.result);
        return o;
    }
    // Sets the three read values and leaves the write ones alone. MAXDWORD, 0, 0 makes a read
    // return at once with what the ring holds, while 0, 0, 0 lets it wait without limit.
    void setTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        port_->PortTimeouts.ReadIntervalTimeout = interval;
        port_->PortTimeouts.ReadTotalTimeoutMultiplier = multiplier;
        port_->PortTimeouts.ReadTotalTimeoutConstant = constant;
    }
    // DTR is bit 0 of the modem control register and RTS is bit 1.
    bool dtrHigh() const { return regs_->mcr & 0x01; }
    bool rtsHigh() const { return regs_->mcr & 0x02; }
};

// --- What the handler keeps ---------------------------------------------------------------

TEST_F(SerialReceiveTest, EachInterruptTakesOneByteAndOneWithoutDataCostsOneDummyRead) {
    // Three bytes wait but one call takes one, so the ring holds 1 and the FIFO keeps 2.
    regs_->rx = {'a', 'b', 'c'};
    run([&] { ReceiveInterrupt(port_); });
    EXPECT_EQ(RxCount(port_), 1u);
    EXPECT_EQ(regs_->rx.size(), 2u);
    regs_->rx.clear();
    regs_->clearLog();
    // With the FIFO empty the handler reads the line status (offset 5) once and the receive
    // register (offset 0) once, and what it reads there must not reach the ring.
    run([&] { ReceiveInterrupt(port_); });
    EXPECT_EQ(RxCount(port_), 1u);
    EXPECT_EQ(regs_->reads(0), 1u);
    EXPECT_EQ(regs_->reads(5), 1u);
}

// One received byte and its expected fate. stored is an int so that -1 stays distinct from the
// byte values 0 to 255, and events is the complete PendingEvents word, not a subset.
struct KeepRow {
    const char* what;
    DWORD flags;
    std::uint8_t lsr, msrLast;  // lsr: what the handler reads with the byte, 0 = plain data
    std::uint8_t byte;
    int stored;  // -1 = dropped
    DWORD events;
};

TEST_F(SerialReceiveTest, LineSettingsDecideWhatIsStoredAndWhatIsRaised) {
    // LSR 0x05 is data ready (bit 0) plus parity error (bit 2). With fErrorChar and fParity both
    // set, 'z' is stored as 0x3F; with fParity off the same status leaves 'z' as it came. A bad
    // 0x0D is replaced before the event character is looked for, so it raises EV_RXCHAR alone.
    const DWORD dsr = pub::DCB_fDsrSensitivity, nul = pub::DCB_fNull;
    const DWORD errorChar = pub::DCB_fErrorChar | pub::DCB_fParity;
    const KeepRow rows[] = {
        {"plain", 0, 0, 0, 'x', 'x', EV_RXCHAR},
        {"null kept without fNull", 0, 0, 0, 0x00, 0x00, EV_RXCHAR},
        {"null dropped with fNull", nul, 0, 0, 0x00, -1, 0},
        {"event char", 0, 0, 0, 0x0D, 0x0D, EV_RXFLAG | EV_RXCHAR},
        {"dsr low drops", dsr, 0, 0x00, 'y', -1, 0},
        {"dsr high keeps", dsr, 0, 0x20, 'y', 'y', EV_RXCHAR},
        {"parity error stores the error char", errorChar, 0x05, 0, 'z', 0x3F, EV_RXCHAR},
        {"error char is not the event char", errorChar, 0x05, 0, 0x0D, 0x3F, EV_RXCHAR},
        {"parity error needs fParity too", pub::DCB_fErrorChar, 0x05, 0, 'z', 'z', EV_RXCHAR},
        {"an error seen before is not this byte's", errorChar, 0, 0, 'z', 'z', EV_RXCHAR},
    };
    // The handle and the port both ask for all sixteen event bits, so the exact comparison below
    // also shows an event that should not have been raised.
    handle_->WaitMask = 0xFFFF;
    port_->EventMaskUnion = 0xFFFF;
    for (const KeepRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Writing the whole flag word also clears what the row before had turned on.
        setFlagWord(port_->PortDcb, pub::DCB_fBinary | row.flags);
        port_->PortDcb.ErrorChar = 0x3F;
        // A parity error the line-status handler saw earlier must not mark this byte.
        port_->Uart->LsrLast = 0x04;
        if (row.lsr) regs_->lsrScript = {row.lsr};
        // Bit 0x20 of the modem status is DSR. The handler goes by this saved value, which is how
        // the two dsr rows differ for the same 'y'.
        port_->Uart->MsrLast = row.msrLast;
        // Rewinding both indexes puts the row's byte at RxBuffer[0], where the check below looks
        // for it.
        port_->RxRead = 0;
        port_->RxWrite = 0;
        handle_->PendingEvents = 0;
        receive({row.byte});
        EXPECT_EQ(RxCount(port_), row.stored < 0 ? 0u : 1u);
        if (row.stored >= 0) {
            EXPECT_EQ(port_->RxBuffer[0], row.stored);
        }
        EXPECT_EQ(handle_->PendingEvents, row.events);
    }
}

// The DCB's characters are the platform's plain char, signed on x86: one of 0x80 or above still
// names the byte received.
TEST_F(SerialReceiveTest, AnEventCharacterAbove0x7FIsSeenAsTheByteReceived) {
    handle_->WaitMask = 0xFFFF;
    port_->EventMaskUnion = 0xFFFF;
    // As a signed char 0xA5 is -91, while the received byte is 165, so the two match only when
    // they are compared as unsigned bytes.
    port_->PortDcb.EvtChar = static_cast<char>(0xA5);
    receive({0xA5, 0x25});
    ASSERT_EQ(RxCount(port_), 2u);
    EXPECT_EQ(port_->RxBuffer[0], 0xA5);
    EXPECT_EQ(handle_->PendingEvents, DWORD(EV_RXFLAG | EV_RXCHAR));
}

TEST_F(SerialReceiveTest, LineStatusHandlerStoresTheErrorCharacterInTheBadBytesPlace) {
    port_->PortDcb.fErrorChar = 1;
    port_->PortDcb.fParity = 1;
    port_->PortDcb.ErrorChar = '?';
    handle_->WaitMask = EV_RXCHAR | EV_ERR;
    port_->EventMaskUnion = EV_RXCHAR | EV_ERR;
    // A good byte before the bad one and two after it show that the replacement keeps its place in
    // the stream: "a?bc".
    receive({'a'});
    regs_->clearLog();
    regs_->rx = {'x'};          // the bad byte, at the top of the FIFO
    regs_->lsrScript = {0x05};  // data ready, parity error
    run([&] { UartLineStatusInterrupt(port_); });
    EXPECT_TRUE(regs_->rx.empty()) << "the bad byte is taken out before the FIFO is cleared";
    // 0x0B has the FIFO enable (bit 0) and the receive FIFO reset (bit 1) set. Bit 2, the transmit
    // FIFO reset, stays off, so bytes waiting to be sent are not thrown away.
    EXPECT_EQ(regs_->fcr, (std::vector<std::uint8_t>{0x0B}));
    EXPECT_EQ(handle_->PendingEvents, DWORD(EV_RXCHAR | EV_ERR));
    receive({'b', 'c'});
    ASSERT_EQ(RxCount(port_), 4u);
    EXPECT_EQ(std::string(port_->RxBuffer, port_->RxBuffer + 4), "a?bc");
}

TEST_F(SerialReceiveTest, ParityErrorWithoutTheErrorCharacterDropsTheBadByteAndMarksNoLaterOne) {
    port_->PortDcb.fParity = 1;
    port_->PortDcb.ErrorChar = '?';
    regs_->rx = {'x'};
    regs_->lsrScript = {0x05};
    run([&] { UartLineStatusInterrupt(port_); });
    EXPECT_EQ(RxCount(port_), 0u);
    EXPECT_EQ(regs_->reads(0), 0u) << "the FIFO clear takes it";
    // Empties the scripted FIFO so that 'x' cannot be taken for one of the later bytes.
    regs_->rx.clear();
    // The error character is turned on afterwards: bytes that come later are clean.
    port_->PortDcb.fErrorChar = 1;
    receive({'b', 'c'});
    EXPECT_EQ(std::string(port_->RxBuffer, port_->RxBuffer + RxCount(port_)), "bc");
}

TEST_F(SerialReceiveTest, ParityErrorWithTheRingFullIsReportedAndStoresNothing) {
    port_->PortDcb.fErrorChar = 1;
    port_->PortDcb.fParity = 1;
    // 2047 bytes fill a ring of 2048: one slot stays free, because equal read and write indexes
    // mean an empty ring.
    fillRing(SERIAL_RX_SIZE - 1);
    regs_->rx = {'x'};
    regs_->lsrScript = {0x05};
    run([&] { UartLineStatusInterrupt(port_); });
    EXPECT_EQ(RxCount(port_), DWORD(SERIAL_RX_SIZE - 1));
    // The comparison is exact: on this path a full ring adds no CE_OVERRUN to the parity error.
    EXPECT_EQ(port_->Uart->LineErrors, DWORD(CE_RXPARITY));
}

TEST_F(SerialReceiveTest, ParityErrorOnTheByteBeingReadMarksThatByte) {
    port_->PortDcb.fErrorChar = 1;
    port_->PortDcb.fParity = 1;
    port_->PortDcb.ErrorChar = '?';
    // Here the receive handler itself reads the error status together with the byte, so 'a'
    // becomes '?'. The 'b' that follows has clean status and must be stored unchanged.
    regs_->rx = {'a'};
    regs_->lsrScript = {0x05};
    run([&] { ReceiveInterrupt(port_); });
    receive({'b'});
    EXPECT_EQ(std::string(port_->RxBuffer, port_->RxBuffer + 2), "?b");
}

// A new rate reprograms the UART. What its receive FIFO held goes into the ring first, each byte
// as its LSR flagged it: clean bytes as they are, a parity error as ErrorChar, a framing error
// dropped and reported; with no room in the ring a byte is reported as an overrun.
TEST_F(SerialReceiveTest, ARateChangeTakesTheFifoIntoTheRingByteByByteAsItsStatusSays) {
    struct Row {
        const char* what;
        DWORD ringBefore;
        std::string kept;  // after the ring's own bytes
        DWORD errors;
    };
    const Row rows[] = {
        {"room in the ring", 0, "a?d", CE_RXPARITY | CE_FRAME},
        {"the ring full", SERIAL_RX_SIZE - 1, "", CE_RXPARITY | CE_FRAME | CE_OVERRUN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting again at index 0 makes RxBuffer + ringBefore the place of the first byte taken
        // from the FIFO.
        port_->RxRead = 0;
        port_->RxWrite = 0;
        fillRing(row.ringBefore);
        port_->PortDcb.fErrorChar = 1;
        port_->PortDcb.fParity = 1;
        port_->PortDcb.ErrorChar = '?';
        port_->Uart->LineErrors = 0;
        handle_->WaitMask = EV_RXCHAR | EV_ERR;
        port_->EventMaskUnion = EV_RXCHAR | EV_ERR;
        handle_->PendingEvents = 0;
        // The status bytes pair up with these in order: 'a' has 0x61 and is clean, 'b' has 0x65
        // with the parity bit 0x04 and becomes '?', 'c' has 0x69 with the framing bit 0x08 and is
        // dropped, and 'd' is clean again. That gives "a?d" when there is room.
        regs_->rx = {'a', 'b', 'c', 'd'};
        // Data ready and the transmitter empty, with the byte's own error bits.
        regs_->lsrScript = {0x61, 0x65, 0x69, 0x61};
        DCB next = port_->PortDcb;
        // The rate has to differ from the current one to be a change. The second row starts at the
        // rate the first one set, so the choice flips between 9600 and 19200.
        next.BaudRate = port_->PortDcb.BaudRate == 19200 ? 9600 : 19200;
        int applied = 0;
        run([&] { applied = ApplyDcb(port_, &next, 1); });
        EXPECT_EQ(applied, 1);
        EXPECT_TRUE(regs_->rx.empty());
        const DWORD count = RxCount(port_);
        // A hard stop, because with a wrong count the pointer range in the next check could run
        // backwards.
        ASSERT_EQ(count, row.ringBefore + row.kept.size());
        EXPECT_EQ(std::string(port_->RxBuffer + row.ringBefore, port_->RxBuffer + count), row.kept);
        EXPECT_EQ(port_->Uart->LineErrors, row.errors);
        // EV_ERR is expected in both rows, but EV_RXCHAR only where a byte was really stored; with
        // the ring full no character event may be raised.
        EXPECT_EQ(handle_->PendingEvents, DWORD(EV_ERR | (row.kept.empty() ? 0 : EV_RXCHAR)));
    }
}

// The callback is a plain function without a context argument, so it shares state with its test
// through globals. The start value cannot be mistaken for the expected 0 if the callback is never
// called.
DWORD g_pendingAtRxFlag = 0xFFFFFFFFu;
SerialOpen* g_flagHandle = nullptr;
// Notes what was already pending before passing the events on to PostPortEvents, so the handle
// still receives them. A later call overwrites the note.
void NoteRxFlag(SerialPort* port, DWORD events) {
    g_pendingAtRxFlag = g_flagHandle->PendingEvents;
    PostPortEvents(port, events);
}

TEST_F(SerialReceiveTest, EventCharacterIsRaisedBeforeTheCharacterEvent) {
    handle_->WaitMask = EV_RXCHAR | EV_RXFLAG;
    port_->EventMaskUnion = EV_RXCHAR | EV_RXFLAG;
    g_flagHandle = handle_;
    // If the character event were posted first, the callback would find EV_RXCHAR pending instead
    // of 0. The '\r' below matches the port's event character without one being set here.
    port_->Uart->EventCallback = NoteRxFlag;
    receive({'\r'});
    EXPECT_EQ(g_pendingAtRxFlag, 0u);
    EXPECT_EQ(handle_->PendingEvents, DWORD(EV_RXCHAR | EV_RXFLAG));
}

TEST_F(SerialReceiveTest, SettableXonXoffCharactersHoldAndReleaseTheTransmitter) {
    port_->PortDcb.fOutX = 1;
    port_->PortDcb.XonChar = 0x91;
    port_->PortDcb.XoffChar = 0x93;
    // The DCB is edited in place rather than through ApplyDcb, so the matching flow flag is set by
    // hand.
    port_->FlowState |= SoftFlow;
    receive({0x93});
    EXPECT_TRUE(port_->FlowState & TxHeld);
    // Only the release's register writes are to be compared. It turns IER bit 1 off (0x0D) and on
    // again (0x0F), and on a 16550 enabling that bit with the holding register empty raises the
    // transmit interrupt anew.
    regs_->clearLog();
    receive({0x91});
    EXPECT_FALSE(port_->FlowState & TxHeld);
    // The hold's end restarts the transmitter, and both characters reach the reader.
    EXPECT_EQ(regs_->ierWrites, (std::vector<std::uint8_t>{0x0D, 0x0F}));
    EXPECT_EQ(RxCount(port_), 2u);
    EXPECT_EQ(port_->RxBuffer[0], 0x93);
    EXPECT_EQ(port_->RxBuffer[1], 0x91);
}

// --- Ring limits ---------------------------------------------------------------------------

TEST_F(SerialReceiveTest, FullRingLeavesBytesInTheUartWithItsInterruptMaskedUntilRoomIsMade) {
    fillRing(2047);
    regs_->rx = {1, 2, 3};
    run([&] { ReceiveInterrupt(port_); });
    EXPECT_EQ(RxCount(port_), 2047u);
    EXPECT_EQ(regs_->rx.size(), 3u);  // left in place
    EXPECT_EQ(regs_->ier & 0x01, 0);  // no interrupt storm while the ring is full
    setTimeouts(MAXDWORD, 0, 0);
    std::vector<std::uint8_t> got;
    // Taking 100 bytes makes room, and the read itself must then turn the receive interrupt back
    // on; otherwise the three waiting bytes would never be announced.
    EXPECT_EQ(read(100, &got).result, 100u);
    EXPECT_EQ(regs_->ier, 0x0F);  // the UART may deliver again
    // Ends because there is room for each byte, so every call shortens the queue. The ring then
    // holds 2047 - 100 + 3 = 1950.
    run([&] {
        while (!regs_->rx.empty()) ReceiveInterrupt(port_);
    });
    EXPECT_EQ(RxCount(port_), 1950u);
    EXPECT_EQ(read(2000, &got).result, 1950u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 3, got.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SerialReceiveTest, ContiguousRoomStopsAtTheStorageEndAndOneSlotShortOfTheReader) {
    // With read 100 and write 10 the room is 100 - 10 - 1 = 89. With read 5 and write 2047 it is
    // the one slot before the storage ends. With read 0 and write 2047 that last slot must stay
    // free, since filling it would wrap write onto read and make a full ring look empty.
    struct Row {
        DWORD read, write, room;
    } rows[] = {{0, 0, 2047},  {0, 2047, 0},    {5, 4, 0}, {5, 2047, 1},
                {100, 10, 89}, {2047, 2047, 1}, {1, 0, 0}};
    for (const Row& r : rows) {
        port_->RxRead = r.read;
        port_->RxWrite = r.write;
        EXPECT_EQ(RxContiguousRoom(port_), r.room) << r.read << " " << r.write;
    }
}

// --- Flow-control thresholds ---------------------------------------------------------------

// The two receive handshakes behave alike, each on its own line.
struct HandshakeLine {
    const char* what;
    bool dtr;  // the DTR handshake, else the RTS one
};

// GoogleTest finds this overload by argument-dependent lookup and prints the line's name instead
// of the struct's raw bytes.
void PrintTo(const HandshakeLine& h, std::ostream* os) {
    *os << h.what;
}

// Runs the same body for DTR and RTS; the accessors choose the line under test and the one that
// must stay untouched.
class SerialReceiveHandshakeTest : public SerialReceiveTest,
                                   public ::testing::WithParamInterface<HandshakeLine> {
  protected:
    bool lineHigh() const { return GetParam().dtr ? dtrHigh() : rtsHigh(); }
    bool otherLineHigh() const { return GetParam().dtr ? rtsHigh() : dtrHigh(); }
    bool dropped() const { return port_->FlowState & (GetParam().dtr ? DtrDropped : RtsDropped); }
};

// The limits are 1536 (three quarters of 2048) and 1024 (half). The handler compares the count
// held before it stores the new byte, so the line drops while the 1538th byte is taken. Reading
// 514 of those 1538 leaves exactly 1024, which is not yet below half. The distance between the
// limits keeps the line from toggling with each byte.
TEST_P(SerialReceiveHandshakeTest, DropsAboveThreeQuartersAndRisesBelowHalf) {
    if (GetParam().dtr) {
        port_->PortDcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    } else {
        port_->PortDcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    setTimeouts(MAXDWORD, 0, 0);
    fillRing(1536);
    receive({0});  // the 1537th finds 1536 held: not above
    EXPECT_TRUE(lineHigh());
    receive({0});  // the 1538th finds 1537
    EXPECT_FALSE(lineHigh());
    EXPECT_TRUE(dropped());
    EXPECT_EQ(read(514).result, 514u);  // leaves 1024
    EXPECT_FALSE(lineHigh());
    EXPECT_EQ(read(1).result, 1u);  // leaves 1023
    EXPECT_TRUE(lineHigh());
    EXPECT_FALSE(dropped());
    EXPECT_TRUE(otherLineHigh());  // the other line was never touched
}

// The last argument turns the line's name into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, SerialReceiveHandshakeTest,
                         ::testing::Values(HandshakeLine{"Dtr", true}, HandshakeLine{"Rts", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SerialReceiveTest, XoffGoesOutAtTheLimitAndXonWhenAReadLeavesMoreRoom) {
    port_->PortDcb.fInX = 1;
    port_->FlowState |= SoftFlow;
    setTimeouts(MAXDWORD, 0, 0);
    // 2048 - 1919 leaves 129 free and 2048 - 1920 leaves 128, the count at which XOFF is due. As
    // above, the handler looks before it stores, so 1921 bytes are held after the two receives.
    fillRing(1919);
    receive({0});  // finds 1919 held: 129 free
    EXPECT_EQ(port_->ImmediatePending, 0u);
    receive({0});  // finds 1920: 128 free
    EXPECT_EQ(port_->ImmediatePending, 1u);
    EXPECT_EQ(port_->ImmediateChar, 0x13);
    EXPECT_TRUE(port_->FlowState & XoffSent);
    EXPECT_TRUE(port_->FlowState & TxHeld);  // fTXContinueOnXoff is off
    // XOFF goes out although the transmitter is held, because the pending character does not wait
    // for the hold. Sending it also clears ImmediatePending, which the checks after the reads rely
    // on to notice XON.
    run([&] { TransmitInterrupt(port_); });
    EXPECT_EQ(regs_->thr, (std::vector<std::uint8_t>{0x13}));
    EXPECT_EQ(read(1).result, 1u);  // 1920 held: not yet
    EXPECT_EQ(port_->ImmediatePending, 0u);
    EXPECT_EQ(read(1).result, 1u);  // 1919 held
    EXPECT_EQ(port_->ImmediatePending, 1u);
    EXPECT_EQ(port_->ImmediateChar, 0x11);
    EXPECT_FALSE(port_->FlowState & (XoffSent | TxHeld));
}

// --- COM_Read's timeouts -------------------------------------------------------------------

struct Arrival {
    // Counted from the start of the row, not from the arrival before.
    DWORD atMs;
    DWORD count;
};
// length is what the read asks for and prefilled what the ring holds beforehand; result and
// endsAtMs are the byte count and the duration expected of the read.
struct TimeoutRow {
    const char* what;
    DWORD interval, multiplier, constant;
    DWORD length;
    DWORD prefilled;
    std::vector<Arrival> arrivals;
    DWORD result;
    DWORD endsAtMs;
};

TEST_F(SerialReceiveTest, ReadTimeoutsEndTheReadAtTheirExactTimes) {
    // The total limit is multiplier * length + constant: 10 * 10 + 100 = 200 for "defaults,
    // nothing". The gap limit is the interval plus 8 multipliers, counted from the last arrival:
    // 20 + 8 = 28 after the byte at 30 gives 58, and 150 + 80 = 230 after the bytes at 50 gives
    // 280. Whichever limit comes first ends the read, so with length 10 the total of 200 beats
    // 280. An interval of MAXDWORD with a nonzero multiplier waits for the first byte alone.
    const TimeoutRow rows[] = {
        {"return at once, empty", MAXDWORD, 0, 0, 10, 0, {{5, 1}}, 0, 0},
        {"return at once, held", MAXDWORD, 0, 0, 10, 5, {}, 5, 0},
        {"first byte wait, held", MAXDWORD, MAXDWORD, 500, 100, 5, {}, 5, 0},
        {"first byte wait, arrives", MAXDWORD, MAXDWORD, 500, 100, 0, {{100, 1}}, 1, 100},
        {"first byte wait, nothing", MAXDWORD, MAXDWORD, 500, 100, 0, {}, 0, 500},
        {"first byte wait m*n+k", MAXDWORD, 2, 30, 10, 0, {}, 0, 50},
        {"first byte wait m*n+k, arrives", MAXDWORD, 2, 30, 10, 0, {{20, 2}}, 2, 20},
        {"first byte wait of zero", MAXDWORD, MAXDWORD, 0, 10, 0, {{5, 1}}, 0, 0},
        {"no limit", 0, 0, 0, 4, 0, {{100, 2}, {5000, 2}}, 4, 5000},
        {"interval i + 8m", 20, 1, 300, 50, 0, {{10, 1}, {30, 1}}, 2, 58},
        {"interval 0 adds no gap limit", 0, 1, 100, 10, 0, {{10, 1}}, 1, 110},
        {"defaults, nothing", 150, 10, 100, 10, 0, {}, 0, 200},
        {"defaults, gap ends it", 150, 10, 100, 100, 0, {{50, 3}}, 3, 280},
        {"defaults, total ends it", 150, 10, 100, 10, 0, {{50, 3}}, 3, 200},
        {"defaults, all in time", 150, 10, 100, 4, 0, {{50, 3}, {100, 1}}, 4, 100},
    };
    for (const TimeoutRow& row : rows) {
        SCOPED_TRACE(row.what);
        setTimeouts(row.interval, row.multiplier, row.constant);
        // A byte that arrives after a row's read has ended, as in the first row, could leave the
        // event set. Event and ring are cleared so that rows do not affect each other.
        run([&] { EventModify(port_->ReceiveEvent, EVENT_RESET); });
        port_->RxRead = 0;
        port_->RxWrite = 0;
        if (row.prefilled) fillRing(row.prefilled);

        CallOutcome o;
        sim::ThreadId reader = kernel().spawn("reader", [&] {
            std::vector<std::uint8_t> buffer(row.length);
            o.started = kernel().now();
            o.result = COM_Read(reinterpret_cast<DWORD>(handle_), buffer.data(), row.length);
            o.ended = kernel().now();
        });
        sim::ThreadId feeder = kernel().spawn("uart", [&] {
            DWORD at = 0;
            for (const Arrival& a : row.arrivals) {
                // Sleeps just the difference between arrivals: times of 50 and 100 become two
                // sleeps of 50 ms.
                SleepMs(a.atMs - at);
                at = a.atMs;
                for (DWORD i = 0; i < a.count; ++i) {
                    regs_->rx.push_back('0' + i);
                    ReceiveInterrupt(port_);
                }
            }
        });
        ASSERT_EQ(kernel().runUntilFinished(reader, 60 * sim::kSecond).end, sim::RunEnd::Finished);
        // The feeder can outlast the read: in the first row the read ends at 0 ms and the byte
        // comes at 5. Without this wait that byte would land in the next row.
        ASSERT_EQ(kernel().runUntilFinished(feeder, 60 * sim::kSecond).end, sim::RunEnd::Finished);
        EXPECT_EQ(o.result, row.result);
        EXPECT_EQ((o.ended - o.started) / sim::kMillisecond, row.endsAtMs);
    }
}

// --- Refusals and the last close ------------------------------------------------------------

TEST_F(SerialReceiveTest, NullBufferIsRefusedWithoutConsumingReceivedBytes) {
    fillRing(7);
    CallOutcome o;
    run([&] {
        SetError(0);
        o.result = COM_Read(reinterpret_cast<DWORD>(handle_), nullptr, 7);
        o.error = GetError();
    });
    EXPECT_EQ(o.result, 0xFFFFFFFFu);
    EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RxCount(port_), 7u);
    // With a length of 0 there is nothing to copy, so the same null buffer is accepted: the result
    // is 0 and the last error stays untouched.
    run([&] {
        SetError(0);
        o.result = COM_Read(reinterpret_cast<DWORD>(handle_), nullptr, 0);
        o.error = GetError();
    });
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.error, 0u);
    EXPECT_EQ(RxCount(port_), 7u);
}

TEST_F(SerialReceiveTest, ReadNeedsAnOpenPortAndReadAccess) {
    SerialOpen* writer = nullptr;
    // The handle from SetUp is closed first, so that the port's access is free for a write-only
    // open.
    ASSERT_EQ(close(handle_), 1u);
    writer = open(port_, ACCESS_WRITE);
    ASSERT_NE(writer, nullptr);
    BYTE buffer[4];
    DWORD results[2], errors[2];
    // Both refusals return 0xFFFFFFFF; the last error is what tells a handle without read access
    // from a null one.
    run([&] {
        results[0] = COM_Read(reinterpret_cast<DWORD>(writer), buffer, 4);
        errors[0] = GetError();
        results[1] = COM_Read(0, buffer, 4);
        errors[1] = GetError();
    });
    EXPECT_EQ(results[0], 0xFFFFFFFFu);
    EXPECT_EQ(errors[0], DWORD(ERROR_INVALID_ACCESS));
    EXPECT_EQ(results[1], 0xFFFFFFFFu);
    EXPECT_EQ(errors[1], DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SerialReceiveTest, LastCloseWakesABlockedReadWithWhatItHasAndLastErrorSix) {
    // With no time limit and 100 bytes asked for, nothing but the close can end this read.
    setTimeouts(0, 0, 0);
    CallOutcome o, c;
    sim::ThreadId reader = kernel().spawn("reader", [&] {
        std::vector<std::uint8_t> buffer(100);
        o.result = COM_Read(reinterpret_cast<DWORD>(handle_), buffer.data(), 100);
        o.error = GetError();
        o.ended = kernel().now();
    });
    sim::ThreadId closer = kernel().spawn("closer", [&] {
        SleepMs(40);
        regs_->rx = {'h', 'i'};
        ReceiveInterrupt(port_);
        ReceiveInterrupt(port_);
        SleepMs(10);
        c.started = kernel().now();
        c.result = COM_Close(reinterpret_cast<DWORD>(handle_));
        c.ended = kernel().now();
    });
    ASSERT_EQ(kernel().runUntilFinished(closer, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    // Only the closer was waited for, so finding the reader finished too shows that the close did
    // not return before the read had left.
    ASSERT_TRUE(kernel().finished(reader));
    EXPECT_EQ(o.result, 2u);
    EXPECT_EQ(o.error, DWORD(ERROR_INVALID_HANDLE));
    EXPECT_LT(o.ended, c.started + sim::kMillisecond);  // at once
    EXPECT_EQ(c.result, 1u);
    // The close waits in passes of 100 ms. The read leaves during the first, so no second pass is
    // needed.
    EXPECT_EQ((c.ended - c.started) / sim::kMillisecond, 100u);  // one pass
}

TEST_F(SerialReceiveTest, ClosingTheReaderWhileOtherHandlesStayOpenEndsItsReadSafely) {
    // An open without access rights keeps the port open, so closing handle_ is not the last close.
    // The blocked read then ends with the last error still 0, where the last close gives
    // ERROR_INVALID_HANDLE.
    SerialOpen* watcher = open(port_, 0);
    ASSERT_NE(watcher, nullptr);
    setTimeouts(0, 0, 0);
    CallOutcome o, c;
    sim::ThreadId reader = kernel().spawn("reader", [&] {
        std::vector<std::uint8_t> buffer(100);
        SetError(0);
        o.result = COM_Read(reinterpret_cast<DWORD>(handle_), buffer.data(), 100);
        o.error = GetError();
    });
    sim::ThreadId closer = kernel().spawn("closer", [&] {
        SleepMs(50);
        c.result = COM_Close(reinterpret_cast<DWORD>(handle_));
    });
    ASSERT_EQ(kernel().runUntilFinished(closer, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    // The reader is waited for separately; this test does not require it to be finished when the
    // close returns.
    ASSERT_EQ(kernel().runUntilFinished(reader, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    EXPECT_EQ(c.result, 1u);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.error, 0u);
    // The next owner reads what arrives after it; nothing is taken by the old read.
    SerialOpen* next = open(port_, ACCESS_READ);
    ASSERT_NE(next, nullptr);
    // The read helper goes through handle_, which still points at the closed handle until it is
    // replaced here.
    handle_ = next;
    receive({'n'});
    setTimeouts(MAXDWORD, 0, 0);
    std::vector<std::uint8_t> got;
    EXPECT_EQ(read(5, &got).result, 1u);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{'n'}));
    EXPECT_EQ(close(next), 1u);
    EXPECT_EQ(close(watcher), 1u);
}

}  // namespace
}  // namespace zan::test
