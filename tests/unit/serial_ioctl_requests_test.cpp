// The control request table on a port of its own: size and buffer checks, the access rule,
// unknown codes, handle states and the simple requests' effects.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "tests/support/flag_words.h"
#include "tests/support/published_values.h"
#include "tests/unit/serial_ioctl_codes.h"
#include "tests/unit/serial_ioctl_fixture.h"

namespace zan::test {
namespace {

// Sends control requests to the serial driver through the fixture's request() and compares what
// comes back with what the published tables or the test's own case list expect. The checks cover
// the result, the last error, the reported byte count and the output bytes, and refusals are
// mostly also held against a snapshot() taken just before the call. kSentinel in the error or the
// count means the driver never wrote it, and kUntouched plays the same part for output buffers.
// The first tests loop over many codes with prepared buffers; the later ones set up port or UART
// state, send a single kind of request and look at its effect.
constexpr std::uint8_t kUntouched = 0xEE;
// Spare bytes behind each record, so a request that runs past the record's end stays inside the
// vector and, for output, leaves a trace the test can find.
constexpr DWORD kGuard = 8;

class SerialIoctlRequestTest : public SerialPortUnitTest {
  protected:
    // An input record that leaves the port as it is when applied.
    std::vector<std::uint8_t> neutralInput(DWORD code, DWORD size) {
        // Zeros alone would be a new setting for the DCB and the timeouts, so those two get the
        // port's current records copied in. The size passed in must be at least the size of the
        // record copied.
        std::vector<std::uint8_t> in(size + kGuard, 0);
        if (code == IOCTL_SERIAL_SET_DCB) std::memcpy(in.data(), &port_->PortDcb, sizeof(DCB));
        if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
            std::memcpy(in.data(), &port_->PortTimeouts, sizeof(COMMTIMEOUTS));
        }
        return in;
    }
};

// The comparison covers both directions: equal counts, plus a row found for each distinct
// published code, leave no room for an extra row in the table.
TEST(SerialRequestTable, HoldsThePublishedCodesWithTheirRecordsAndAccessRules) {
    const std::vector<PublishedRequest>& published = publishedRequests();
    ASSERT_EQ(SerialRequestCount, published.size());
    for (const PublishedRequest& p : published) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << p.code);
        const SerialRequest* row = FindSerialRequest(p.code);
        // A fatal check, because the lines below read through the pointer.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->InputSize, p.inputSize);
        EXPECT_EQ(row->OutputSize, p.outputSize);
        // The two flags have opposite senses: a row whose NeedsAccess is 0 must be published as
        // needing no access.
        EXPECT_EQ(row->NeedsAccess == 0, p.needsNoAccess);
        EXPECT_NE(row->Serve, nullptr);
    }
    EXPECT_EQ(FindSerialRequest(0x1B0005), nullptr);
    EXPECT_EQ(FindSerialRequest(pub::IOCTL_PSL_NOTIFY), nullptr) << "the exit notice is no request";
}

// Each code is tried with several sizes, and each size with up to three buffer arrangements. For a
// record of 4 bytes, a size of 3 is refused, while 4 or more is accepted if the buffer and, for
// output, the count pointer are given.
TEST_F(SerialIoctlRequestTest, EverySizedRequestChecksItsBufferAndSizeBeforeActing) {
    for (const SizedCode& c : sizedCodes(driverRequests())) {
        for (DWORD size : sizesAround(c.size)) {
            for (int buffers = 0; buffers < 3; ++buffers) {
                // 0: buffer and actual given; 1: no buffer; 2: no actual (output requests only).
                if (buffers == 2 && c.dir == Dir::In) continue;
                SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec
                                                << " size " << size << " buffers " << buffers);
                // The vectors are sized from the record and not from the size under test, so a
                // request told a smaller size still has real memory behind its pointer.
                std::vector<std::uint8_t> in = neutralInput(c.code, c.size);
                std::vector<std::uint8_t> out(c.size + kGuard, kUntouched);
                const bool withBuffer = buffers != 1;
                // Only the side that matches the code's direction gets a pointer and a size; the
                // other side is null and 0, so an acceptance also shows that the unused side is
                // not checked.
                void* inPtr = c.dir == Dir::In && withBuffer ? in.data() : nullptr;
                void* outPtr = c.dir == Dir::Out && withBuffer ? out.data() : nullptr;
                const DWORD inSize = c.dir == Dir::In ? size : 0;
                const DWORD outSize = c.dir == Dir::Out ? size : 0;
                // Taken after the input has been prepared and directly before the call, so any
                // difference comes from the request itself.
                const Snapshot before = snapshot();

                IoctlOutcome o =
                    request(handle_, c.code, inPtr, inSize, outPtr, outSize, buffers != 2);

                // Sizes above the record's are accepted too; the size is a minimum, not an exact
                // match.
                const bool accepted = withBuffer && buffers != 2 && size >= c.size;
                if (!accepted) {
                    EXPECT_EQ(o.result, 0u);
                    EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
                    // A refusal must come before any write: the count keeps its preset value, the
                    // port is as it was and each output byte still holds the fill value.
                    EXPECT_EQ(o.actual, kSentinel);
                    EXPECT_TRUE(snapshot() == before);
                    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                                            [](std::uint8_t b) { return b == kUntouched; }));
                    continue;
                }
                if (c.code == IOCTL_SERIAL_WAIT_ON_MASK) {
                    // The handle's mask is 0: the wait itself is refused, after the checks.
                    EXPECT_EQ(o.result, 0u);
                    EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
                } else {
                    EXPECT_EQ(o.result, 1u);
                }
                if (c.dir == Dir::Out) {
                    // The count is the record's size even when the caller offered more. The
                    // refused wait passes through here as well, since it reports its 4 bytes
                    // although its result is 0.
                    EXPECT_EQ(o.actual, c.size);
                    EXPECT_TRUE(std::all_of(out.begin() + c.size, out.end(), [](std::uint8_t b) {
                        return b == kUntouched;
                    })) << "written past the record";
                } else {
                    // An accepted input request leaves the count alone, even though a pointer to
                    // it was given.
                    EXPECT_EQ(o.actual, kSentinel);
                }
            }
        }
    }
}

// A 64-byte input that would act if served: a DCB at 19200 baud 7E1 with every handshake on,
// and the same bytes read as timeouts, purge flags (RXCLEAR | RXABORT | TXABORT), and so on.
std::vector<std::uint8_t> actingInput() {
    std::vector<std::uint8_t> in(64, 0);
    DCB dcb;
    // Clears the bits and fields that are not set below, so the input is the same on each call.
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = 0x0F;  // as a word: every purge bit, a non-zero wait mask
    dcb.BaudRate = 19200;
    // The DTR and RTS control fields are bit fields inside this same flag word, so they are filled
    // in after it.
    setFlagWord(dcb, pub::DCB_fBinary | pub::DCB_fOutX | pub::DCB_fInX);
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    std::memcpy(in.data(), &dcb, sizeof dcb);
    return in;
}

// A handle opened with access 0 sends each code with input that would change the port. Codes that
// need access must fail with the access error and no effect. For the rest only the absence of that
// error is checked, because the shared input may still be refused for another reason.
TEST_F(SerialIoctlRequestTest, HandleWithoutAccessMayUseExactlyTheNineCodes) {
    SerialOpen* watcher = nullptr;
    run([&] { watcher = SerialOpenFromContext(COM_Open(reinterpret_cast<DWORD>(port_), 0, 0)); });
    ASSERT_NE(watcher, nullptr);
    // Gives a receive purge something to remove, should it get past the access rule.
    fillRing(10);
    for (const AnyCode& c : allCodes(driverRequests())) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        // Fresh buffers for each code, so output from one request cannot be mistaken for output of
        // the next.
        std::vector<std::uint8_t> in = actingInput();
        std::vector<std::uint8_t> out(64, kUntouched);
        // With a mask of 0 the wait is refused at once rather than waiting for ever.
        if (c.code == IOCTL_SERIAL_WAIT_ON_MASK) {
            ASSERT_EQ(setWaitMask(watcher, 0).result, 1u);
        }
        // Comes after the mask reset above, which would otherwise count as a change made by the
        // request.
        const Snapshot before = snapshot();
        IoctlOutcome o = request(watcher, c.code, in.data(), 64, out.data(), 64);
        if (c.needsNoAccess) {
            EXPECT_NE(o.error, DWORD(ERROR_INVALID_ACCESS));
        } else {
            EXPECT_EQ(o.result, 0u);
            EXPECT_EQ(o.error, DWORD(ERROR_INVALID_ACCESS));
            EXPECT_EQ(o.actual, kSentinel);
            EXPECT_TRUE(snapshot() == before);
            EXPECT_EQ(out[0], kUntouched);
        }
    }
    // What the access-0 handle may do, it does.
    IoctlOutcome o = setWaitMask(watcher, EV_CTS);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(watcher->WaitMask, DWORD(EV_CTS));
    COMMTIMEOUTS t;
    o = request(watcher, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t);
    EXPECT_EQ(o.result, 1u);
    // These are the port's own values, which this test never sets. Had a timeout request been
    // served in the loop, the interval would be the input's first word, 0x0F, and read 15 here.
    EXPECT_EQ(t.ReadIntervalTimeout, 150u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
}

// The buffers are present and 64 bytes long on both sides, so a refusal can only be due to the
// code. The error is the one for a bad parameter, not the access error.
TEST_F(SerialIoctlRequestTest, PowerCodesAndCodesOutsideTheTableAreRefusedWithoutEffect) {
    // Besides the power codes, the list holds values that have no row in the table, including both
    // ends of the DWORD range.
    const DWORD refused[] = {IOCTL_POWER_CAPABILITIES,
                             IOCTL_POWER_GET,
                             IOCTL_POWER_SET,
                             0x1B0000,
                             0x1B0005,
                             0x1B0006,
                             0x1B0007,
                             0x1B0060,
                             0x1B0064,
                             0x1BFFFC,
                             0x1C0004,
                             0x160004,
                             0x321004,
                             0x010303FE,
                             0x00000000,
                             0xFFFFFFFF};
    fillRing(10);
    for (DWORD code : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << code);
        std::vector<std::uint8_t> in = actingInput();
        std::vector<std::uint8_t> out(64, kUntouched);
        const Snapshot before = snapshot();
        IoctlOutcome o = request(code, in.data(), 64, out.data(), 64);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(o.actual, kSentinel);
        EXPECT_TRUE(snapshot() == before);
        EXPECT_EQ(out[0], kUntouched);
    }
}

TEST_F(SerialIoctlRequestTest, InfraredEnableFailsWithoutErrorCodeAndDisableSucceeds) {
    const Snapshot before = snapshot();
    IoctlOutcome on = request(IOCTL_SERIAL_ENABLE_IR, nullptr, 0, nullptr, 0);
    EXPECT_EQ(on.result, 0u);
    // The last error still holds the value preset before the call: the request reports failure
    // through its result alone, and callers cannot learn a reason from the error code.
    EXPECT_EQ(on.error, kSentinel);
    IoctlOutcome off = request(IOCTL_SERIAL_DISABLE_IR, nullptr, 0, nullptr, 0);
    EXPECT_EQ(off.result, 1u);
    EXPECT_EQ(off.actual, kSentinel);
    EXPECT_TRUE(snapshot() == before);
}

// A zeroed record has a null Port. The output buffer is valid, so the failure comes from the
// missing port, and unlike a closed port it sets no error code.
TEST_F(SerialIoctlRequestTest, HandleWithoutPortFailsLeavingTheLastError) {
    SerialOpen orphan;
    std::memset(&orphan, 0, sizeof orphan);
    DWORD mask = 0;
    IoctlOutcome o = request(&orphan, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.error, kSentinel);
    EXPECT_EQ(o.actual, kSentinel);
}

// With the only handle closed, the open-handle check must come before everything else: a wait, an
// exit notice and a code without a table row all get the same error, not the one each would get on
// an open port.
TEST_F(SerialIoctlRequestTest, PortWithoutOpenHandlesGivesInvalidHandleForEveryCode) {
    run([&] { ASSERT_EQ(COM_Close(ctx(handle_)), 1u); });
    // A handle record of the closed port, as a stale caller would still hold it.
    SerialOpen stale;
    std::memset(&stale, 0, sizeof stale);
    stale.Port = port_;
    // Full access is given so that the access rule cannot be what refuses the request.
    stale.Access = kReadWrite;
    // The content the exit notice reacts to on an open port, so the notice is not merely ignored
    // for its record.
    DWORD record[4] = {16, 4, 0, 0};
    for (DWORD code : {DWORD(IOCTL_SERIAL_GET_WAIT_MASK), DWORD(IOCTL_SERIAL_WAIT_ON_MASK),
                       DWORD(IOCTL_SERIAL_SET_DCB), DWORD(IOCTL_PSL_NOTIFY), DWORD(0x1B0005)}) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << code);
        DWORD out[16] = {};
        IoctlOutcome o = request(&stale, code, record, sizeof record, out, sizeof out);
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.error, DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(o.actual, kSentinel);
    }
}

// A line under handshake belongs to the driver, so both setting and clearing it by request are
// refused, while the other line can still be moved. RTS toggle mode does not block the request.
TEST_F(SerialIoctlRequestTest, ModemLineRequestsAreRefusedForALineUnderHandshake) {
    struct Case {
        DWORD dtrMode, rtsMode, code;
        bool refused;
    };
    const Case cases[] = {
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, IOCTL_SERIAL_SET_DTR, true},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, IOCTL_SERIAL_CLR_DTR, true},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, IOCTL_SERIAL_CLR_RTS, false},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, IOCTL_SERIAL_SET_RTS, true},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, IOCTL_SERIAL_CLR_RTS, true},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, IOCTL_SERIAL_CLR_DTR, false},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, IOCTL_SERIAL_CLR_RTS, false},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, IOCTL_SERIAL_SET_DTR, false},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, IOCTL_SERIAL_SET_RTS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dtr " << c.dtrMode << " rts " << c.rtsMode << std::hex
                                        << " code 0x" << c.code);
        DCB dcb = currentDcb();
        dcb.fDtrControl = c.dtrMode;
        dcb.fRtsControl = c.rtsMode;
        ASSERT_EQ(setDcb(dcb).result, 1u);
        // Read after the DCB is applied, because applying it may itself move the lines.
        const std::uint8_t mcrBefore = uart_->mcr();
        IoctlOutcome o = request(c.code, nullptr, 0, nullptr, 0);
        if (c.refused) {
            EXPECT_EQ(o.result, 0u);
            EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(uart_->mcr(), mcrBefore);
            continue;
        }
        EXPECT_EQ(o.result, 1u);
        // Works out the expected level and line from the code. For IOCTL_SERIAL_CLR_RTS both flags
        // are false, so rtsHigh() must be false and the DTR bit, 0x01, must be unchanged.
        const bool high = c.code == IOCTL_SERIAL_SET_DTR || c.code == IOCTL_SERIAL_SET_RTS;
        const bool dtr = c.code == IOCTL_SERIAL_SET_DTR || c.code == IOCTL_SERIAL_CLR_DTR;
        EXPECT_EQ(dtr ? dtrHigh() : rtsHigh(), high);
        // The other line is not touched.
        const std::uint8_t other = dtr ? 0x02 : 0x01;
        EXPECT_EQ(uart_->mcr() & other, mcrBefore & other);
    }
}

// Bit 0x40 of the line control register is the break bit. Comparing the whole register shows that
// word length, parity and stop bits keep their values in both steps.
TEST_F(SerialIoctlRequestTest, BreakRequestsSetAndClearTheBreakBitOnly) {
    const std::uint8_t lcr = uart_->lcr();
    ASSERT_EQ(request(IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0).result, 1u);
    EXPECT_EQ(uart_->lcr(), lcr | 0x40);
    ASSERT_EQ(request(IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0).result, 1u);
    EXPECT_EQ(uart_->lcr(), lcr);
}

// Either direction of XON/XOFF is enough for the requests to act. Without both they still succeed
// but change nothing, so a caller cannot tell from the result whether they had an effect.
TEST_F(SerialIoctlRequestTest, XoffAndXonRequestsActOnlyWithSoftwareFlowControl) {
    struct Case {
        DWORD flags;  // XON/XOFF bits of the DCB
        bool acts;
    };
    for (const Case& c : {Case{0, false}, Case{pub::DCB_fOutX, true}, Case{pub::DCB_fInX, true},
                          Case{pub::DCB_fOutX | pub::DCB_fInX, true}}) {
        SCOPED_TRACE(testing::Message() << "dcb flags 0x" << std::hex << c.flags);
        DCB dcb = currentDcb();
        // Replaces just the two XON/XOFF bits, so whatever else the DCB holds carries over from
        // case to case.
        setFlagWord(dcb, (flagWord(dcb) & ~DWORD(pub::DCB_fOutX | pub::DCB_fInX)) | c.flags);
        ASSERT_EQ(setDcb(dcb).result, 1u);

        ASSERT_EQ(request(IOCTL_SERIAL_SET_XOFF, nullptr, 0, nullptr, 0).result, 1u);
        EXPECT_EQ(FlowStateTest(port_, TxHeld), c.acts);
        EXPECT_EQ(FlowStateTest(port_, XoffSent), c.acts);
        // No character is sent.
        EXPECT_EQ(port_->ImmediatePending, 0u);

        std::uint8_t status[16];
        ASSERT_EQ(request(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, status, 16).result, 1u);
        DWORD flags;
        // The hold flags are the second word of the status record, after the errors. The whole
        // word is compared, so no other hold may be reported.
        std::memcpy(&flags, status + 4, 4);
        EXPECT_EQ(flags, c.acts ? DWORD(pub::COMSTAT_fXoffHold | pub::COMSTAT_fXoffSent) : 0u);

        // Also returns the port to an unheld state, which the next case relies on, above all after
        // a case that acted.
        ASSERT_EQ(request(IOCTL_SERIAL_SET_XON, nullptr, 0, nullptr, 0).result, 1u);
        EXPECT_FALSE(FlowStateTest(port_, TxHeld));
        EXPECT_FALSE(FlowStateTest(port_, XoffSent));
    }
}

TEST_F(SerialIoctlRequestTest, CommStatusReportsErrorsQueuesAndHolds) {
    fillRing(300);
    // Sets the driver's state directly instead of provoking it through the line, with a different
    // value for each word so that swapped fields would show.
    run([&] {
        port_->Uart->LineErrors = CE_OVERRUN | CE_FRAME;
        port_->Uart->CtsHold = 1;
        port_->OutQueueCount = 100;
        FlowStateSet(port_, XoffSent);
    });
    std::uint8_t status[16];
    // The fill makes a word the driver failed to write differ from its expected value.
    std::memset(status, 0xEE, sizeof status);
    IoctlOutcome o = request(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, status, sizeof status);
    ASSERT_EQ(o.result, 1u);
    EXPECT_EQ(o.actual, 16u);
    DWORD words[4];
    std::memcpy(words, status, sizeof words);
    EXPECT_EQ(words[0], DWORD(CE_OVERRUN | CE_FRAME));
    EXPECT_EQ(words[1], DWORD(pub::COMSTAT_fCtsHold | pub::COMSTAT_fXoffSent));
    EXPECT_EQ(words[2], 300u);
    EXPECT_EQ(words[3], 100u);
    // The errors were taken by the report.
    ASSERT_EQ(request(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, status, sizeof status).result, 1u);
    std::memcpy(words, status, sizeof words);
    EXPECT_EQ(words[0], 0u);
}

// Extreme values go in and the same 20 bytes must come out, so nothing is clamped or normalised on
// the way.
TEST_F(SerialIoctlRequestTest, TimeoutsAreStoredAsGivenAndReadBack) {
    const COMMTIMEOUTS set = {0xFFFFFFFFu, 0xFFFFFFFFu, 500, 1, 10};
    ASSERT_EQ(
        request(IOCTL_SERIAL_SET_TIMEOUTS, const_cast<COMMTIMEOUTS*>(&set), 20, nullptr, 0).result,
        1u);
    std::uint8_t out[21];
    std::memset(out, 0xEE, sizeof out);
    // An odd address: the records need no alignment.
    IoctlOutcome o = request(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, out + 1, 20);
    ASSERT_EQ(o.result, 1u);
    EXPECT_EQ(o.actual, 20u);
    EXPECT_EQ(std::memcmp(out + 1, &set, 20), 0);
    // The byte in front of the record must survive, which shows that the write was not moved down
    // to an aligned address.
    EXPECT_EQ(out[0], 0xEE);
}

// The queue sizes are accepted as valid input but have no effect on the port. The immediate
// character is a one-byte record: size 1 is passed, and the second array byte is not part of it.
TEST_F(SerialIoctlRequestTest, QueueSizesChangeNothingAndImmediateCharacterIsQueuedAhead) {
    DWORD sizes[2] = {4096, 4096};
    const Snapshot before = snapshot();
    EXPECT_EQ(request(IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, 8, nullptr, 0).result, 1u);
    EXPECT_TRUE(snapshot() == before);

    std::uint8_t ch[2] = {0x7E, 0x00};
    EXPECT_EQ(request(IOCTL_SERIAL_IMMEDIATE_CHAR, ch, 1, nullptr, 0).result, 1u);
    EXPECT_EQ(port_->ImmediatePending, 1u);
    EXPECT_EQ(port_->ImmediateChar, 0x7E);
}

TEST_F(SerialIoctlRequestTest, PropertiesAndModemStatusComeFromTheUart) {
    // One byte longer than the record, to catch a write past its end. The count must be 64
    // although 65 was offered.
    std::uint8_t props[65];
    std::memset(props, 0xEE, sizeof props);
    IoctlOutcome o = request(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, props, 65);
    ASSERT_EQ(o.result, 1u);
    EXPECT_EQ(o.actual, 64u);
    COMMPROP p;
    std::memcpy(&p, props, 64);
    EXPECT_EQ(p.wPacketLength, 0xFFFF);
    EXPECT_EQ(p.dwMaxBaud, 0x00020000u);
    EXPECT_EQ(p.dwSettableBaud, 0x10067FFBu);  // no 56000, no 128000
    EXPECT_EQ(p.wSettableStopParity, 0x1F05);
    EXPECT_EQ(p.dwCurrentRxQueue, 0u);
    EXPECT_EQ(props[64], 0xEE);

    // DSR is the one input left low. The equality check below therefore proves both that the three
    // raised inputs are reported and that the DSR bit is absent.
    uart_->setModemInputs({.cts = true, .dsr = false, .ri = true, .dcd = true});
    DWORD modem = kSentinel;
    o = request(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4);
    ASSERT_EQ(o.result, 1u);
    EXPECT_EQ(modem, DWORD(MS_CTS_ON | MS_RING_ON | MS_RLSD_ON));
}

// Clearing the receive buffer removes the reason for holding the sender, so the driver has to undo
// its own flow control, but only the kind that the current DCB enables.
TEST_F(SerialIoctlRequestTest, PurgeReceiveClearEmptiesTheRingAndReleasesFlowControl) {
    struct Case {
        const char* name;
        DWORD dcbFlags, dtrMode, rtsMode, flowBefore;
        DWORD flowAfter;
        bool xonSent, dtr, rts;
    };
    const DWORD xonxoff = pub::DCB_fInX | pub::DCB_fOutX;
    // Modes 0, 1 and 2 are disable, enable and handshake. In the first two rows fInX is set, so
    // XoffSent is dropped and an XON queued; TxHeld goes with it only if fTXContinueOnXoff is off,
    // as the hold then came from the XOFF. SoftFlow appears in the rows with XON/XOFF flags
    // because applying the DCB sets it.
    const Case cases[] = {
        {"XOFF sent, hold ends with it", xonxoff, 1, 1, XoffSent | TxHeld, SoftFlow, true, true,
         true},
        {"XOFF sent, transmission continues", xonxoff | pub::DCB_fTXContinueOnXoff, 1, 1,
         XoffSent | TxHeld, SoftFlow | TxHeld, true, true, true},
        {"XOFF state without fInX stays", pub::DCB_fOutX, 1, 1, XoffSent | TxHeld,
         SoftFlow | XoffSent | TxHeld, false, true, true},
        {"both handshake lines raised", 0, 2, 2, DtrDropped | RtsDropped, 0, false, true, true},
        {"dropped marks outside handshake mode stay", 0, 0, 0, DtrDropped | RtsDropped,
         DtrDropped | RtsDropped, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DCB dcb = currentDcb();
        setFlagWord(dcb, pub::DCB_fBinary | c.dcbFlags);
        dcb.fDtrControl = c.dtrMode;
        dcb.fRtsControl = c.rtsMode;
        // An unusual XON character, so the check below shows that it is taken from the DCB and is
        // not a fixed value.
        dcb.XonChar = 0x91;
        ASSERT_EQ(setDcb(dcb).result, 1u);
        run([&] {
            // SoftFlow is spared because it follows from the DCB just applied; all other bits are
            // reset so that one case does not leak into the next.
            FlowStateClear(port_, 0xFFFFFFFFu & ~DWORD(SoftFlow));
            FlowStateSet(port_, c.flowBefore);
            // Lowers the real line along with its mark, so that raising it again, or leaving it
            // low, is visible at the UART.
            if (c.flowBefore & DtrDropped) UartClearDtr(port_);
            if (c.flowBefore & RtsDropped) UartClearRts(port_);
            // An earlier case may have left its XON pending.
            port_->ImmediatePending = 0;
        });
        fillRing(1700);
        // Moves the read position off the start, so emptying has to work for a ring that was
        // partly read.
        port_->RxRead = 5;

        DWORD flags = PURGE_RXCLEAR;
        ASSERT_EQ(request(IOCTL_SERIAL_PURGE, &flags, 4, nullptr, 0).result, 1u);
        EXPECT_EQ(RxCount(port_), 0u);
        // The whole buffer is zeroed, not just the positions reset, so old data does not stay
        // behind in memory.
        EXPECT_TRUE(std::all_of(port_->RxBuffer, port_->RxBuffer + port_->RxSize,
                                [](BYTE b) { return b == 0; }));
        EXPECT_EQ(port_->FlowState, c.flowAfter);
        EXPECT_EQ(port_->ImmediatePending, c.xonSent ? 1u : 0u);
        if (c.xonSent) {
            EXPECT_EQ(port_->ImmediateChar, 0x91);
        }
        EXPECT_EQ(dtrHigh(), c.dtr);
        EXPECT_EQ(rtsHigh(), c.rts);
    }
}

// An abort marks only its own direction in FlowState. Unknown bits are accepted and ignored:
// 0xFFFFFFF0 has none of the four purge bits and must behave like 0.
TEST_F(SerialIoctlRequestTest, PurgeAbortsMarkTheirDirectionAndTransmitClearDoesNothing) {
    struct Case {
        DWORD flags, flowAdded;
    };
    for (const Case& c : {Case{PURGE_RXABORT, ReadAbort}, Case{PURGE_TXABORT, WriteAbort},
                          Case{PURGE_TXCLEAR, 0}, Case{0, 0}, Case{0xFFFFFFF0u, 0},
                          Case{PURGE_RXABORT | PURGE_TXABORT, ReadAbort | WriteAbort}}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        // The marks stay set after a purge as no read or write runs here to take them, so each
        // round removes them first.
        run([&] { FlowStateClear(port_, ReadAbort | WriteAbort); });
        fillRing(20);
        DWORD flags = c.flags;
        ASSERT_EQ(request(IOCTL_SERIAL_PURGE, &flags, 4, nullptr, 0).result, 1u);
        EXPECT_EQ(port_->FlowState & (ReadAbort | WriteAbort), c.flowAdded);
        // The same count is expected in each round although nothing drains the ring, so fillRing()
        // has to set the fill level rather than add to it.
        EXPECT_EQ(RxCount(port_), 20u) << "only the receive clear empties the ring";
    }
}

}  // namespace
}  // namespace zan::test
