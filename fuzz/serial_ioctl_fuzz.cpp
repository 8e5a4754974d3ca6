// libFuzzer harness for the serial control requests.
//
// One simulated device is booted for the whole run: a card in PCI serial mode whose UART has a
// loopback plug, so immediate characters, breaks and modem-line changes come back as real comm
// events. A read/write handle and an access-0 handle are opened once. Each input is decoded into
// a sequence of control requests with fuzzed codes, sizes, buffers and contents, run one after
// the other on a simulated thread; a second thread ends a wait on mask that nothing else would
// end. Every request is checked against rules that hold for any input:
//   - nothing is written past the output size, and nothing at all unless `actual` says so;
//   - `actual`, when written, is within the output size;
//   - a failure carries last error 6, 12 or 87 (enable infrared carries none);
//   - the access-0 handle gets 12 for every code but the nine it may use, and only for those;
//   - a refused set-line-settings or set-timeouts request changes neither record;
//   - the platform reports no misuse (locks, events, lock order).
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/kernel.h"
#include "tests/support/line_settings.h"

namespace {

using namespace zan::sim;
using zan::fuzz::InputReader;

constexpr std::uint32_t kSentinel = 0xA5A5A5A5u;
constexpr std::uint8_t kPattern = 0xEE;
constexpr std::uint32_t kMaxBuffer = 256;  // real bytes behind any claimed size
constexpr int kMaxRequests = 48;
constexpr std::uint32_t kWatchdogMs = 30;  // a wait on mask older than this is ended

struct Code {
    std::uint32_t code;
    std::uint32_t inSize;   // the record it reads, 0 for none
    std::uint32_t outSize;  // the record it writes, 0 for none
    bool anyHandle;         // allowed on a handle opened with access 0
};

// The driver's own rows, and the process-exit notification, which is served before the table.
#define FUZZ_CODE(code, needsAccess, inputSize, outputSize, serve) \
    {code, inputSize, outputSize, needsAccess == 0},
const Code kCodes[] = {
    SERIAL_REQUEST_LIST(FUZZ_CODE)  // code, record sizes, access rule
    {IOCTL_PSL_NOTIFY, 16, 0, true},
};
#undef FUZZ_CODE
constexpr int kCodeCount = sizeof kCodes / sizeof kCodes[0];

bool anyHandleCode(std::uint32_t code) {
    for (const Code& c : kCodes) {
        if (c.code == code) return c.anyHandle && code != IOCTL_PSL_NOTIFY;
    }
    return false;
}

[[noreturn]] void broken(const std::string& rule, std::uint32_t code, std::uint32_t inSize,
                         std::uint32_t outSize, std::uint32_t result, std::uint32_t error) {
    std::fprintf(stderr,
                 "serial_ioctl_fuzz: %s\n  code 0x%08X inSize %u outSize %u -> result %u, last "
                 "error %u\n",
                 rule.c_str(), code, inSize, outSize, result, error);
    std::abort();
}

// A size claimed for a buffer around the record's exact size.
std::uint32_t claimedSize(std::uint8_t mode, std::uint32_t exact, InputReader& in) {
    switch (mode & 7) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return exact > 0 ? exact - 1 : 0;
        case 3:
            return exact;
        case 4:
            return exact + 1;
        case 5:
            return 0xFFFFFFFFu;
        case 6:
            return in.byte();
        default:
            return exact;
    }
}

class Harness {
  public:
    Harness() {
        Device& dev = zan::fuzz::bootFuzzDevice(
            "serial_ioctl_fuzz",
            zan::fuzz::onePciSerialCardBoard("fuzzing: one PCI serial card with a loopback plug",
                                             "loopback")
                .c_str());
        device_ = &dev;
        name_ = zan::fuzz::activeDeviceName(dev, "COM");
        if (name_.empty()) {
            std::fprintf(stderr, "serial_ioctl_fuzz: no COM port came up\n");
            std::abort();
        }
        ThreadId opener = dev.kernel().spawn("opener", [this] {
            rw_ = device_->devices().open(name_, ACCESS_READ | ACCESS_WRITE);
            watcher_ = device_->devices().open(name_, 0);
        });
        dev.kernel().runUntilFinished(opener, 10 * kSecond);
        if (rw_ == 0 || watcher_ == 0) {
            std::fprintf(stderr, "serial_ioctl_fuzz: the port did not open\n");
            std::abort();
        }
        dev.kernel().spawn("fuzz-worker", [this] { workerLoop(); });
        dev.kernel().spawn("fuzz-watchdog", [this] { watchdogLoop(); });
        checkMisuse();
    }

    void run(const std::uint8_t* data, std::size_t size) {
        input_ = data;
        inputSize_ = size;
        done_ = false;
        pending_ = true;
        RunResult r = device_->kernel().runUntil([this] { return done_; }, 60 * kSecond);
        if (!done_) {
            std::fprintf(stderr, "serial_ioctl_fuzz: the sequence did not end (%s)\n%s\n",
                         toString(r.end), r.report.c_str());
            std::abort();
        }
        checkMisuse();
    }

  private:
    void checkMisuse() { zan::fuzz::checkPlatform("serial_ioctl_fuzz", device_->kernel()); }

    // --- On the worker thread ----------------------------------------------------------------
    void workerLoop() {
        for (;;) {
            while (!pending_) SleepMs(1);
            pending_ = false;
            resetPort();
            InputReader in(input_, inputSize_);
            for (int i = 0; i < kMaxRequests && !in.empty(); ++i) oneRequest(in);
            done_ = true;
        }
    }

    bool call(std::uint32_t handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
              std::uint32_t outSize, std::uint32_t* actual) {
        return device_->devices().ioControl(handle, code, in, inSize, out, outSize, actual);
    }

    // The same starting point for every input: default line settings and timeouts, no masks,
    // nothing queued, no break.
    void resetPort() {
        DCB dcb = zan::test::binaryDcb(9600);
        dcb.ErrorChar = dcb.EofChar = dcb.EvtChar = 0x0D;
        COMMTIMEOUTS timeouts = {150, 10, 100, 0, 0};
        std::uint32_t purge = PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXABORT | PURGE_TXCLEAR;
        std::uint32_t zero = 0;
        if (!call(rw_, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0, nullptr) ||
            !call(rw_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0,
                  nullptr) ||
            !call(rw_, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, nullptr) ||
            !call(rw_, IOCTL_SERIAL_SET_XON, nullptr, 0, nullptr, 0, nullptr) ||
            !call(rw_, IOCTL_SERIAL_SET_WAIT_MASK, &zero, 4, nullptr, 0, nullptr) ||
            !call(watcher_, IOCTL_SERIAL_SET_WAIT_MASK, &zero, 4, nullptr, 0, nullptr) ||
            !call(rw_, IOCTL_SERIAL_PURGE, &purge, 4, nullptr, 0, nullptr)) {
            std::fprintf(stderr, "serial_ioctl_fuzz: resetting the port failed\n");
            std::abort();
        }
        masks_[0] = masks_[1] = 0;
    }

    void readRecords(std::uint8_t* dcb, std::uint8_t* timeouts) {
        std::uint32_t actual = 0;
        call(rw_, IOCTL_SERIAL_GET_DCB, nullptr, 0, dcb, 28, &actual);
        call(rw_, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, timeouts, 20, &actual);
    }

    void oneRequest(InputReader& in) {
        const std::uint8_t op = in.byte();
        const bool onWatcher = (op & 0x80) != 0;
        const bool withActual = (op & 0x40) == 0;
        const bool templateInput = (op & 0x20) != 0;
        const std::uint32_t handle = onWatcher ? watcher_ : rw_;

        // The code: one of the table, a near miss of one, or any 32-bit value; or data moved
        // through the loopback plug, so that requests also meet a filling ring.
        const std::uint8_t pick = in.byte();
        if (pick >= 0xD0 && pick < 0xE0) {
            moveData(in, pick < 0xD8);
            return;
        }
        const Code* known = &kCodes[pick % kCodeCount];
        std::uint32_t code = known->code;
        if (pick >= 0xF8) {
            code = in.word();
        } else if (pick >= 0xE0) {
            code = known->code + (pick & 3) + 1;  // inside the serial range, not a request
        }
        const Code* entry = nullptr;
        for (const Code& c : kCodes) {
            if (c.code == code) entry = &c;
        }

        const std::uint8_t sizes = in.byte();
        const std::uint32_t inExact = entry ? entry->inSize : 4;
        const std::uint32_t outExact = entry ? entry->outSize : 4;
        const bool inNull = (sizes & 0x08) != 0;
        const bool outNull = (sizes & 0x80) != 0;
        const std::uint32_t inSize = claimedSize(sizes, inExact, in);
        const std::uint32_t outSize = claimedSize(sizes >> 4, outExact, in);

        // Buffers hold no more than they claim, so a read or write past the size is caught.
        std::vector<std::uint8_t> inBuf(std::min(inSize, kMaxBuffer));
        std::vector<std::uint8_t> outBuf(std::min(outSize, kMaxBuffer), kPattern);
        if (templateInput && code == IOCTL_SERIAL_SET_DCB && inBuf.size() >= 28) {
            // A valid DCB with one field replaced, so that accepted settings are reached too.
            std::uint8_t dcb[28];
            std::uint32_t actual = 0;
            call(rw_, IOCTL_SERIAL_GET_DCB, nullptr, 0, dcb, 28, &actual);
            std::memcpy(inBuf.data(), dcb, 28);
            const std::uint8_t at = in.byte() % 28;
            inBuf[at] = in.byte();
            if (in.byte() & 1) {
                std::uint32_t rates[] = {9600, 115200, 230400, 50, 2000, 6000000, 134, 0};
                std::uint32_t rate = rates[in.byte() % 8];
                std::memcpy(inBuf.data() + 4, &rate, 4);
            }
        } else if (templateInput && code == IOCTL_PSL_NOTIFY && inBuf.size() >= 8) {
            std::uint32_t record[2] = {16, 4};
            std::memcpy(inBuf.data(), record, 8);
        } else {
            in.bytes(inBuf.data(), std::min<std::size_t>(inBuf.size(), 64));
        }
        // A buffer that claims no bytes still has a valid address; nothing may be written there.
        std::uint8_t emptyOut[4] = {kPattern, kPattern, kPattern, kPattern};
        std::uint8_t emptyIn[4] = {0, 0, 0, 0};
        std::uint8_t* inPtr = inNull ? nullptr : inBuf.empty() ? emptyIn : inBuf.data();
        std::uint8_t* outPtr = outNull ? nullptr : outBuf.empty() ? emptyOut : outBuf.data();

        std::uint8_t dcbBefore[28], timeoutsBefore[20];
        const bool watchRecords = code == IOCTL_SERIAL_SET_DCB || code == IOCTL_SERIAL_SET_TIMEOUTS;
        if (watchRecords) readRecords(dcbBefore, timeoutsBefore);

        if (code == IOCTL_SERIAL_SET_WAIT_MASK && inPtr && inSize >= 4 && inBuf.size() >= 4) {
            std::uint32_t m;
            std::memcpy(&m, inBuf.data(), 4);
            masks_[onWatcher ? 1 : 0] = m;
        }

        std::uint32_t actual = kSentinel;
        SetError(kSentinel);
        if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
            waitingHandle_ = handle;
            waitingSince_ = TickCountMs();
            waiting_ = true;
        }
        const bool ok =
            call(handle, code, inPtr, inSize, outPtr, outSize, withActual ? &actual : nullptr);
        waiting_ = false;
        const std::uint32_t error = GetError();
        const std::uint32_t result = ok ? 1 : 0;

        // Nothing past the output size, and nothing at all unless actual was written.
        const bool actualWritten = withActual && actual != kSentinel;
        if (actualWritten && (outPtr == nullptr || actual > outSize)) {
            broken("actual written beyond the output", code, inSize, outSize, result, error);
        }
        const std::size_t written =
            actualWritten ? std::min<std::size_t>(actual, outBuf.size()) : 0;
        for (std::size_t i = written; i < outBuf.size(); ++i) {
            if (outBuf[i] != kPattern) {
                broken("output written past what actual reports", code, inSize, outSize, result,
                       error);
            }
        }
        for (std::uint8_t b : emptyOut) {
            if (b != kPattern) {
                broken("output written with a size of 0", code, inSize, outSize, result, error);
            }
        }
        if (!ok) {
            const bool silent = code == IOCTL_SERIAL_ENABLE_IR && error == kSentinel;
            if (!silent && error != ERROR_INVALID_HANDLE && error != ERROR_INVALID_ACCESS &&
                error != ERROR_INVALID_PARAMETER) {
                broken("failure without a valid last error", code, inSize, outSize, result, error);
            }
        }
        if (code != IOCTL_PSL_NOTIFY) {
            const bool allowed = !onWatcher || anyHandleCode(code);
            if (!allowed && (ok || error != ERROR_INVALID_ACCESS)) {
                broken("access-0 handle served a code that needs access", code, inSize, outSize,
                       result, error);
            }
            if (allowed && !ok && error == ERROR_INVALID_ACCESS) {
                broken("access refused to a code this handle may use", code, inSize, outSize,
                       result, error);
            }
        } else if (!ok) {
            broken("process-exit notification failed", code, inSize, outSize, result, error);
        }
        if (watchRecords) {
            std::uint8_t dcbAfter[28], timeoutsAfter[20];
            readRecords(dcbAfter, timeoutsAfter);
            if (!ok && (std::memcmp(dcbBefore, dcbAfter, 28) != 0 ||
                        std::memcmp(timeoutsBefore, timeoutsAfter, 20) != 0)) {
                broken("a refused request changed the port", code, inSize, outSize, result, error);
            }
            if (ok && code == IOCTL_SERIAL_SET_DCB &&
                std::memcmp(dcbAfter, inBuf.data(), 28) != 0) {
                broken("accepted line settings not stored as given", code, inSize, outSize, result,
                       error);
            }
        }
    }

    // A write of up to 2047 bytes (looped back into the ring) or a read of up to that many, with
    // timeouts that bound both.
    void moveData(InputReader& in, bool write) {
        const std::uint32_t length = (in.byte() | std::uint32_t(in.byte()) << 8) & 0x7FF;
        COMMTIMEOUTS bounded = {0xFFFFFFFFu, 0, 0, 0, 300};
        call(rw_, IOCTL_SERIAL_SET_TIMEOUTS, &bounded, sizeof bounded, nullptr, 0, nullptr);
        std::vector<std::uint8_t> buffer(length, 0x41);
        const std::uint32_t moved = write ? device_->devices().write(rw_, buffer.data(), length)
                                          : device_->devices().read(rw_, buffer.data(), length);
        if (moved != 0xFFFFFFFFu && moved > length) {
            broken(write ? "write reported more than it was given"
                         : "read reported more than it was asked for",
                   0, length, length, moved, GetError());
        }
        if (write) SleepMs(30);  // the last bytes come back through the plug
    }

    // --- On the watchdog thread --------------------------------------------------------------
    // Ends a wait on mask that has waited long enough, the way an application would: by setting
    // the same mask again on the waiting handle.
    void watchdogLoop() {
        for (;;) {
            SleepMs(10);
            if (!waiting_ || TickCountMs() - waitingSince_ < kWatchdogMs) continue;
            std::uint32_t mask = masks_[waitingHandle_ == watcher_ ? 1 : 0];
            call(waitingHandle_, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0, nullptr);
        }
    }

    Device* device_ = nullptr;
    std::string name_;
    std::uint32_t rw_ = 0;
    std::uint32_t watcher_ = 0;

    // Between the outside and the worker; only one of them runs at a time.
    const std::uint8_t* input_ = nullptr;
    std::size_t inputSize_ = 0;
    volatile bool pending_ = false;
    volatile bool done_ = true;

    // Between the worker and the watchdog.
    volatile bool waiting_ = false;
    std::uint32_t waitingHandle_ = 0;
    std::uint32_t waitingSince_ = 0;
    std::uint32_t masks_[2] = {0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
