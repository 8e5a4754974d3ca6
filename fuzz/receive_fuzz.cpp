// libFuzzer harness for the serial receive path under line noise.
//
// One simulated device is booted for the whole run: a card in PCI serial mode whose UART has a
// scripted device on its line. A read/write handle and an access-0 handle are opened once. Each
// input sets line settings (rate, format, flow control, special characters, the null and DSR
// filters, the error character: anything the port accepts), has the device on the line send at
// the port's format or at another one (noise), with parity and framing errors, breaks and modem
// line changes at fuzzed times, while one application thread reads with fuzzed sizes, purges
// and asks the status, and a second one waits on a fuzzed event mask. The rules that hold for
// any input:
//   - a read returns no more than it was asked for, and nothing is written past its buffer;
//   - the port never hands out more bytes than its UART received;
//   - a wait gives only events of its mask; the comm status reports only known errors, and no
//     more bytes held than the ring can hold;
//   - after the noise, with plain settings back and a receive purge, the port receives a clean
//     line exactly: nothing the noise did leaves the receive path stuck;
//   - every call ends within its virtual-time limit; the platform reports no misuse.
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
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "sim/kernel.h"
#include "tests/support/flag_words.h"
#include "tests/support/line_settings.h"
#include "tests/support/published_values.h"

namespace {

using namespace zan::sim;
using zan::fuzz::InputReader;

constexpr std::uint8_t kPattern = 0xEE;
constexpr std::uint32_t kRingSize = 2048;
constexpr std::size_t kMaxNoiseBytes = 2500;
constexpr DWORD kKnownErrors = CE_OVERRUN | CE_RXPARITY | CE_FRAME | 0x10 | 0x01;

[[noreturn]] void broken(const std::string& rule) {
    zan::fuzz::broken("receive_fuzz", rule);
}

const DWORD kRates[] = {300, 1200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

DCB plainDcb() {
    return zan::test::binaryDcb(9600);
}

class Harness {
  public:
    Harness() {
        Device& dev = zan::fuzz::bootFuzzDevice(
            "receive_fuzz",
            zan::fuzz::onePciSerialCardBoard(
                "fuzzing: one PCI serial card with a scripted device on its line", "scripted")
                .c_str());
        device_ = &dev;
        peer_ = findPeer<ScriptedPeer>(dev, "A");
        uart_ = &findUart(dev, "A");
        name_ = zan::fuzz::activeDeviceName(dev, "COM");
        if (!peer_ || name_.empty()) broken("no COM port with a scripted peer came up");
        ThreadId opener = dev.kernel().spawn("opener", [this] {
            rw_ = device_->devices().open(name_, ACCESS_READ | ACCESS_WRITE);
            watcher_ = device_->devices().open(name_, 0);
        });
        dev.kernel().runUntilFinished(opener, 10 * kSecond);
        if (rw_ == 0 || watcher_ == 0) broken("the port did not open");
        // Two threads for the whole run, each started per input by a flag.
        dev.kernel().spawn("fuzz-reader", [this] {
            for (;;) {
                while (!readerStart_) SleepMs(1);
                readerStart_ = false;
                readerSession(*input_);
                readerDone_ = true;
            }
        });
        dev.kernel().spawn("fuzz-waiter", [this] {
            for (;;) {
                while (!waiterStart_) SleepMs(1);
                waiterStart_ = false;
                waiterSession(waitMask_);
                waiterDone_ = true;
            }
        });
        checkMisuse();
    }

    void run(const std::uint8_t* data, std::size_t size) {
        InputReader in(data, size);
        input_ = &in;
        readerDone_ = false;
        waiterDone_ = false;
        readerStart_ = true;
        RunResult r = device_->kernel().runUntil([this] { return readerDone_; }, 600 * kSecond);
        if (!readerDone_) {
            broken(std::string("the reader did not end (") + toString(r.end) + ")\n" + r.report);
        }
        r = device_->kernel().runUntil([this] { return waiterDone_; }, 60 * kSecond);
        if (!waiterDone_) {
            broken(std::string("the mask wait did not end (") + toString(r.end) + ")\n" + r.report);
        }
        checkMisuse();
    }

  private:
    void checkMisuse() { zan::fuzz::checkPlatform("receive_fuzz", device_->kernel()); }

    bool control(std::uint32_t h, DWORD code, const void* in, DWORD inSize, void* out = nullptr,
                 DWORD outSize = 0) {
        std::uint32_t actual = 0;
        return device_->devices().ioControl(h, code, const_cast<void*>(in), inSize, out, outSize,
                                            &actual);
    }

    void reset() {
        peer_->clearReceived();
        DCB dcb = plainDcb();
        COMMTIMEOUTS timeouts = {0, 0, 50, 0, 200};
        DWORD zero = 0;
        DWORD purge = PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXABORT | PURGE_TXCLEAR;
        if (!control(rw_, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb) ||
            !control(rw_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts) ||
            !control(rw_, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0) ||
            !control(rw_, IOCTL_SERIAL_SET_XON, nullptr, 0) ||
            !control(rw_, IOCTL_SERIAL_SET_WAIT_MASK, &zero, 4) ||
            !control(watcher_, IOCTL_SERIAL_SET_WAIT_MASK, &zero, 4) ||
            !control(rw_, IOCTL_SERIAL_PURGE, &purge, 4)) {
            broken("resetting the port failed");
        }
    }

    // The noise: what the device on the line does, from now on.
    void scheduleNoise(InputReader& in) {
        Nanos at = device_->kernel().now() + kMillisecond;
        std::size_t bytes = 0;
        for (int item = 0; item < 64 && !in.empty() && bytes < kMaxNoiseBytes; ++item) {
            const std::uint8_t op = in.byte();
            at += (op >> 4) * 50 * kMicrosecond * (in.byte() % 8);
            switch (op & 7) {
                case 0:
                case 1: {
                    std::vector<std::uint8_t> run(1 + in.byte() % 64);
                    for (auto& b : run) b = in.byte();
                    bytes += run.size();
                    peer_->send(std::move(run), at);
                    break;
                }
                case 2:
                    peer_->sendWithParityError(in.byte(), at);
                    ++bytes;
                    break;
                case 3:
                    peer_->sendWithFramingError(in.byte(), at);
                    ++bytes;
                    break;
                case 4:
                    peer_->sendBreak((1 + in.byte() % 20) * 100 * kMicrosecond, at);
                    break;
                case 5: {
                    const ScriptedPeer::ModemLine lines[] = {
                        ScriptedPeer::ModemLine::Cts, ScriptedPeer::ModemLine::Dsr,
                        ScriptedPeer::ModemLine::Dcd, ScriptedPeer::ModemLine::Ri};
                    std::uint8_t which = in.byte();
                    peer_->setLine(lines[which & 3], (which & 4) != 0, at);
                    break;
                }
                case 6: {
                    // A long run of one byte: fills the ring and trips the flow control.
                    std::vector<std::uint8_t> run(in.byte() * 8u, in.byte());
                    bytes += run.size();
                    peer_->send(std::move(run), at);
                    break;
                }
                default:
                    at += in.byte() * kMillisecond;
                    break;
            }
        }
        noiseFrom_ = at;  // nothing of the noise starts later than this
    }

    void setLineSettings(InputReader& in) {
        DCB dcb = plainDcb();
        dcb.BaudRate = kRates[in.byte() % 10];
        dcb.ByteSize = 5 + in.byte() % 4;
        dcb.Parity = in.byte() % 5;
        dcb.StopBits = in.byte() % 3;
        zan::test::setFlagWord(dcb, (in.half() & 0x7FFF) | zan::test::pub::DCB_fBinary);
        dcb.XonLim = in.half();
        dcb.XoffLim = in.half();
        dcb.XonChar = in.byte();
        dcb.XoffChar = in.byte();
        dcb.ErrorChar = in.byte();
        dcb.EofChar = in.byte();
        dcb.EvtChar = in.byte();
        control(rw_, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb);  // may be refused: then it stands
        // The device on the line: the port's own format, or one of its own (noise).
        const std::uint8_t format = in.byte();
        if (format & 1) {
            peer_->setFormat(LineFormat::of(kRates[(format >> 1) % 10], 5 + (format >> 5) % 4,
                                            static_cast<Parity>((format >> 3) % 5)));
        } else {
            peer_->setFormat(std::nullopt);
        }
    }

    DWORD commErrors() {
        struct {
            DWORD errors;
            COMSTAT stat;
        } status;
        std::memset(&status, 0, sizeof status);
        if (!control(rw_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status)) {
            broken("comm status refused");
        }
        if (status.errors & ~kKnownErrors) broken("comm status reports unknown errors");
        if (status.stat.cbInQue > kRingSize) broken("comm status holds more than the ring");
        return status.errors;
    }

    // --- On the simulated threads -------------------------------------------------------------
    void readerSession(InputReader& in) {
        reset();
        while (peer_->sending()) SleepMs(5);
        for (auto line : {ScriptedPeer::ModemLine::Cts, ScriptedPeer::ModemLine::Dsr,
                          ScriptedPeer::ModemLine::Dcd}) {
            peer_->setLine(line, true, device_->kernel().now());
        }
        peer_->setLine(ScriptedPeer::ModemLine::Ri, false, device_->kernel().now());
        SleepMs(2);

        const DWORD mask = in.half() & 0x1FF;
        setLineSettings(in);
        COMMTIMEOUTS timeouts = {in.byte(), in.byte() % 4u, 1u + in.byte(), 0, 200};
        control(rw_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
        control(watcher_, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4);
        waiting_ = true;
        waitMask_ = mask;
        waiterStart_ = true;

        const std::uint64_t receivedBefore = uart_->counters().bytesReceived;
        std::uint64_t handedOut = 0;
        const std::uint8_t readPlan = in.byte();
        scheduleNoise(in);
        int quiet = 0;
        std::vector<std::uint8_t> buffer(1024 + 16);
        while (quiet < 3) {
            std::uint32_t want = 1 + (readPlan * 37u + handedOut) % 1024;
            std::fill(buffer.begin(), buffer.end(), kPattern);
            DWORD n = device_->devices().read(rw_, buffer.data(), want);
            if (n == 0xFFFFFFFFu || n > want) broken("read gave more than asked for");
            for (std::size_t i = want; i < buffer.size(); ++i) {
                if (buffer[i] != kPattern) broken("read wrote past its buffer");
            }
            handedOut += n;
            if (handedOut > uart_->counters().bytesReceived - receivedBefore) {
                broken("the port handed out more bytes than its UART received");
            }
            commErrors();
            if ((readPlan & 0x80) && (handedOut & 0x3F) == 1) {
                DWORD purge = PURGE_RXCLEAR;
                control(rw_, IOCTL_SERIAL_PURGE, &purge, 4);
            }
            const bool over = device_->kernel().now() > noiseFrom_ && !peer_->sending();
            quiet = (n == 0 && over) ? quiet + 1 : 0;
        }
        waiting_ = false;
        endWait(mask);
        recoveryCheck();
        readerDone_ = true;
    }

    void waiterSession(DWORD mask) {
        while (waiting_) {
            DWORD events = 0;
            std::uint32_t actual = 0;
            bool ok = device_->devices().ioControl(watcher_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                                                   &events, 4, &actual);
            if (ok && (events & ~mask) != 0) broken("a wait gave events outside its mask");
            if (!ok || mask == 0) SleepMs(5);
        }
    }

    // Setting the mask again ends a wait in progress; repeated until the waiter is out.
    void endWait(DWORD mask) {
        for (int i = 0; i < 100 && !waiterDone_; ++i) {
            control(watcher_, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4);
            SleepMs(2);
        }
    }

    void recoveryCheck() {
        // A character still coming in at the fuzzed rate (40 ms at 300 baud) would be cut by
        // the change of rate, and the receiver would meet the clean line out of step, as a real
        // UART does: let it end first.
        SleepMs(100);
        DCB dcb = plainDcb();
        if (!control(rw_, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb)) broken("plain DCB refused");
        peer_->setFormat(std::nullopt);
        for (auto line : {ScriptedPeer::ModemLine::Cts, ScriptedPeer::ModemLine::Dsr,
                          ScriptedPeer::ModemLine::Dcd}) {
            peer_->setLine(line, true, device_->kernel().now());
        }
        SleepMs(5);
        DWORD purge = PURGE_RXCLEAR;
        control(rw_, IOCTL_SERIAL_PURGE, &purge, 4);
        COMMTIMEOUTS timeouts = {0, 0, 500, 0, 200};
        control(rw_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
        const std::string probe = "recovered\r\n";
        peer_->sendText(probe, device_->kernel().now() + kMillisecond);
        std::string got(32, '\0');
        DWORD n = device_->devices().read(rw_, got.data(), probe.size());
        got.resize(n == 0xFFFFFFFFu ? 0 : n);
        if (got != probe) {
            std::string hex;
            for (unsigned char c : got) hex += " " + std::to_string(c);
            broken("after the noise a clean line was received as" + hex + " (" +
                   std::to_string(got.size()) + " bytes; the UART at " +
                   uart_->lineFormat().describe() + ", the device on the line at " +
                   peer_->format().describe() + ")");
        }
    }

    Device* device_ = nullptr;
    ScriptedPeer* peer_ = nullptr;
    Uart16550* uart_ = nullptr;
    std::string name_;
    std::uint32_t rw_ = 0;
    std::uint32_t watcher_ = 0;
    // Between the outside and the two threads; only one of them runs at a time.
    InputReader* input_ = nullptr;
    DWORD waitMask_ = 0;
    Nanos noiseFrom_ = 0;  // when the last piece of noise is due
    volatile bool readerStart_ = false;
    volatile bool waiterStart_ = false;
    volatile bool waiting_ = false;
    volatile bool readerDone_ = false;
    volatile bool waiterDone_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
