// Size, buffer and access checks of every control code as applications meet them: through the
// device manager on a booted PCI serial card with a loopback plug. A refused request must
// change nothing the application or the line could see, write nothing and leave `actual` alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/published_requests.h"
#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

// Sends control codes to one open port through two handles, one with read and write access and one
// with none, and compares snapshots of the port taken before and after. Known marks are placed in
// the last error, the returned count and the output buffer before a call, so anything the driver
// writes stands out. The codes and sizes come from shared tables, which the tests loop over. The
// cases share the port, so one that leaves something behind, such as a looped-back character or a
// changed mask, is cleaned up before the next snapshot.
constexpr std::uint32_t kSentinel = 0xA5A5A5A5u;
constexpr std::uint8_t kUntouched = 0xEE;
// Extra bytes behind each record. They keep their fill value unless the driver writes past the
// record's end.
constexpr std::uint32_t kGuard = 8;

struct Outcome {
    bool result = false;
    std::uint32_t error = 0;
    // Starts at the marker and not at 0, so a count of 0 written by the driver differs from no
    // write at all.
    std::uint32_t actual = kSentinel;
};

class SerialIoctlChecksTest : public SerialSystemTest {
  protected:
    void SetUp() override {
        boot(pciSerialBoard({{"type", "loopback"}}));
        run([&] {
            rw_ = openPort("COM1:", kReadWrite);
            // Access 0 gives a handle that can be open beside the first one and has its own wait
            // mask.
            watcher_ = openPort("COM1:", 0);
            ASSERT_NE(rw_, 0u);
            ASSERT_NE(watcher_, 0u);
        });
    }

    Outcome request(std::uint32_t h, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, bool withActual = true) {
        Outcome o;
        run([&] {
            // Set directly before the call, so an error read afterwards was either stored by this
            // request or is still the marker.
            kernel().setLastError(kSentinel);
            o.result =
                dm().ioControl(h, code, in, inSize, out, outSize, withActual ? &o.actual : nullptr);
            o.error = lastError();
            // A character takes about 1 ms at the default 9600 baud, so 5 ms is enough for one to
            // leave and come back through the plug before the next snapshot.
            SleepMs(5);  // anything the request sent is on the line by now
        });
        return o;
    }

    // What the application and the line can see of the port.
    struct Seen {
        // Kept as raw bytes, so the comparison covers the whole records and they can be handed
        // back unchanged as input.
        std::vector<std::uint8_t> dcb, timeouts;
        DWORD rwMask = 0, watcherMask = 0, inQueue = 0;
        std::uint8_t lcr = 0, mcr = 0, ier = 0;
        std::uint64_t bytesSent = 0;
        // The defaulted comparison covers every member, so a field added to the snapshot takes
        // part without further work.
        bool operator==(const Seen&) const = default;
    };
    Seen seen() {
        Seen s;
        // The line settings record takes 28 bytes, and the timeouts are five 32-bit values, 20
        // bytes.
        s.dcb.resize(28);
        s.timeouts.resize(20);
        run([&] {
            EXPECT_TRUE(control(rw_, pub::IOCTL_SERIAL_GET_DCB, nullptr, 0, s.dcb.data(), 28));
            EXPECT_TRUE(
                control(rw_, pub::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, s.timeouts.data(), 20));
            EXPECT_TRUE(control(rw_, pub::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &s.rwMask, 4));
            EXPECT_TRUE(
                control(watcher_, pub::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &s.watcherMask, 4));
            s.inQueue = commStatus(rw_).stat.cbInQue;
        });
        // Read from the simulated UART and not through the driver, so a register changed behind
        // unchanged settings is noticed too.
        s.lcr = uart("A").lcr();
        s.mcr = uart("A").mcr();
        s.ier = uart("A").ier();
        s.bytesSent = uart("A").counters().bytesSent;
        return s;
    }

    std::uint32_t rw_ = 0, watcher_ = 0;
};

TEST_F(SerialIoctlChecksTest, EverySizedRequestChecksItsBuffersAndSizeBeforeActing) {
    for (const SizedCode& c : sizedCodes(publishedRequests())) {
        for (DWORD size : sizesAround(c.size)) {
            for (int buffers = 0; buffers < 3; ++buffers) {
                // 0: buffer and actual given; 1: no buffer; 2: no actual (output requests only).
                if (buffers == 2 && c.dir == Dir::In) continue;
                SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec
                                                << " size " << size << " buffers " << buffers);
                // Taken again for each case, because a character served earlier has raised the
                // count of bytes sent.
                const Seen before = seen();
                // An input that leaves the port as it is, should it be served.
                std::vector<std::uint8_t> in(c.size + kGuard, 0);
                if (c.code == pub::IOCTL_SERIAL_SET_DCB)
                    std::memcpy(in.data(), before.dcb.data(), 28);
                if (c.code == pub::IOCTL_SERIAL_SET_TIMEOUTS) {
                    std::memcpy(in.data(), before.timeouts.data(), 20);
                }
                // This code has no harmless input: when served it sends the character, which is
                // checked and cleared away at the end of the loop.
                if (c.code == pub::IOCTL_SERIAL_IMMEDIATE_CHAR) in[0] = 'i';
                std::vector<std::uint8_t> out(c.size + kGuard, kUntouched);
                const bool withBuffer = buffers != 1;
                Outcome o =
                    request(rw_, c.code, c.dir == Dir::In && withBuffer ? in.data() : nullptr,
                            c.dir == Dir::In ? size : 0,
                            c.dir == Dir::Out && withBuffer ? out.data() : nullptr,
                            c.dir == Dir::Out ? size : 0, buffers != 2);

                // A larger size than the record is accepted as well. For the 28-byte settings
                // record, 27 is refused while 28 or 29 passes. An output request also needs
                // somewhere to put its count.
                const bool accepted = withBuffer && buffers != 2 && size >= c.size;
                if (!accepted) {
                    EXPECT_FALSE(o.result);
                    EXPECT_EQ(o.error, DWORD(ERROR_INVALID_PARAMETER));
                    EXPECT_EQ(o.actual, kSentinel);
                    EXPECT_TRUE(seen() == before);
                    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                                            [](std::uint8_t b) { return b == kUntouched; }));
                    continue;
                }
                // The wait on mask passes its checks and is then refused for the mask of 0.
                EXPECT_EQ(o.result, c.code != pub::IOCTL_SERIAL_WAIT_ON_MASK);
                if (c.dir == Dir::Out) {
                    // The count is the size of the record, even if the buffer offered was larger.
                    EXPECT_EQ(o.actual, c.size);
                    EXPECT_TRUE(std::all_of(out.begin() + c.size, out.end(), [](std::uint8_t b) {
                        return b == kUntouched;
                    })) << "written past the record";
                } else {
                    EXPECT_EQ(o.actual, kSentinel);
                }
                if (c.code == pub::IOCTL_SERIAL_IMMEDIATE_CHAR) {
                    EXPECT_EQ(seen().bytesSent, before.bytesSent + 1) << "the character went out";
                    run([&] {
                        // The plug has returned the character to the receive queue. Clearing it
                        // keeps the queue from growing from one case to the next.
                        DWORD all = pub::kPURGE_RXCLEAR;
                        EXPECT_TRUE(control(rw_, pub::IOCTL_SERIAL_PURGE, &all, 4));
                    });
                }
            }
        }
    }
}

TEST_F(SerialIoctlChecksTest, HandleWithoutAccessIsRefusedEveryCodeButTheNine) {
    for (const AnyCode& c : allCodes(publishedRequests())) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        // Inputs that would act if served: a 19200 7E1 DCB, every purge flag, a character.
        std::vector<std::uint8_t> in(64, 0);
        pub::DCB dcb;
        run([&] { dcb = getDcb(rw_); });
        // This is the first field, so its low byte also serves as the purge flags or the character
        // when the same buffer goes to those codes.
        dcb.DCBlength = 0x0F;
        dcb.BaudRate = 19200;
        dcb.ByteSize = 7;
        dcb.Parity = pub::kEVENPARITY;
        std::memcpy(in.data(), &dcb, sizeof dcb);
        std::vector<std::uint8_t> out(64, kUntouched);
        // With a mask of 0 the wait is refused at once. With events to wait for, it could block
        // the test.
        if (c.code == pub::IOCTL_SERIAL_WAIT_ON_MASK) {
            run([&] { ASSERT_TRUE(setWaitMask(watcher_, 0)); });
        }
        const Seen before = seen();
        // Both buffers are given with 64 bytes each, so a refusal cannot be put down to a missing
        // buffer.
        Outcome o = request(watcher_, c.code, in.data(), 64, out.data(), 64);
        if (c.needsNoAccess) {
            // Just the access error is ruled out, since a permitted code may still fail for
            // another reason.
            EXPECT_NE(o.error, DWORD(ERROR_INVALID_ACCESS));
            if (c.code == pub::IOCTL_SERIAL_SET_WAIT_MASK) {
                // The request took its mask from the first bytes of the shared input, so the mask
                // is put back to 0 for the codes that follow.
                run([&] { ASSERT_TRUE(setWaitMask(watcher_, 0)); });
            }
            continue;
        }
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.error, DWORD(ERROR_INVALID_ACCESS));
        EXPECT_EQ(o.actual, kSentinel);
        EXPECT_TRUE(seen() == before);
        EXPECT_EQ(out[0], kUntouched);
    }
}

TEST_F(SerialIoctlChecksTest, PowerCodesAndUnknownCodesGiveInvalidParameterOnAnyHandle) {
    struct Case {
        DWORD code;
        // The two handles differ for unknown codes: with access the code itself is refused, and
        // without access the access error comes first. The power codes give the parameter error on
        // both handles.
        DWORD rwError, watcherError;
    };
    const Case cases[] = {
        {pub::IOCTL_POWER_CAPABILITIES, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {pub::IOCTL_POWER_GET, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {pub::IOCTL_POWER_SET, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {0x1B0005, ERROR_INVALID_PARAMETER, ERROR_INVALID_ACCESS},
        {0x1B0060, ERROR_INVALID_PARAMETER, ERROR_INVALID_ACCESS},
        {0x160004, ERROR_INVALID_PARAMETER, ERROR_INVALID_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        DWORD out[16];
        const Seen before = seen();
        Outcome a = request(rw_, c.code, out, sizeof out, out, sizeof out);
        Outcome b = request(watcher_, c.code, out, sizeof out, out, sizeof out);
        EXPECT_FALSE(a.result);
        EXPECT_EQ(a.error, c.rwError);
        EXPECT_EQ(a.actual, kSentinel);
        EXPECT_FALSE(b.result);
        EXPECT_EQ(b.error, c.watcherError);
        // One snapshot from before both requests is enough, since neither may change anything.
        EXPECT_TRUE(seen() == before);
    }
}

}  // namespace
}  // namespace zan::test
