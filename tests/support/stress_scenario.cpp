/*
 * One simulated board is driven by many kernel threads at once, with choices drawn from a seed,
 * and what goes wrong is collected as text. runStressScenario boots the device, starts the actors
 * in a fixed order and runs the kernel until they finish or virtual time runs out. The actors meet
 * through flags in the shared StressRun: once the streams are through, the controller stops the
 * watchers and compares what arrived with what was sent. checkStressSeed does this twice in forked
 * runs, gets each result back as one line of text, and compares the trace hashes.
 */
#include "tests/support/stress_scenario.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "parallel/printing.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "tests/support/forked_run.h"
#include "tests/support/line_settings.h"

namespace zan::test {

namespace {

using json = nlohmann::json;
constexpr std::uint32_t kReadWrite = 0xC0000000u;
constexpr std::uint32_t kWriteOnly = 0x40000000u;
// Virtual time, counted by the simulated kernel. An actor still running at this point is reported
// by name, so a hang in the driver ends as a problem and not as an endless run.
constexpr sim::Nanos kRunLimit = 300 * sim::kSecond;
// The controller sets this same mask again to end a wait, so the watchers' test for events outside
// the mask stays valid while they are being stopped.
constexpr DWORD kWatchMask = EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_DSR | EV_ERR | EV_BREAK;

// Byte i of stream s: a counter with the block number folded in, so that a lost, doubled or
// reordered byte shows in one comparison.
std::vector<std::uint8_t> streamBytes(std::size_t n, std::uint8_t s) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // For stream 0x21, byte 0 is 0x21 and byte 256 is 0x1D ^ 0x21 = 0x3C, so a loss of exactly
        // 256 bytes still changes the values that follow.
        bytes[i] = static_cast<std::uint8_t>((i & 0xFF) ^ ((i >> 8) * 0x1D) ^ s);
    }
    return bytes;
}

// True when `got` is `sent` with some bytes left out, in order.
bool isSubsequence(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& sent) {
    // The match is greedy and j never moves back. With 1 2 3 4 sent, 1 3 passes; 3 1 fails,
    // because the search for 1 starts after the 3. An empty `got` passes.
    std::size_t j = 0;
    for (std::uint8_t b : got) {
        while (j < sent.size() && sent[j] != b) ++j;
        if (j == sent.size()) return false;
        ++j;
    }
    return true;
}

// Actors capture this object and references to its Stream members, so it must stay alive for as
// long as the kernel runs them. It doesn't delete the device it points to.
class StressRun {
  public:
    explicit StressRun(std::uint64_t seed) : seed_(seed) {
        json board = sim::defaultBoardJson();
        // The seed goes into the board's settings before boardOptions and bootBoard read them, so
        // the device and the actors work from the same number.
        board["seed"] = seed;
        device_ = &sim::Device::create(sim::boardOptions(board));
        boot_ = sim::bootBoard(*device_, board);
    }

    StressResult run() {
        StressResult result;
        result.seed = seed_;
        if (!boot_.finished()) {
            problem("boot did not finish: " + boot_.run.report);
        } else {
            startActors();
            // Whether the run succeeded is decided by asking allFinished again, not by the reason
            // runUntil gives for stopping; that reason only goes into the report.
            sim::RunResult r = kernel().runUntil([this] { return allFinished(); }, kRunLimit);
            if (!allFinished()) {
                problem(std::string("threads still running at the end (") + sim::toString(r.end) +
                        "): " + unfinished() + "\n" + r.report);
            }
        }
        // The kernel's own findings are added even when the boot failed. Both loops must come
        // before problems_ is copied into the result, or what they add would be lost.
        for (const std::string& m : kernel().misuses()) problem("platform misuse: " + m);
        for (const std::string& c : kernel().lockOrderCycles()) problem("lock order: " + c);
        result.traceHash = kernel().traceHash();
        result.virtualNs = static_cast<std::uint64_t>(kernel().now());
        result.bytesMoved = moved_;
        result.problems = problems_;
        return result;
    }

  private:
    sim::Kernel& kernel() { return device_->kernel(); }
    sim::DeviceManager& dm() { return device_->devices(); }
    void problem(const std::string& what) { problems_.push_back(what); }

    // A thread of the scenario, with a random generator of its own, so its choices depend on
    // the seed only and not on how the threads interleave.
    void actor(const std::string& name, const std::string& process,
               std::function<void(std::mt19937_64&)> body) {
        // The actor's position in threads_ is part of its seed: with seed 1 the first actor gets
        // 1000004 and the second 1007923. Adding or moving an actor therefore changes the choices
        // of those started after it, and a known failing seed may no longer show the same failure.
        std::uint64_t streamSeed = seed_ * 1000003u + threads_.size() * 7919u + 1;
        threads_.push_back(kernel().spawn(
            name,
            [body = std::move(body), streamSeed] {
                std::mt19937_64 rng(streamSeed);
                body(rng);
            },
            sim::kDefaultPriority, process));
    }
    bool allFinished() const {
        for (sim::ThreadId t : threads_) {
            if (!device_->kernel().finished(t)) return false;
        }
        return true;
    }
    std::string unfinished() const {
        std::string names;
        for (sim::ThreadId t : threads_) {
            if (!device_->kernel().finished(t)) names += device_->kernel().threadName(t) + " ";
        }
        return names;
    }
    // Both ends are included, and low must not exceed high. The standard leaves the distribution's
    // algorithm to the library, so the same seed can give other choices under another standard
    // library.
    static std::uint32_t pick(std::mt19937_64& rng, std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
    }

    // For requests whose returned byte count doesn't matter. The cast is there because ioControl
    // takes its input through a pointer to non-const data.
    bool control(std::uint32_t h, DWORD code, const void* in, DWORD inSize, void* out = nullptr,
                 DWORD outSize = 0) {
        std::uint32_t actual = 0;
        return dm().ioControl(h, code, const_cast<void*>(in), inSize, out, outSize, &actual);
    }
    // CTS output flow and RTS handshake are set together: the receiving side drops RTS when it
    // fills up, and the sending side stops when its CTS goes off. Without them the stream lengths
    // used here could outrun a slow reader.
    DCB streamDcb(DWORD baud) {
        DCB dcb = binaryDcb(baud);
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        return dcb;
    }
    DWORD commErrors(std::uint32_t h) {
        struct {
            DWORD errors;
            COMSTAT stat;
        } status;
        // Cleared first, so that a request that fails without writing anything reads as no errors
        // and not as stack contents.
        std::memset(&status, 0, sizeof status);
        control(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
        return status.errors;
    }

    // --- A counter stream from one port to another (the same one through a loopback plug) -----
    struct Stream {
        std::string from, to;  // port names
        std::string fromUart, toUart;
        std::uint8_t id = 0;
        std::vector<std::uint8_t> sent;
        std::vector<std::uint8_t> got;
        // Counts the bytes the driver accepted, and checkStream compares `got` with that much of
        // `sent`. Every path through the owner must set both done flags, since the other owners,
        // the settings changer and the controller wait on them.
        std::uint32_t written = 0;
        bool writerDone = false;
        bool readerDone = false;
        DWORD errorsSeen = 0;  // comm errors the receiving side reported
    };

    void writeStream(Stream& s, std::uint32_t h, std::mt19937_64& rng) {
        std::size_t at = 0;
        while (at < s.sent.size()) {
            std::uint32_t chunk = std::min<std::uint32_t>(pick(rng, 1, 700), s.sent.size() - at);
            DWORD n = dm().write(h, s.sent.data() + at, chunk);
            // 0xFFFFFFFF is the driver's failure value. A count above the chunk is refused as
            // well, because adding it would push `at` beyond the data.
            if (n == 0xFFFFFFFFu || n > chunk) {
                problem(s.from + ": write of " + std::to_string(chunk) + " gave " +
                        std::to_string(n));
                break;
            }
            at += n;
            s.written += n;
            if (n < chunk) break;  // ended early; the rest is not sent
            if (pick(rng, 0, 3) == 0) SleepMs(pick(rng, 0, 30));
        }
        s.writerDone = true;
    }

    void readStream(Stream& s, std::uint32_t h, std::mt19937_64& rng) {
        // The two zeros at the end put no time limit on writes through this handle. On a cable it
        // is the handle the opposite stream sends on, which is why checkStream can call a short
        // write a problem.
        COMMTIMEOUTS t = {0, 0, 250, 0, 0};  // each read ends within 250 ms
        if (!control(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t)) problem(s.to + ": timeouts");
        std::vector<std::uint8_t> buffer(1024);
        int quiet = 0;
        // The reader gives up after four empty reads in a row once the writer is done, about a
        // second at 250 ms each. That leaves time for bytes still on the line, and lost bytes
        // can't keep it here for good.
        while (s.got.size() < s.sent.size() && quiet < 4) {
            std::uint32_t want = pick(rng, 1, 1024);
            DWORD n = dm().read(h, buffer.data(), want);
            if (n == 0xFFFFFFFFu || n > want) {
                problem(s.to + ": read of " + std::to_string(want) + " gave " + std::to_string(n));
                break;
            }
            s.got.insert(s.got.end(), buffer.begin(), buffer.begin() + n);
            // An empty read while the writer is still at work resets the count, so the writer's
            // random pauses are not taken for the end of the stream.
            quiet = (n == 0 && s.writerDone) ? quiet + 1 : 0;
            // Collected after every read, so an overrun reported in the middle of the stream is
            // still known when checkStream looks for it.
            s.errorsSeen |= commErrors(h);
        }
        s.readerDone = true;
    }

    void checkStream(const Stream& s) {
        moved_ += s.got.size();
        std::vector<std::uint8_t> written(s.sent.begin(), s.sent.begin() + s.written);
        const std::string name = s.from + " -> " + s.to;
        if (s.written != s.sent.size()) {
            problem(name + ": only " + std::to_string(s.written) + " of " +
                    std::to_string(s.sent.size()) + " bytes written without a time limit");
        }
        if (s.got == written) return;
        const auto& counters = sim::findUart(*device_, s.toUart).counters();
        // Lost bytes are accepted only if the receiving UART counted an overrun and the driver
        // also reported CE_OVERRUN. With 1000 bytes written and 990 received in order, either one
        // alone still gives a problem; bytes out of order are a problem in any case.
        const bool lossReported = counters.overruns > 0 && (s.errorsSeen & CE_OVERRUN) != 0;
        if (!isSubsequence(s.got, written)) {
            problem(name + ": received bytes that were not sent in that order (" +
                    std::to_string(s.got.size()) + " received of " + std::to_string(s.written) +
                    ")");
        } else if (!lossReported) {
            problem(name + ": " + std::to_string(s.written - s.got.size()) +
                    " bytes lost without an overrun reported (UART overruns " +
                    std::to_string(counters.overruns) + ")");
        }
    }

    // Owner: opens, sets the line, runs writer and reader threads on its handle, closes.
    void streamPair(Stream& a, Stream* b) {
        // a.from == a.to for a loopback plug; for a cable b is the other direction.
        std::vector<Stream*> streams = {&a};
        if (b) streams.push_back(b);
        struct Owned {
            std::uint32_t handle = 0;
            bool ready = false;
        };
        // Shared between the owner threads, because streamPair returns while they still need it.
        // The Stream objects are captured by reference and so have to be members of StressRun, not
        // locals of a caller.
        auto owned = std::make_shared<std::vector<Owned>>(b ? 2 : 1);
        for (std::size_t side = 0; side < owned->size(); ++side) {
            Stream& s = *streams[side];
            actor(s.from + "-owner", "stream.exe", [this, &s, owned, side, b](auto& rng) {
                std::uint32_t h = dm().open(s.from, kReadWrite);
                if (h == 0) {
                    problem(s.from + ": open failed");
                    // A failed open still marks the stream done and this side ready, with handle
                    // 0. Otherwise the owner at the other end would wait for it until the run
                    // limit.
                    s.writerDone = s.readerDone = true;
                    (*owned)[side].ready = true;
                    return;
                }
                DCB dcb = streamDcb(115200);
                if (!control(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb)) problem(s.from + ": DCB");
                (*owned)[side] = {h, true};
                // Both ends of a cable are set up before either sends.
                while (!std::all_of(owned->begin(), owned->end(),
                                    [](const Owned& o) { return o.ready; })) {
                    SleepMs(1);
                }
                // Up to 20 ms of delay, drawn separately by each owner, so the two directions of a
                // cable don't always start together.
                SleepMs(pick(rng, 0, 20));
                // The reader of this stream is on the far end's handle (its own for a plug).
                std::size_t far = b ? 1 - side : side;
                std::uint32_t readHandle = (*owned)[far].handle;
                // The writer is not in threads_, so allFinished doesn't see it; the owner waits
                // for it below before closing the handle it writes to. Its seed is drawn while the
                // lambda is built, which gives it a generator of its own and keeps the owner's
                // draws independent of how the two threads interleave.
                sim::ThreadId writer = kernel().spawn(
                    s.from + "-writer",
                    [this, &s, h, seed = rng()] {
                        std::mt19937_64 r(seed);
                        writeStream(s, h, r);
                    },
                    sim::kDefaultPriority, "stream.exe");
                if (readHandle != 0) {
                    readStream(s, readHandle, rng);
                } else {
                    s.readerDone = true;
                }
                while (!kernel().finished(writer)) SleepMs(5);
                // The far end closes only when its own stream and this one are done.
                while (!std::all_of(streams_.begin(), streams_.end(), [&](const Stream* x) {
                    // Streams that don't touch this port are passed over. The COM3: owner waits
                    // for both cable directions, because the other one is read through its handle;
                    // the COM2: owner waits for the loopback stream alone.
                    return (x->from != s.from && x->to != s.from) ||
                           (x->writerDone && x->readerDone);
                })) {
                    SleepMs(5);
                }
                dm().close(h);
            });
        }
        // The owners' closing wait and the controller both go through this list, so streamPair has
        // to be called before controller.
        for (Stream* s : streams) streams_.push_back(s);
    }

    // --- Watchers: access-0 handles waiting on comm events until told to stop --------------
    void watcher(const std::string& port) {
        // The controller needs the handle to end a wait from outside, so it is shared. It is 0
        // until the open succeeds and keeps its value after the close.
        auto h = std::make_shared<std::uint32_t>(0);
        watchers_.push_back(h);
        actor(port + "-watcher", "watch.exe", [this, port, h](auto& rng) {
            *h = dm().open(port, 0);
            if (*h == 0) {
                problem(port + ": watcher open failed");
                return;
            }
            DWORD mask = kWatchMask;
            if (!control(*h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4)) problem(port + ": set mask");
            while (!stopWatching_) {
                // A wait that fails is not reported, since the controller may have ended it on
                // purpose. Only a successful wait with bits outside the mask counts as a problem.
                DWORD events = 0;
                std::uint32_t actual = 0;
                if (dm().ioControl(*h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4,
                                   &actual) &&
                    (events & ~kWatchMask) != 0) {
                    problem(port + ": wait gave events outside the mask");
                }
                // About one pass in eight pauses, so that events also arrive while no wait is in
                // progress.
                if (pick(rng, 0, 7) == 0) SleepMs(pick(rng, 1, 10));
            }
            dm().close(*h);
        });
    }

    // --- Settings changed under a running transfer -------------------------------------------
    void settingsChanger(const std::string& port, Stream& s) {
        actor(port + "-settings", "stream.exe", [this, port, &s](auto& rng) {
            // Its own handle is refused (the owner holds the access), so it works through a
            // handle with access 0 where it may, and waits for the stream to end.
            std::uint32_t h = 0;
            // The loop also ends when the stream's reader is done, so a port that never opens
            // can't hold this actor until the run limit.
            while (h == 0 && !s.readerDone) {
                SleepMs(pick(rng, 5, 40));
                h = dm().open(port, 0);
            }
            while (h != 0 && !(s.writerDone && s.readerDone)) {
                // The first four cases only put requests in the way of the running transfer, and
                // their results are ignored. What they must not do is damage the stream, and
                // checkStream would show that.
                switch (pick(rng, 0, 4)) {
                    case 0: {
                        std::uint8_t props[64];
                        control(h, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, props, sizeof props);
                        break;
                    }
                    case 1: {
                        DWORD modem = 0;
                        control(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4);
                        break;
                    }
                    case 2: {
                        COMMTIMEOUTS t;
                        control(h, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t);
                        break;
                    }
                    case 3: {
                        // 0x1FF spans the nine event bits from EV_RXCHAR to EV_RING, so any
                        // combination can come up, including an empty mask.
                        DWORD mask = pick(rng, 0, 0x1FF);
                        control(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4);
                        break;
                    }
                    default: {
                        // Needs access: refused with 12, changes nothing.
                        DCB dcb = streamDcb(9600);
                        // The test is the reverse of the usual one: success is the problem here.
                        if (control(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb)) {
                            problem(port + ": an access-0 handle changed the line settings");
                        }
                        break;
                    }
                }
                SleepMs(pick(rng, 1, 25));
            }
            if (h != 0) dm().close(h);
        });
    }

    // --- A port opened, set, written, purged, read and closed over and over -----------------
    void churn(const std::string& port) {
        actor(port + "-churn", "churn.exe", [this, port](auto& rng) {
            std::vector<std::uint8_t> written, got;
            const DWORD rates[] = {9600, 38400, 57600, 115200};
            // A failed open uses up one of the five cycles, so the actor ends even if the port
            // never opens.
            for (int cycle = 0; cycle < 5; ++cycle) {
                std::uint32_t h = dm().open(port, kReadWrite);
                if (h == 0) {
                    problem(port + ": churn open failed");
                    SleepMs(50);
                    continue;
                }
                DCB dcb = streamDcb(rates[pick(rng, 0, 3)]);
                // Half of the cycles run without flow control. RTS is then held on, since a
                // handshake on it would have no counterpart on the output side.
                if (pick(rng, 0, 1)) {
                    dcb.fOutxCtsFlow = 0;
                    dcb.fRtsControl = RTS_CONTROL_ENABLE;
                }
                control(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb);
                // A read may take 1 ms per byte asked for plus 20 to 200 ms, at most 712 ms for
                // 512 bytes. The write limit is either none or 300 ms. Braces fix the order of the
                // two draws, which function arguments would not.
                COMMTIMEOUTS t = {0, 1, pick(rng, 20, 200), 0, pick(rng, 0, 1) * 300};
                control(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
                std::vector<std::uint8_t> chunk = streamBytes(pick(rng, 1, 400), 0x55);
                DWORD n = dm().write(h, chunk.data(), chunk.size());
                if (n == 0xFFFFFFFFu || n > chunk.size()) {
                    problem(port + ": churn write gave " + std::to_string(n));
                    // After a bad count is reported, n becomes 0 so that the insert below doesn't
                    // run past the end of the chunk. The read further down does the same.
                    n = 0;
                }
                written.insert(written.end(), chunk.begin(), chunk.begin() + n);
                if (pick(rng, 0, 2) == 0) {
                    SleepMs(pick(rng, 0, 15));
                    // 1 to 15 gives every non-empty mix of the four purge bits, so both aborting
                    // and clearing are tried in each direction.
                    DWORD flags = pick(rng, 1, 15);
                    control(h, IOCTL_SERIAL_PURGE, &flags, 4);
                }
                if (pick(rng, 0, 3) == 0) {
                    DWORD sizes[2] = {pick(rng, 16, 8192), pick(rng, 16, 8192)};
                    control(h, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes, sizeof sizes);
                }
                std::vector<std::uint8_t> buffer(512);
                std::uint32_t want = pick(rng, 1, 512);
                DWORD r = dm().read(h, buffer.data(), want);
                if (r == 0xFFFFFFFFu || r > want) {
                    problem(port + ": churn read gave " + std::to_string(r));
                    r = 0;
                }
                got.insert(got.end(), buffer.begin(), buffer.begin() + r);
                SleepMs(pick(rng, 0, 10));
                dm().close(h);
            }
            moved_ += got.size();
            // Purges, write limits and closes may all drop bytes here, so a loss is no problem.
            // The check covers all cycles together and catches bytes that are invented, doubled or
            // out of order, even across a close and reopen.
            if (!isSubsequence(got, written)) {
                problem(port + ": churn read bytes that were not written in that order");
            }
        });
    }

    // --- A process that exits with a read and a wait in progress -------------------------------
    void exiter(const std::string& linelessPort, const std::string& watchedPort) {
        auto exited = std::make_shared<bool>(false);
        // Counts the threads that are about to block. Each adds itself just before the blocking
        // call, as it can't do so afterwards, and also when its open fails, because the reaper
        // waits for a count of two.
        auto waiting = std::make_shared<int>(0);
        actor("exiter-read", "exiter.exe", [this, linelessPort, exited, waiting](auto& rng) {
            std::uint32_t h = dm().open(linelessPort, kReadWrite);
            if (h == 0) {
                problem(linelessPort + ": open failed");
                ++*waiting;
                return;
            }
            // The zeros in the read fields mean no limit, so the read below can end only through
            // the exit. The write has 200 ms, so it can't keep the thread from getting to that
            // read.
            COMMTIMEOUTS t = {0, 0, 0, 0, 200};
            control(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
            // Nothing on the line: the bytes go out into nothing.
            std::vector<std::uint8_t> bytes = streamBytes(pick(rng, 1, 300), 0x11);
            dm().write(h, bytes.data(), bytes.size());
            ++*waiting;
            std::uint8_t buffer[16];
            DWORD n = dm().read(h, buffer, sizeof buffer);  // no limit: ends at the exit
            if (!*exited) problem(linelessPort + ": a read with no limit ended before the exit");
            if (n != 0 && n != 0xFFFFFFFFu) problem(linelessPort + ": read bytes from nothing");
        });
        // It waits on the port that churn keeps opening and closing, so this handle has to live
        // through other handles' closes until the exit.
        actor("exiter-wait", "exiter.exe", [this, watchedPort, waiting](auto&) {
            std::uint32_t h = dm().open(watchedPort, 0);
            if (h == 0) {
                problem(watchedPort + ": watch open failed");
                ++*waiting;
                return;
            }
            DWORD mask = EV_BREAK | EV_RING;  // nothing raises these
            control(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4);
            ++*waiting;
            DWORD events = 0;
            std::uint32_t actual = 0;
            dm().ioControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4, &actual);
        });
        actor("reaper", "device.exe", [this, exited, waiting](auto& rng) {
            while (*waiting < 2) SleepMs(5);
            // The random delay moves the exit to different points of the other actors' work. The
            // flag is set before processExit, because the read may return during that call and
            // would then be reported as ended too early.
            SleepMs(pick(rng, 0, 400));
            *exited = true;
            // Picks its victims by process name, which is why both blocked threads are spawned as
            // "exiter.exe" and this one is not. Neither of them closes its handle; that is left to
            // the exit.
            dm().processExit("exiter.exe");
        });
    }

    // --- The printer job -------------------------------------------------------------------
    void printerJob() {
        actor("print-job", "print.exe", [this](auto& rng) {
            std::string job;
            for (int line = 0; job.size() < 1200; ++line) {
                job +=
                    "line " + std::to_string(line) + " of seed " + std::to_string(seed_) + "\r\n";
            }
            std::uint32_t h = dm().open("LPT1:", kWriteOnly);
            if (h == 0) {
                problem("LPT1: open failed");
                return;
            }
            std::size_t at = 0;
            while (at < job.size()) {
                std::uint32_t chunk = std::min<std::uint32_t>(pick(rng, 1, 300), job.size() - at);
                DWORD n = dm().write(h, job.data() + at, chunk);
                if (n != chunk) {
                    problem("LPT1: wrote " + std::to_string(n) + " of " + std::to_string(chunk));
                    break;
                }
                at += n;
                if (pick(rng, 0, 3) == 0) {
                    DWORD timeouts[5];
                    // A request between writes, to show that it doesn't disturb the job; the
                    // timeouts it returns are not used.
                    control(h, IOCTL_PARALLEL_GET_TIMEOUTS, nullptr, 0, timeouts, sizeof timeouts);
                }
            }
            dm().close(h);
            sim::Ieee1284Printer* printer = sim::findPrinter(*device_, 2);
            // Compared after the close, and only with the part that was written in full chunks, so
            // nothing may be missing, added or changed on the way to the printer.
            if (!printer || printer->printedText() != job.substr(0, at)) {
                problem("LPT1: the printer did not print exactly the job");
            }
            moved_ += at;
        });
    }

    // --- The controller: ends the watchers once the streams are through -----------------------
    void controller() {
        actor("controller", "device.exe", [this](auto&) {
            for (;;) {
                bool done = true;
                for (const Stream* s : streams_) done = done && s->writerDone && s->readerDone;
                if (done) break;
                SleepMs(20);
            }
            // Has to come before the masks are set again. A watcher woken earlier would still find
            // it false and go into another wait.
            stopWatching_ = true;
            // Setting the mask again ends a wait in progress; repeat until every watcher is out.
            for (int round = 0; round < 50; ++round) {
                bool any = false;
                for (const auto& h : watchers_) {
                    if (*h == 0) continue;
                    DWORD mask = kWatchMask;
                    // A refused request is taken to mean that the watcher has closed its handle,
                    // and the rounds end once all are refused. One round may not be enough, since
                    // a watcher can be between two waits when the mask is set. Fifty rounds of 10
                    // ms bound the attempt.
                    if (control(*h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4)) any = true;
                }
                if (!any) break;
                SleepMs(10);
            }
            for (Stream* s : streams_) checkStream(*s);
        });
    }

    void startActors() {
        // Sizes vary with the seed.
        std::mt19937_64 rng(seed_);
        // Drawn from a generator seeded directly with the run's seed, in the order of the define
        // calls below, so reordering those calls changes the stream lengths.
        auto size = [&] { return pick(rng, 500, 3000); };
        auto define = [&](Stream& s, const char* from, const char* to, const char* fromUart,
                          const char* toUart, std::uint8_t id) {
            s.from = from;
            s.to = to;
            s.fromUart = fromUart;
            s.toUart = toUart;
            s.id = id;
            s.sent = streamBytes(size(), id);
        };
        // The three ids differ, so bytes that end up in the wrong stream don't match what was
        // expected there.
        define(loopPci_, "COM2:", "COM2:", "pci0", "pci0", 0x21);
        define(cableAb_, "COM3:", "COM4:", "isa0", "isa1", 0x63);
        define(cableBa_, "COM4:", "COM3:", "isa1", "isa0", 0x84);
        streamPair(loopPci_, nullptr);
        streamPair(cableAb_, &cableBa_);
        watcher("COM2:");
        watcher("COM3:");
        watcher("COM4:");
        settingsChanger("COM2:", loopPci_);
        churn("COM5:");
        exiter("COM6:", "COM5:");
        printerJob();
        // Started last, when the lists of streams and watchers it goes through are complete.
        controller();
    }

    std::uint64_t seed_;
    sim::Device* device_ = nullptr;
    sim::BootResult boot_;
    std::vector<sim::ThreadId> threads_;
    std::vector<std::string> problems_;
    std::uint64_t moved_ = 0;

    Stream loopPci_, cableAb_, cableBa_;
    std::vector<Stream*> streams_;
    std::vector<std::shared_ptr<std::uint32_t>> watchers_;
    bool stopWatching_ = false;
};

// Tabs separate the fields of an encoded result and a newline would end it, so neither may appear
// inside a problem text. The backslash is doubled to keep the mapping reversible.
std::string escapeLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeLine(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            // A backslash followed by the letter n was encoded as two backslashes and n. The first
            // two become one backslash here and the n is copied as it is, so no newline appears. A
            // single backslash at the very end is kept.
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string StressResult::encode() const {
    std::ostringstream out;
    out << seed << '\t' << traceHash << '\t' << virtualNs << '\t' << bytesMoved;
    for (const std::string& p : problems) out << '\t' << escapeLine(p);
    return out.str();
}

StressResult StressResult::decode(const std::string& line) {
    StressResult r;
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // The four numbers must be there; each field after them is one problem. A shorter line, such
    // as the empty output of a run that printed nothing, becomes a problem itself and not a result
    // of zeros that looks like success.
    if (fields.size() < 4) {
        r.problems.push_back("unreadable result: " + line);
        return r;
    }
    r.seed = std::stoull(fields[0]);
    r.traceHash = std::stoull(fields[1]);
    r.virtualNs = std::stoull(fields[2]);
    r.bytesMoved = std::stoull(fields[3]);
    for (std::size_t i = 4; i < fields.size(); ++i) r.problems.push_back(unescapeLine(fields[i]));
    return r;
}

StressResult runStressScenario(std::uint64_t seed) {
    return StressRun(seed).run();
}

StressResult checkStressSeed(std::uint64_t seed) {
    StressResult runs[2];
    for (StressResult& r : runs) {
        // The result comes back as text because a forked child's memory is not visible to its
        // parent. Each run also starts from the same parent state, so the first can't influence
        // the second.
        ForkedResult f =
            runForked([seed] { return runStressScenario(seed).encode(); }, std::chrono::minutes(5));
        if (!f.clean()) {
            r.seed = seed;
            r.problems.push_back("the run " + f.describe());
            return r;
        }
        r = StressResult::decode(f.output);
        // The first failing run is returned at once, with its own problems. The hashes are
        // compared only when both runs passed, and a difference then means that something besides
        // the seed affected the run.
        if (!r.ok()) return r;
    }
    if (runs[0].traceHash != runs[1].traceHash) {
        runs[0].problems.push_back("two runs of the seed gave different trace hashes");
    }
    return runs[0];
}

}  // namespace zan::test
