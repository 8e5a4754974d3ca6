/*
 * Joins one simulated COM port to the host through four simulated threads that read, write,
 * control and watch it. Host bytes enter by sendToPort and leave in writerLoop; readerLoop fills
 * from_port_, which the host empties with peekFromPort and tookFromPort. Settings, purges and
 * signals become queued requests with tickets, which controlLoop performs in order. The two sides
 * share queues and counters under mutex_ and wake each other after releasing it. openPort must
 * succeed before start, and closePort ends the loops through closing_. BridgeLog collects
 * messages, and LagWatch reports when the device falls behind real time.
 */
#include "tools/bridge/port_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/device.h"
#include "sim/wide.h"

namespace zan::tools {

namespace {

constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// A read returns at once with what the ring holds, or waits this long for a first byte.
constexpr DWORD kFirstByteWaitMs = 200;
// A write returns after this long with what the UART took, however long the line holds the
// rest back, so that the writer looks at the purges between its writes.
constexpr DWORD kWriteSliceMs = 10;
// After a short read the reader lets the ring fill a little, so that one read and one
// host write carry many bytes.
constexpr std::uint32_t kShortRead = 256;
constexpr DWORD kGatherTimeMs = 1;
// Only line changes and errors are watched. Received data needs no event, because the reader
// thread waits in its own read.
constexpr std::uint32_t kWatchedEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;
constexpr sim::Nanos kWarningInterval = 1 * sim::kSecond;

// Joins the names of the set bits: CE_OVERRUN | CE_FRAME gives "receive overrun, framing error".
// Other bits add nothing, so the text can be empty.
std::string errorsText(std::uint32_t errors) {
    std::string text;
    auto add = [&](std::uint32_t bit, const char* what) {
        if (!(errors & bit)) return;
        if (!text.empty()) text += ", ";
        text += what;
    };
    add(CE_OVERRUN, "receive overrun");
    add(CE_RXPARITY, "parity error");
    add(CE_FRAME, "framing error");
    return text;
}

}  // namespace

// The stamp is built before the lock is taken, so the mutex is held only for the push. The device
// time is also remembered, for callers that have none of their own.
void BridgeLog::add(std::string line, sim::Nanos deviceTime) {
    sawDeviceTime(deviceTime);
    auto wall = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[80];
    // The remainder below a second is cut to microseconds: 1,234,567,890 ns is shown as 1.234567
    // s.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d (device %llu.%06llu s) ", local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(millis),
                  static_cast<unsigned long long>(deviceTime / sim::kSecond),
                  static_cast<unsigned long long>(deviceTime % sim::kSecond / 1000));
    std::lock_guard lock(mutex_);
    lines_.push_back(stamp + std::move(line));
}

// Uses the last device time that was seen, which may lie a little in the past.
void BridgeLog::add(std::string line) {
    add(std::move(line), device_time_.load());
}

void LagWatch::start() {
    thread_ = kernel_.spawn(
        "bridge clock", [this] { loop(); }, sim::kDefaultPriority, "bridge.exe");
}

// Samples the lag at intervals and logs a slow spell twice, at its start and at its end. The two
// separate limits keep a lag that hovers around one value from causing a stream of messages.
void LagWatch::loop() {
    bool behind = false;
    sim::Nanos worstThisTime = 0;
    sim::Nanos behindSince = 0;
    while (!stopping_) {
        // This sleeps in device time, so stopping_ is noticed only after the current interval has
        // passed there.
        kernel_.sleep(kInterval);
        sim::Nanos now = kernel_.now();
        // Keeps the log's remembered device time fresh even while the ports are silent.
        log_.sawDeviceTime(now);
        sim::Nanos lag = kernel_.realTimeLag();
        // worst_ covers the whole run, while worstThisTime starts anew with each slow spell.
        if (lag > worst_) worst_ = lag;
        auto seconds = [](sim::Nanos t) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t) / sim::kSecond);
            return std::string(text);
        };
        if (!behind && lag > kNoticeLag) {
            behind = true;
            behindSince = now;
            worstThisTime = lag;
            ++notices_;
            log_.add("bridge: the device has fallen " + seconds(lag) +
                         " behind real time (the host is too busy to run it at full speed); "
                         "the ports' lines are slower meanwhile",
                     now);
        } else if (behind) {
            worstThisTime = std::max(worstThisTime, lag);
            if (lag < kCaughtUp) {
                behind = false;
                log_.add("bridge: the device has caught up with real time after " +
                             seconds(now - behindSince) + " (at most " + seconds(worstThisTime) +
                             " behind)",
                         now);
            }
        }
    }
}

// The swap empties the list under the lock, so the caller can print without holding up the threads
// that log.
std::vector<std::string> BridgeLog::take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

// Lets a host thread wake a simulated one. The posted action runs later, so the kernel and the
// event must still exist by then.
void wakeInDevice(sim::Kernel& kernel, void* event) {
    // A posted action runs at a scheduling point of whatever thread holds the CPU; the event
    // is set from a device event instead, where setting it never switches threads.
    kernel.post([&kernel, event] {
        kernel.events().after(0, [&kernel, event] { kernel.setEvent(event, "bridge wake"); });
    });
}

// Only stores its arguments. uartOverruns may be empty and is tested before use, but wakeHost is
// called without a test and must be given.
PortBridge::PortBridge(sim::Device& device, std::string name, BridgeLog& log,
                       std::function<void()> wakeHost, std::function<std::uint64_t()> uartOverruns)
    : device_(device),
      name_(std::move(name)),
      log_(log),
      wake_host_(std::move(wakeHost)),
      uart_overruns_(std::move(uartOverruns)) {}

std::optional<std::string> PortBridge::openPort() {
    std::u16string name = sim::toWide(name_);
    HANDLE h =
        CreateFile(sim::wptr(name), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return "open failed with error " + std::to_string(GetLastError());
    }
    DCB dcb{};
    if (!GetCommState(h, &dcb)) {
        // The error text is made before CloseHandle, which may replace the last error.
        std::string why = "line settings unreadable, error " + std::to_string(GetLastError());
        CloseHandle(h);
        return why;
    }
    // Reads return what the ring holds, or wait a while for a first byte; writes return with
    // what the UART took in a slice of time, and the writer carries on with the rest.
    COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, kFirstByteWaitMs, 0, kWriteSliceMs};
    if (!SetCommTimeouts(h, &t)) {
        std::string why = "timeouts refused, error " + std::to_string(GetLastError());
        CloseHandle(h);
        return why;
    }
    COMMPROP properties{};
    // The ring size is optional: if it stays zero, noteErrors skips the case of a full ring.
    if (GetCommProperties(h, &properties)) ring_size_ = properties.dwCurrentRxQueue;
    {
        std::lock_guard lock(mutex_);
        dcb_ = dcb;
    }
    // Stored only after each required step has succeeded, so a failed open leaves no handle behind
    // for closePort.
    port_ = h;
    // The starting count, so that overruns from before the open are not charged to the bridge.
    if (uart_overruns_) overruns_seen_ = uart_overruns_();
    return std::nullopt;
}

// Applies the change directly on the calling thread, without a request or ticket, so it needs an
// open port and a simulated thread. The first patch works on a copy that serves only the error
// message; the second works on the settings just read from the port.
std::optional<std::string> PortBridge::setLine(const TerminalLine& line) {
    DCB wanted = dcb();
    TerminalLine before = terminalLineOf(wanted);
    patchDcb(wanted, before, line);
    if (applyPatch([&](DCB& d) { return patchDcb(d, before, line); })) return std::nullopt;
    return "line settings " + describe(wanted) + " refused with error " +
           std::to_string(GetLastError());
}

void PortBridge::start() {
    sim::Kernel& kernel = device_.kernel();
    // The events must exist before the threads are spawned, because an idle loop waits on its
    // event at once.
    reader_wake_ = kernel.createEvent("bridge reader");
    writer_wake_ = kernel.createEvent("bridge writer");
    control_wake_ = kernel.createEvent("bridge control");
    auto spawn = [&](const std::string& what, std::function<void()> body) {
        return kernel.spawn("bridge " + name_ + " " + what, std::move(body), sim::kDefaultPriority,
                            "bridge.exe");
    };
    reader_ = spawn("read", [this] { readerLoop(); });
    writer_ = spawn("write", [this] { writerLoop(); });
    control_ = spawn("control", [this] { controlLoop(); });
    watcher_ = spawn("events", [this] { watchLoop(); });
}

// --- Host side --------------------------------------------------------------------------------

DCB PortBridge::dcb() const {
    std::lock_guard lock(mutex_);
    return dcb_;
}

std::size_t PortBridge::roomToPort() {
    std::lock_guard lock(mutex_);
    // sendToPort does not enforce the limit, so the queue can exceed it. The min turns that into a
    // room of zero instead of an unsigned wrap to a huge number.
    return closing_ ? 0 : kQueueLimit - std::min(to_port_bytes_, kQueueLimit);
}

void PortBridge::hostOpened() {
    std::lock_guard lock(mutex_);
    host_present_ = true;
}

void PortBridge::hostClosed() {
    {
        std::lock_guard lock(mutex_);
        // A second close in a row stops here, so one departure causes one purge.
        if (!host_present_) return;
        host_present_ = false;
    }
    // The lock has been released by now, which purge needs because it takes mutex_ itself. With
    // keep_while_closed_ set the bytes stay for the next program.
    if (keep_while_closed_) return;
    purge(Control::PurgeReceive, true);
}

bool PortBridge::hostPresent() const {
    std::lock_guard lock(mutex_);
    return host_present_;
}

void PortBridge::hostRefused(std::size_t count) {
    std::lock_guard lock(mutex_);
    losses_.hostRefused += count;
}

void PortBridge::lostWhileClosed(std::size_t count) {
    std::lock_guard lock(mutex_);
    losses_.droppedWhileClosed += count;
    // losses_ feeds the final summary; this second count feeds the running messages and starts
    // over when a program returns.
    dropped_since_open_ += count;
}

PortBridge::Losses PortBridge::losses() const {
    std::lock_guard lock(mutex_);
    return losses_;
}

std::size_t PortBridge::heldFromPort() const {
    std::lock_guard lock(mutex_);
    return from_port_.size();
}

// Tags the bytes with the latest settings change requested so far. After change 3 was requested
// the tag is 3, and the writer holds the chunk until line_applied_ reaches 3, so bytes go out
// under the settings they were sent for.
void PortBridge::sendToPort(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // Keeps a later settings change from merging into a request queued ahead of these bytes,
        // which would apply it too early.
        data_since_line_ = true;
        // The size must be read before the vector is moved into the chunk.
        to_port_bytes_ += bytes.size();
        to_port_.push_back(Chunk{std::move(bytes), line_requested_});
    }
    wakeInDevice(device_.kernel(), writer_wake_);
}

// Copies without removing. The host then reports through tookFromPort how much it could write, so
// a partial host write loses nothing.
std::vector<std::uint8_t> PortBridge::peekFromPort(std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(max, from_port_.size());
    return std::vector<std::uint8_t>(from_port_.begin(), from_port_.begin() + n);
}

void PortBridge::tookFromPort(std::size_t count) {
    bool wakeReader = false;
    {
        std::lock_guard lock(mutex_);
        // A purge may have shortened the queue since the peek, so the count is clamped to what is
        // there.
        count = std::min(count, from_port_.size());
        from_port_.erase(from_port_.begin(), from_port_.begin() + count);
        // The reader sets this flag under the same lock in which it finds the queue full, so the
        // wake cannot fall between its test and its wait.
        wakeReader = reader_waits_;
        reader_waits_ = false;
    }
    if (wakeReader) wakeInDevice(device_.kernel(), reader_wake_);
}

PortBridge::Ticket PortBridge::queueControl(Request request) {
    Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        request.tickets = {ticket};
        requests_.push_back(std::move(request));
    }
    wakeInDevice(device_.kernel(), control_wake_);
    return ticket;
}

PortBridge::Ticket PortBridge::queueLine(LinePatch patch) {
    Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        // A change joins the last request only while that one is still queued, is itself a
        // settings change and has no data behind it. Quick successive changes then cost one call
        // to the driver.
        bool merged = !requests_.empty() && requests_.back().control == Control::Line &&
                      !data_since_line_ && mergeLine(requests_.back(), patch);
        if (merged) {
            // Each caller still gets an outcome of its own, though the change is made once.
            requests_.back().tickets.push_back(ticket);
        } else {
            Request request;
            request.tickets = {ticket};
            request.patches.push_back(std::move(patch));
            // Only a new request raises the generation. A merged change keeps the pending one,
            // which later chunks then wait for.
            request.lineGeneration = ++line_requested_;
            requests_.push_back(std::move(request));
        }
        data_since_line_ = false;
        if (merged) return ticket;  // the control thread is already woken for it
    }
    wakeInDevice(device_.kernel(), control_wake_);
    return ticket;
}

// Under mutex_. The last change of each group wins; so the result is the one the whole run
// would have given, and a request never holds more patches than there are groups.
bool PortBridge::mergeLine(Request& pending, LinePatch& patch) {
    if (patch.group == LineGroup::Other) {
        // What such a patch touches is unknown, so nothing pending can be replaced by it; it gets
        // a request of its own.
        if (!patch.terminal) return false;
        // A terminal's change: from the first pending one's "before" to this one's "after".
        for (auto it = pending.patches.begin(); it != pending.patches.end(); ++it) {
            if (!it->terminal) continue;
            // Pending 9600 to 19200 and a new 19200 to 38400 become one change from 9600 to 38400.
            // The pair is copied before the erase, which invalidates the iterator and is why the
            // loop ends there.
            TerminalLine before = it->terminal->first;
            TerminalLine after = patch.terminal->second;
            pending.patches.erase(it);
            patch.terminal->first = before;
            patch.patch = [before, after](DCB& d) { return patchDcb(d, before, after); };
            break;
        }
    } else {
        std::erase_if(pending.patches, [&](const LinePatch& p) { return p.group == patch.group; });
    }
    pending.patches.push_back(std::move(patch));
    return true;
}

PortBridge::Ticket PortBridge::changeLine(std::function<bool(DCB&)> patch, LineGroup group) {
    LinePatch p;
    p.group = group;
    p.patch = std::move(patch);
    return queueLine(std::move(p));
}

PortBridge::Ticket PortBridge::changeLine(const TerminalLine& before, const TerminalLine& after) {
    LinePatch p;
    p.patch = [before, after](DCB& d) { return patchDcb(d, before, after); };
    // The pair is kept beside the function because mergeLine cannot look inside the function to
    // combine two changes.
    p.terminal = std::make_pair(before, after);
    return queueLine(std::move(p));
}

// Works in two steps: the bridge's own queue is emptied at once on the calling thread, then a
// request has the control thread purge the driver. The counters cover the time between, when bytes
// may be in the hands of the writer or reader.
PortBridge::Ticket PortBridge::purge(Control which, bool hostGone) {
    bool wakeReader = false;
    {
        std::lock_guard lock(mutex_);

        if (which == Control::PurgeTransmit) {
            for (const Chunk& c : to_port_) {
                to_port_bytes_ -= c.bytes.size();
                bytes_discarded_ += c.bytes.size();
            }
            to_port_.clear();
            // The writer compares this with the count it saw when taking its chunk, and drops the
            // rest when they differ.
            ++tx_purges_asked_;
        } else {
            // Bytes left by a departed program count as losses; bytes purged on request count only
            // as discarded.
            if (hostGone) {
                losses_.droppedWhileClosed += from_port_.size();
                dropped_since_open_ += from_port_.size();
            } else {
                bytes_discarded_ += from_port_.size();
            }
            from_port_.clear();
            // While this is ahead of rx_purges_done_, the reader throws away what it reads.
            ++rx_purges_asked_;
            wakeReader = reader_waits_;
            reader_waits_ = false;
        }
    }
    if (wakeReader) wakeInDevice(device_.kernel(), reader_wake_);
    wake_host_();
    Request request;
    request.control = which;
    // For a receive purge this flag tells perform() that the host has gone, so that it counts the
    // ring's content as lost.
    request.on = hostGone;
    return queueControl(std::move(request));
}

PortBridge::Ticket PortBridge::setSignal(Control which, bool on) {
    Request request;
    request.control = which;
    request.on = on;
    return queueControl(std::move(request));
}

std::vector<PortBridge::Outcome> PortBridge::takeOutcomes() {
    std::lock_guard lock(mutex_);
    std::vector<Outcome> out;
    out.swap(outcomes_);
    return out;
}

std::vector<PortBridge::LineEvent> PortBridge::takeLineEvents() {
    std::lock_guard lock(mutex_);
    std::vector<LineEvent> out;
    out.swap(line_events_);
    return out;
}

// --- Simulated threads ----------------------------------------------------------------------

// The one thread that writes to the port, so a transmit purge is served here, between writes:
// the purge count is looked at before each write, and a chunk taken before a purge is dropped
// with its rest. The purge's abort (on the control thread) ends a write in progress at once; a
// write that only starts after the abort, which no abort reaches, ends with its time slice.
// So nothing of a purged chunk goes out later than one slice after the purge.
void PortBridge::writerLoop() {
    sim::Kernel& kernel = device_.kernel();
    for (;;) {
        Chunk chunk;
        bool have = false;
        std::uint64_t takenUnder = 0;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            // A chunk sent after a settings change waits until the change is in.
            if (!to_port_.empty() && to_port_.front().lineGeneration <= line_applied_) {
                chunk = std::move(to_port_.front());
                to_port_.pop_front();
                have = true;
                // Read under the same lock as the pop. A purge therefore comes either before it,
                // when the chunk is no longer in the queue, or after it, when the count differs.
                takenUnder = tx_purges_asked_;
            }
        }
        if (!have) {
            // Also reached when the first chunk still waits for its settings; the control thread
            // sets this event after each request, so the chunk is looked at again.
            kernel.waitEvent(writer_wake_, kForever, "bridge writer idle");
            continue;
        }
        std::size_t done = 0;
        while (done < chunk.bytes.size()) {
            {
                std::lock_guard lock(mutex_);
                if (closing_) return;
                if (tx_purges_asked_ != takenUnder) break;  // purged: the rest goes too
            }
            sim::Nanos began = kernel.now();
            DWORD n = 0;
            // Called without the lock, because it can block for a whole slice and would hold up
            // the host side. A short count is normal, and the loop continues from there.
            BOOL written = WriteFile(port_, chunk.bytes.data() + done,
                                     static_cast<DWORD>(chunk.bytes.size() - done), &n, NULL);
            {
                std::lock_guard lock(mutex_);
                if (closing_) return;
                if (!written) return giveUp("write");
                done += n;
                bytes_to_port_ += n;
            }
            // Only an abort ends a write early with nothing taken; give the line a moment.
            if (n == 0 && kernel.now() - began < kWriteSliceMs * sim::kMillisecond) {
                Sleep(kWriteSliceMs);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // A fully written chunk adds zero here. Its size leaves to_port_bytes_ only now, so
            // roomToPort also counts the chunk in progress.
            bytes_discarded_ += chunk.bytes.size() - done;
            to_port_bytes_ -= chunk.bytes.size();
        }
        wake_host_();
    }
}

void PortBridge::readerLoop() {
    sim::Kernel& kernel = device_.kernel();
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        std::size_t room;
        std::uint64_t purgesBefore;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            room = kQueueLimit - std::min(from_port_.size(), kQueueLimit);
            // held_back_ remembers that the bridge itself stalled, so that noteErrors can name it
            // as the cause of a later overrun.
            if (room == 0) reader_waits_ = held_back_ = true;
            purgesBefore = rx_purges_done_;
        }
        if (room == 0) {
            // The host is behind: leave the bytes in the port, whose flow control holds the
            // peer back, until the host has taken some.
            kernel.waitEvent(reader_wake_, kForever, "bridge reader waits for the host");
            continue;
        }
        DWORD n = 0;
        // The read is limited to the free room, so from_port_ cannot grow beyond kQueueLimit.
        BOOL read = ReadFile(port_, buffer.data(),
                             static_cast<DWORD>(std::min(room, buffer.size())), &n, NULL);
        // Called after empty reads too, so drops that arrived just before the line fell silent are
        // still reported. It takes mutex_ itself and so comes before the lock.
        reportDropped();
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            if (!read) return giveUp("read");
            // Tested before the purge counts, so that bytes arriving with no program present are
            // booked as lost and not as purged.
            if (!host_present_ && !keep_while_closed_) {
                // Nobody has the port: lost, as a closed port loses what arrives.
                losses_.droppedWhileClosed += n;
                dropped_since_open_ += n;
                continue;
            }
            // The first test finds a purge still outstanding, the second one that was asked for
            // and finished during this read. With purgesBefore 4 and both counts now 5, only the
            // second catches it.
            if (rx_purges_asked_ != rx_purges_done_ || rx_purges_done_ != purgesBefore) {
                // Read before a receive purge the host asked for: discarded with the rest.
                bytes_discarded_ += n;
                continue;
            }
            from_port_.insert(from_port_.end(), buffer.begin(), buffer.begin() + n);
            bytes_to_host_ += n;
        }
        if (n > 0) wake_host_();
        if (n > 0 && n < kShortRead) Sleep(kGatherTimeMs);
    }
}

// Under mutex_, on the thread whose call failed: the port is bridged no longer.
void PortBridge::giveUp(const char* call) {
    // Built first, while the last error is still that of the failed call. Setting closing_ then
    // ends the other loops at their next check; the handle stays open until closePort.
    log_.add(name_ + " " + call + " failed with error " + std::to_string(GetLastError()) +
                 "; the port is no longer bridged",
             device_.kernel().now());
    closing_ = true;
}

// Said at the first byte dropped since the last program went, then at most once a second
// while the count grows: "COM3: dropped 100 bytes that arrived while no program had the port".
void PortBridge::reportDropped() {
    sim::Nanos now = device_.kernel().now();
    std::uint64_t count;
    {
        std::lock_guard lock(mutex_);
        count = dropped_since_open_;
        // A program is present again, so the count is complete: it is reported without regard to
        // the interval, and then reset.
        bool final = host_present_;
        if (final) dropped_since_open_ = 0;
        // Nothing was dropped since the last message. If 100 bytes were reported and the total is
        // now 300, the next message says 300, the running total, not 200.
        if (count == reported_dropped_) {
            if (final) reported_dropped_ = 0;
            return;
        }
        if (!final && reported_dropped_ > 0 && last_drop_report_ &&
            now - *last_drop_report_ < kWarningInterval) {
            return;
        }
        reported_dropped_ = final ? 0 : count;
        last_drop_report_ = now;
    }
    log_.add(name_ + " dropped " + std::to_string(count) + (count == 1 ? " byte" : " bytes") +
                 " that arrived while no program had the port",
             now);
}

void PortBridge::controlLoop() {
    sim::Kernel& kernel = device_.kernel();
    for (;;) {
        Request request;
        bool have = false;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            if (!requests_.empty()) {
                request = std::move(requests_.front());
                requests_.pop_front();
                have = true;
            }
        }
        if (!have) {
            kernel.waitEvent(control_wake_, kForever, "bridge control idle");
            continue;
        }
        // Performed without the lock, since the driver calls may block and some branches take
        // mutex_ themselves.
        Outcome outcome = perform(request);
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            // Each outcome carries the settings as they stand after the request, whether or not it
            // was accepted.
            outcome.dcb = dcb_;
            for (Ticket ticket : request.tickets) {
                outcome.ticket = ticket;
                outcomes_.push_back(outcome);
            }
            if (request.control == Control::Line) {
                // Raised for a refused change too; otherwise the bytes queued behind it would wait
                // without end.
                line_applied_ = std::max(line_applied_, request.lineGeneration);
            }
        }
        kernel.setEvent(writer_wake_, "bridge control done");
        wake_host_();
    }
}

PortBridge::Outcome PortBridge::perform(const Request& request) {
    Outcome outcome;
    outcome.control = request.control;
    switch (request.control) {
        case Control::Line:
            outcome.done = applyPatch([&request](DCB& d) {
                bool changed = false;
                // The call stands to the left of the ||, so each patch runs even after an earlier
                // one has reported a change.
                for (const LinePatch& p : request.patches) changed = p.patch(d) || changed;
                return changed;
            });
            break;
        case Control::PurgeTransmit:
            // Ends the write in progress; the writer drops the rest of its chunk before its
            // next write (see writerLoop).
            outcome.done = PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
            break;
        case Control::PurgeReceive: {
            if (request.on) {
                // The host went: what the ring holds is lost with the rest.
                COMSTAT stat{};
                // The number of waiting bytes must be read before the purge below, which empties
                // the ring.
                if (ClearCommError(port_, NULL, &stat)) {
                    std::lock_guard lock(mutex_);
                    losses_.droppedWhileClosed += stat.cbInQue;
                    dropped_since_open_ += stat.cbInQue;
                }
            }
            outcome.done = PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
            std::lock_guard lock(mutex_);
            // Counted only after the driver's purge, and also when it failed, so that the reader
            // stops discarding in either case.
            ++rx_purges_done_;
            break;
        }
        case Control::Dtr:
            outcome.done = EscapeCommFunction(port_, request.on ? SETDTR : CLRDTR);
            break;
        case Control::Rts:
            outcome.done = EscapeCommFunction(port_, request.on ? SETRTS : CLRRTS);
            break;
        case Control::Break:
            outcome.done = request.on ? SetCommBreak(port_) : ClearCommBreak(port_);
            break;
    }
    return outcome;
}

bool PortBridge::applyPatch(const std::function<bool(DCB&)>& patch) {
    sim::Kernel& kernel = device_.kernel();
    DCB current = dcb();
    // Starts from what the port has now; if it cannot be read, the remembered settings stand in.
    GetCommState(port_, &current);
    DCB wanted = current;
    // A patch with nothing to change counts as success and neither calls the driver nor logs.
    if (!patch(wanted)) return true;
    bool taken = SetCommState(port_, &wanted);
    // Saved at once because reading the settings back may replace it. It is restored on a refusal,
    // since setLine reads it after this returns.
    DWORD error = GetLastError();
    DCB now = current;
    // Read back so that the log and dcb_ show what the driver really holds, also after a refusal.
    GetCommState(port_, &now);
    {
        std::lock_guard lock(mutex_);
        dcb_ = now;
    }
    if (taken) {
        log_.add(name_ + " line settings " + describe(now), kernel.now());
    } else {
        log_.add(name_ + " line settings " + describe(wanted) + " refused with error " +
                     std::to_string(error) + "; keeping " + describe(now),
                 kernel.now());
        SetLastError(error);
    }
    return taken;
}

void PortBridge::watchLoop() {
    SetCommMask(port_, kWatchedEvents);
    std::uint32_t in_queue = 0;
    auto readStatus = [&](LineEvent& e) {
        DWORD status = 0;
        GetCommModemStatus(port_, &status);
        e.modemStatus = status;
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(port_, &errors, &stat);
        e.errors = errors;
        in_queue = stat.cbInQue;
        modem_status_ = e.modemStatus;
    };
    LineEvent first;
    // Gives modem_status_ a value before the first event comes.
    readStatus(first);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
        }
        LineEvent e;
        DWORD events = 0;
        bool ok = WaitCommEvent(port_, &events, NULL);
        e.events = events;
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
        }
        if (!ok) {
            // A wait that fails at once would otherwise make this loop spin without letting time
            // pass.
            Sleep(10);
            continue;
        }
        readStatus(e);
        noteErrors(e.errors, in_queue);
        {
            std::lock_guard lock(mutex_);
            line_events_.push_back(e);
            // If the host does not collect them, the oldest event goes and the newest 1024 stay.
            if (line_events_.size() > 1024) line_events_.erase(line_events_.begin());
        }
        wake_host_();
    }
}

void PortBridge::noteErrors(std::uint32_t errors, std::uint32_t inQueue) {
    // Other bits, such as a break, cause no warning.
    errors &= CE_OVERRUN | CE_RXPARITY | CE_FRAME;
    if (!errors) return;
    std::string what = errorsText(errors) + " on receive";
    if (errors & CE_OVERRUN) {
        std::uint64_t lost = 0;
        if (uart_overruns_) {
            std::uint64_t count = uart_overruns_();
            // The UART's count is a running total, so the loss is the difference: 5 seen before
            // and 8 now make 3.
            lost = count - overruns_seen_;
            overruns_seen_ = count;
        }
        std::lock_guard lock(mutex_);
        losses_.charactersOverrun += lost;
        // Where the bytes were held back: in the bridge (the host was behind), in the ring
        // (the bridge's read was behind), or nowhere (the FIFO was not emptied in time).
        if (held_back_) {
            ++losses_.bridgeFull;
            what += " (the bridge's buffer was full: the host program is behind)";
        } else if (ring_size_ > 0 && inQueue + 16 >= ring_size_) {
            // With a ring of 4096 bytes this case begins at 4080 bytes queued.
            ++losses_.ringFull;
            what += " (the driver's receive ring was full)";
        } else {
            ++losses_.uartOverruns;
            what += " (the UART's FIFO)";
        }
        // Stays set while the reader still waits for the host. Otherwise it is cleared, so one
        // past stall is not blamed for later overruns as well.
        held_back_ = reader_waits_;
        if (lost > 0) what += ", " + std::to_string(lost) + " characters lost";
    }
    warn(what);
}

// At most one warning a second; the next counts those held back meanwhile.
void PortBridge::warn(const std::string& what) {
    sim::Nanos now = device_.kernel().now();
    // With three errors inside a second the first is logged and two are counted; the next warning
    // after the interval then ends with "(and 2 more since the last warning)".
    if (last_warning_ && now - *last_warning_ < kWarningInterval) {
        ++unreported_errors_;
        return;
    }
    std::string line = name_ + " warning: " + what;
    if (unreported_errors_ > 0) {
        line += " (and " + std::to_string(unreported_errors_) + " more since the last warning)";
    }
    log_.add(line, now);
    last_warning_ = now;
    unreported_errors_ = 0;
}

void PortBridge::closePort() {
    {
        std::lock_guard lock(mutex_);
        // Set before the handle is closed. Reads and writes that fail because of the close then
        // find the flag and return quietly, instead of reporting an error through giveUp.
        closing_ = true;
    }
    sim::Kernel& kernel = device_.kernel();
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
    // Idle loops wait without a time limit, so each needs a wake to see closing_. The events are
    // null if start was not called.
    for (void* wake : {reader_wake_, writer_wake_, control_wake_}) {
        if (wake) kernel.setEvent(wake, "bridge closing");
    }
}

std::string PortBridge::summary() const {
    std::string text = name_ + " " + std::to_string(bytes_to_port_.load()) +
                       " bytes from the host to the port, " +
                       std::to_string(bytes_to_host_.load()) + " bytes from the port to the host";
    if (bytes_discarded_ > 0) {
        text += ", " + std::to_string(bytes_discarded_.load()) + " discarded by purges";
    }
    Losses l = losses();
    // charactersOverrun is left out of the sum because it only measures overruns that the first
    // three counts already contain.
    if (l.uartOverruns + l.ringFull + l.bridgeFull + l.hostRefused + l.droppedWhileClosed == 0) {
        return text + "; nothing lost";
    }
    text += "; lost:";
    std::string sep = " ";
    // Skips zero counts and changes the separator after the first entry, so the list reads
    // correctly whichever entries appear.
    auto add = [&](std::uint64_t count, const char* what) {
        if (count == 0) return;
        text += sep + std::to_string(count) + " " + what;
        sep = ", ";
    };
    add(l.uartOverruns, "UART overruns");
    add(l.ringFull, "overruns with the receive ring full");
    add(l.bridgeFull, "overruns with the bridge's buffer full");
    if (l.charactersOverrun > 0)
        text += " (" + std::to_string(l.charactersOverrun) + " characters)";
    add(l.hostRefused, "bytes the host side refused");
    add(l.droppedWhileClosed, "bytes dropped while no program had the port");
    return text;
}

}  // namespace zan::tools
