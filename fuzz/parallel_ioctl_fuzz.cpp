// libFuzzer harness for the printer port against a hostile printer.
//
// One simulated device with the card's parallel port is booted for the whole run. Each input
// puts a fresh peripheral on the cable: either an IEEE 1284 printer set up by the input (whether
// it negotiates, nibble and ECP support, a device ID given byte for byte with any length bytes,
// one that repeats its last byte for ever, ECP channel replies with any length byte, nibble
// data, paper out, off line and fault, changed while it prints, and its handshake timing), or a
// peripheral whose status and data lines take a new value from the input each time the host
// looks, settling when the input runs out. Then LPT1: is opened, the rest of the input becomes
// writes and parallel control requests with fuzzed codes, sizes and contents, and the port is
// closed. Every request is checked against rules that hold for any input:
//   - nothing is written past the output size, and `actual` is within it;
//   - the device ID handed out is the printer's own, cut short at most;
//   - an ECP channel reply handed out is the start of what the printer sent;
//   - every byte the driver reports written reached the printer, and no strobe found it busy;
//   - open, every call and close end within their virtual-time limit, and close succeeds;
//   - the platform reports no misuse (locks, events, lock order).
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "parallel/printing.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/parallel_port.h"
#include "sim/kernel.h"

namespace {

using namespace zan::sim;
using zan::fuzz::InputReader;

constexpr std::uint8_t kPattern = 0xEE;
constexpr std::uint32_t kSentinel = 0xA5A5A5A5u;
constexpr int kMaxRequests = 12;

[[noreturn]] void broken(const std::string& rule) {
    zan::fuzz::broken("parallel_ioctl_fuzz", rule);
}

// Status and data lines from a script, one step each time the host samples them; the last
// step stays once the script is used up.
class ScriptedLines final : public ParallelPeripheral {
  public:
    explicit ScriptedLines(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
    void connect(ParallelCable& cable) override { cable_ = &cable; }
    void disconnect() override { cable_ = nullptr; }
    void hostChanged(const HostLines&, const HostLines&) override {}
    void sampling() override {
        if (!cable_ || pos_ >= script_.size()) return;
        std::uint8_t s = script_[pos_++];
        PeripheralLines lines;
        lines.busy = s & 0x01;
        lines.nAck = s & 0x02;
        lines.pError = s & 0x04;
        lines.select = s & 0x08;
        lines.nFault = s & 0x10;
        lines.data = static_cast<std::uint8_t>(s * 0x9D);
        cable_->drive(lines);
    }

  private:
    ParallelCable* cable_ = nullptr;
    std::vector<std::uint8_t> script_;
    std::size_t pos_ = 0;
};

class Harness {
  public:
    Harness() {
        Device& dev = zan::fuzz::bootFuzzDevice("parallel_ioctl_fuzz", R"({
            "description": "fuzzing: the card's parallel port, nothing on the cable yet",
            "cards": [
                {"name": "parallel-card",
                 "values": {"SubSystemID": 8192, "SubVendorID": 40960, "SysIntr": 18, "irq": 11,
                            "IoBase": ["378", "778"]},
                 "parallel": {"base": 888, "peripheral": {"type": "none"}}}
            ]
        })");
        device_ = &dev;
        port_ = findParallelPort(dev, 0);
        if (!port_ || !dev.devices().find("LPT1:")) broken("no LPT1: came up");
        // One application thread for the whole run, started per input by a flag.
        dev.kernel().spawn("fuzz-app", [this] {
            for (;;) {
                while (!start_) SleepMs(1);
                start_ = false;
                session(*input_);
                finished_ = true;
            }
        });
        checkMisuse();
    }

    void run(const std::uint8_t* data, std::size_t size) {
        InputReader in(data, size);
        printer_ = nullptr;
        setUpPeripheral(in);
        input_ = &in;
        finished_ = false;
        start_ = true;
        RunResult r = device_->kernel().runUntil([this] { return finished_; }, 3600 * kSecond);
        if (!finished_) {
            broken(std::string("the session did not end (") + toString(r.end) + ")\n" + r.report);
        }
        checkMisuse();
    }

  private:
    void checkMisuse() { zan::fuzz::checkPlatform("parallel_ioctl_fuzz", device_->kernel()); }

    void setUpPeripheral(InputReader& in) {
        const std::uint8_t mode = in.byte();
        idSent_.clear();
        idForever_ = false;
        channelReplies_.clear();
        if (mode & 0x80) {
            std::vector<std::uint8_t> script = in.upTo(in.byte() * 2);
            port_->attach(std::make_shared<ScriptedLines>(std::move(script)));
            return;
        }
        PrinterTiming timing;
        timing.busy = (1 + in.byte() % 64) * kMicrosecond;
        timing.ack = (1 + in.byte() % 16) * kMicrosecond;
        timing.response = (in.byte() % 32) * kMicrosecond;
        auto printer = std::make_shared<Ieee1284Printer>(timing);
        printer->setNegotiates((mode & 0x01) == 0);
        printer->setNibbleSupported((mode & 0x02) == 0);
        printer->setEcpSupported((mode & 0x04) == 0);
        idForever_ = (mode & 0x08) != 0;
        printer->setDeviceIdRepeatsForever(idForever_);
        printer->setPaperOut(mode & 0x10);
        printer->setOnline(!(mode & 0x20));
        printer->setFault(mode & 0x40);
        std::vector<std::uint8_t> id = in.upTo(in.byte() % 96);
        idSent_ = id;
        printer->setDeviceIdBytes(id);
        printer->setNibbleData(in.upTo(in.byte() % 16));
        for (int n = in.byte() % 4; n > 0; --n) {
            std::uint8_t channel = in.byte() & 0x7F;
            std::vector<std::uint8_t> reply = in.upTo(in.byte() % 80);
            channelReplies_.emplace_back(channel, reply);
            printer->setChannelReply(channel, reply);
        }
        // Conditions that change while it prints: after byte `at`, set paper, line and fault.
        std::vector<std::pair<std::size_t, std::uint8_t>> changes;
        for (int n = in.byte() % 4; n > 0; --n) changes.emplace_back(in.byte(), in.byte());
        Ieee1284Printer* raw = printer.get();
        raw->onPrinted([raw, changes](std::size_t count, std::uint8_t) {
            for (const auto& [at, what] : changes) {
                if (at != count) continue;
                raw->setPaperOut(what & 1);
                raw->setOnline(!(what & 2));
                raw->setFault(what & 4);
            }
        });
        port_->attach(printer);
        printer_ = raw;
    }

    bool call(std::uint32_t h, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
              std::uint32_t outSize, std::uint32_t* actual) {
        return device_->devices().ioControl(h, code, in, inSize, out, outSize, actual);
    }

    // --- On the application thread ------------------------------------------------------------
    void session(InputReader& in) {
        std::uint32_t h = device_->devices().open("LPT1:", ACCESS_WRITE);
        if (h == 0) broken("LPT1: did not open");
        // Bounded write limits, so that a printer that is never ready ends a write.
        DWORD timeouts[5] = {in.byte(), in.byte(), in.byte(), in.byte() % 50u,
                             1u + in.byte() % 200u};
        if (!call(h, IOCTL_PARALLEL_SET_TIMEOUTS, timeouts, sizeof timeouts, nullptr, 0, nullptr)) {
            broken("set timeouts refused");
        }
        printedBefore_ = printer_ ? printer_->printed().size() : 0;
        reportedPrinted_.clear();
        for (int i = 0; i < kMaxRequests && !in.empty(); ++i) oneRequest(h, in);
        if (printer_) checkPrinted();
        if (!device_->devices().close(h)) broken("close failed");
    }

    void oneRequest(std::uint32_t h, InputReader& in) {
        const std::uint8_t op = in.byte();
        switch ((op & 0x7F) % 9) {
            case 0: {  // WriteFile
                std::vector<std::uint8_t> bytes = textBytes(in.byte() * 4u, in.byte());
                std::uint32_t n = device_->devices().write(h, bytes.data(), bytes.size());
                if (n > bytes.size()) broken("write reported more than it was given");
                reportedPrinted_.insert(reportedPrinted_.end(), bytes.begin(), bytes.begin() + n);
                break;
            }
            case 1: {  // the write request
                std::vector<std::uint8_t> bytes = textBytes(in.byte(), in.byte());
                const bool null = op & 0x80;
                std::uint32_t actual = kSentinel;
                bool ok = call(h, IOCTL_PARALLEL_WRITE, null ? nullptr : bytes.data(), bytes.size(),
                               nullptr, 0, &actual);
                // How much a short write printed is not reported; compare only whole ones.
                if (ok && !null) {
                    reportedPrinted_.insert(reportedPrinted_.end(), bytes.begin(), bytes.end());
                } else if (!null && printer_) {
                    resyncPrinted();
                }
                break;
            }
            case 2: {  // device ID
                std::uint32_t size = in.byte() % 128;
                std::vector<std::uint8_t> out(size, kPattern);
                std::uint32_t actual = kSentinel;
                bool ok = call(h, IOCTL_PARALLEL_GET_DEVICE_ID, nullptr, 0,
                               out.empty() ? nullptr : out.data(), size, &actual);
                checkOutput(out, size, actual, ok, "device ID");
                if (ok && printer_ && !isIdPrefix(out, actual)) {
                    broken("the device ID handed out is not the printer's: got" +
                           hex(out.data(), actual) + ", the printer sends" +
                           hex(idSent_.data(), idSent_.size()) +
                           (idForever_ ? " (last byte for ever)" : ""));
                }
                break;
            }
            case 3: {  // ECP channel read
                std::uint32_t inSize = in.byte() % 8;
                std::vector<std::uint8_t> input(inSize, 0);
                if (inSize >= 4) {
                    std::uint32_t channel = in.byte() & 0x7F;
                    if (op & 0x80 && !channelReplies_.empty()) {
                        channel = channelReplies_[in.byte() % channelReplies_.size()].first;
                    }
                    std::memcpy(input.data(), &channel, 4);
                }
                std::uint32_t size = in.byte() % 160;
                std::vector<std::uint8_t> out(size, kPattern);
                std::uint32_t actual = kSentinel;
                bool ok =
                    call(h, IOCTL_PARALLEL_ECP_CHANNEL_READ, input.empty() ? nullptr : input.data(),
                         inSize, out.empty() ? nullptr : out.data(), size, &actual);
                checkOutput(out, size, actual, ok, "channel read");
                if (ok && inSize >= 4 && actual != kSentinel && printer_) {
                    std::uint32_t channel;
                    std::memcpy(&channel, input.data(), 4);
                    if (!isReplyPrefix(channel, out, actual)) {
                        broken("the channel reply handed out is not what the printer sent");
                    }
                }
                break;
            }
            case 4: {  // status
                const std::uint32_t sizes[] = {0, 3, 4, 5, 4, 4};
                std::uint32_t size = sizes[in.byte() % 6];
                std::vector<std::uint8_t> out(size, kPattern);
                std::uint32_t actual = kSentinel;
                bool ok = call(h, IOCTL_PARALLEL_STATUS, nullptr, 0,
                               out.empty() ? nullptr : out.data(), size, &actual);
                checkOutput(out, size, actual, ok, "status");
                break;
            }
            case 5: {  // set timeouts, bounded so that writes still end
                const std::uint32_t sizes[] = {0, 19, 20, 24};
                std::uint32_t size = sizes[in.byte() % 4];
                std::vector<std::uint8_t> input(size, 0);
                DWORD values[6] = {
                    in.byte(), in.byte(), in.byte(), in.byte() % 50u, 1u + in.byte() % 200u,
                    in.word()};
                std::memcpy(input.data(), values, size);
                std::uint32_t actual = kSentinel;
                call(h, IOCTL_PARALLEL_SET_TIMEOUTS, input.empty() ? nullptr : input.data(), size,
                     nullptr, 0, &actual);
                if (actual != kSentinel) broken("set timeouts wrote actual");
                break;
            }
            case 6: {  // get timeouts
                std::uint32_t size = in.byte() % 32;
                std::vector<std::uint8_t> out(size, kPattern);
                std::uint32_t actual = kSentinel;
                bool ok = call(h, IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0,
                               out.empty() ? nullptr : out.data(), size, &actual);
                checkOutput(out, size, actual, ok, "get timeouts");
                break;
            }
            case 7: {  // any other code
                std::uint32_t code = in.word();
                std::uint8_t out[8];
                std::memset(out, kPattern, sizeof out);
                std::uint32_t actual = kSentinel;
                call(h, code, nullptr, 0, out, sizeof out, &actual);
                break;
            }
            default:  // the printer changes its mind between calls
                if (printer_) {
                    std::uint8_t what = in.byte();
                    printer_->setPaperOut(what & 1);
                    printer_->setOnline(!(what & 2));
                    printer_->setFault(what & 4);
                }
                SleepMs(in.byte());
                break;
        }
        checkMisuse();
    }

    static std::string hex(const std::uint8_t* bytes, std::size_t n) {
        std::string text;
        char part[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(part, sizeof part, " %02x", bytes[i]);
            text += part;
        }
        return text;
    }

    static std::vector<std::uint8_t> textBytes(std::size_t n, std::uint8_t salt) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + salt);
        return bytes;
    }

    void checkOutput(const std::vector<std::uint8_t>& out, std::uint32_t size, std::uint32_t actual,
                     bool ok, const char* what) {
        const bool written = actual != kSentinel;
        if (written && actual > size) broken(std::string(what) + ": actual beyond the output");
        std::size_t used = (ok && written) ? actual : 0;
        for (std::size_t i = used; i < out.size(); ++i) {
            if (out[i] != kPattern) {
                broken(std::string(what) + ": output written past what actual reports");
            }
        }
    }

    // What the printer sends for the device ID: its bytes as given (the two length bytes
    // first), then, if it repeats, its last byte for ever. The ID handed out is what follows
    // the length bytes, cut short at most.
    bool isIdPrefix(const std::vector<std::uint8_t>& out, std::uint32_t actual) const {
        for (std::uint32_t i = 0; i < actual; ++i) {
            const std::size_t at = i + 2;
            std::uint8_t expected;
            if (at < idSent_.size()) {
                expected = idSent_[at];
            } else if (idForever_ && !idSent_.empty()) {
                expected = idSent_.back();
            } else {
                return false;
            }
            if (out[i] != expected) return false;
        }
        return true;
    }

    bool isReplyPrefix(std::uint32_t channel, const std::vector<std::uint8_t>& out,
                       std::uint32_t actual) const {
        // A channel given twice keeps its last reply, as the printer does.
        for (auto it = channelReplies_.rbegin(); it != channelReplies_.rend(); ++it) {
            const auto& [c, reply] = *it;
            if (c != channel) continue;
            if (actual > reply.size()) return false;
            return std::memcmp(out.data(), reply.data(), actual) == 0;
        }
        return true;  // no reply of its own: nothing to compare with
    }

    // After a short write request the printed bytes are taken as they are.
    void resyncPrinted() {
        const auto& printed = printer_->printed();
        reportedPrinted_.assign(printed.begin() + printedBefore_, printed.end());
    }

    void checkPrinted() {
        const auto& printed = printer_->printed();
        std::vector<std::uint8_t> got(printed.begin() + printedBefore_, printed.end());
        if (got != reportedPrinted_) {
            broken("the printer printed " + std::to_string(got.size()) +
                   " bytes where the driver reported " + std::to_string(reportedPrinted_.size()));
        }
        if (printer_->lostStrobes() != 0) broken("a strobe found the printer not ready");
    }

    Device* device_ = nullptr;
    InputReader* input_ = nullptr;
    volatile bool start_ = false;
    volatile bool finished_ = false;
    ParallelPortModel* port_ = nullptr;
    Ieee1284Printer* printer_ = nullptr;  // null with scripted lines
    std::vector<std::uint8_t> idSent_;    // length bytes included
    bool idForever_ = false;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> channelReplies_;
    std::size_t printedBefore_ = 0;
    std::vector<std::uint8_t> reportedPrinted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
