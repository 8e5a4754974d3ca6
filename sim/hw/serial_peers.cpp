/*
 * Joins a simulated UART to what sits at the far end of its serial line. The plug and the cable
 * connect TX wires to RX pins directly and copy modem outputs to inputs from a pin watcher. The
 * scripted and terminal peers own a wire that feeds RX and a receiver that decodes TX; their
 * pump() puts one frame at a time on the wire and books itself as an event for the next.
 * Destructors drop watchers and events that hold `this`.
 */
#include "sim/hw/serial_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sim/kernel.h"

namespace zan::sim {

namespace {
// What a peer uses when it has no format of its own and the UART's line is stopped.
LineFormat fallbackFormat() {
    return LineFormat::of(9600);
}

// With divisor 0 the UART's line has no bit time, and a peer needs one to place the end of a
// frame.
LineFormat formatOf(const Uart16550& uart) {
    LineFormat f = uart.lineFormat();
    return f.running() ? f : fallbackFormat();
}
}  // namespace

// --- Loopback plug --------------------------------------------------------------------------

LoopbackPlug::LoopbackPlug(Uart16550& uart) : uart_(uart) {
    uart_.connectRx(&uart_.txWire());
    watch_ = uart_.watchPins([this] { follow(); });
    follow();
}

LoopbackPlug::~LoopbackPlug() {
    uart_.unwatchPins(watch_);
    uart_.connectRx(nullptr);
}

// Starts from the present input levels, so RI keeps its value. setModemInputs() notifies the pin
// watchers, which runs this again; the nested call passes equal levels, and that ends the
// recursion.
void LoopbackPlug::follow() {
    ModemOutputs out = uart_.modemOutputs();
    ModemInputs in = uart_.modemInputPins();
    in.cts = out.rts;
    in.dsr = out.dtr;
    in.dcd = out.dtr;
    uart_.setModemInputs(in);
}

// --- Null-modem cable -----------------------------------------------------------------------

NullModemCable::NullModemCable(Uart16550& a, Uart16550& b) : a_(a), b_(b) {
    a_.connectRx(&b_.txWire());
    b_.connectRx(&a_.txWire());
    watch_a_ = a_.watchPins([this] { follow(); });
    watch_b_ = b_.watchPins([this] { follow(); });
    follow();
}

NullModemCable::~NullModemCable() {
    a_.unwatchPins(watch_a_);
    b_.unwatchPins(watch_b_);
    a_.connectRx(nullptr);
    b_.connectRx(nullptr);
}

// Copies both directions whichever end changed. Outputs do not depend on inputs, so the nested
// calls set off by setModemInputs() soon find equal levels and stop.
void NullModemCable::follow() {
    auto cross = [](Uart16550& from, Uart16550& to) {
        ModemOutputs out = from.modemOutputs();
        ModemInputs in = to.modemInputPins();
        in.cts = out.rts;
        in.dsr = out.dtr;
        in.dcd = out.dtr;
        to.setModemInputs(in);
    };
    cross(a_, b_);
    cross(b_, a_);
}

// --- Scripted peer --------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(EventQueue& events, Uart16550& uart)
    : events_(events),
      uart_(uart),
      wire_(events, uart.name() + ".peer"),
      receiver_(
          events, [this] { return format(); },
          [this](const ReceivedChar& c) {
              received_.push_back({c.at, c.data, c.parityError, c.framingError, c.breakSeen});
          }) {
    uart_.connectRx(&wire_);
    ModemInputs ready;
    ready.cts = ready.dsr = ready.dcd = true;
    uart_.setModemInputs(ready);
    receiver_.attach(&uart_.txWire());
    // Recorded before the watcher exists, so back() there has an entry to compare with. The
    // watcher also runs when inputs change, and the comparison keeps those calls out of the log.
    output_changes_.push_back({events_.now(), uart_.modemOutputs()});
    watch_ = uart_.watchPins([this] {
        ModemOutputs now = uart_.modemOutputs();
        if (!(now == output_changes_.back().lines)) {
            output_changes_.push_back({events_.now(), now});
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    uart_.unwatchPins(watch_);
    for (EventQueue::Id id : timed_) events_.cancel(id);
    if (pump_event_) events_.cancel(pump_event_);
    receiver_.attach(nullptr);
    uart_.connectRx(nullptr);
}

void ScriptedPeer::setFormat(std::optional<LineFormat> format) {
    format_ = format;
    receiver_.formatChanged();
}

LineFormat ScriptedPeer::format() const {
    return format_ ? *format_ : formatOf(uart_);
}

// Books one event per byte, all due at `at`; their order on the line rests on the event queue
// running events of equal time in booking order.
void ScriptedPeer::send(std::vector<std::uint8_t> bytes, Nanos at) {
    for (std::uint8_t b : bytes) enqueue({Item::Byte, b}, at);
}

void ScriptedPeer::sendText(std::string_view text, Nanos at) {
    send(std::vector<std::uint8_t>(text.begin(), text.end()), at);
}

void ScriptedPeer::sendWithParityError(std::uint8_t byte, Nanos at) {
    Item item{Item::Byte, byte};
    item.badParity = true;
    enqueue(item, at);
}

void ScriptedPeer::sendWithFramingError(std::uint8_t byte, Nanos at) {
    Item item{Item::Byte, byte};
    item.badStop = true;
    enqueue(item, at);
}

void ScriptedPeer::sendBreak(Nanos duration, Nanos at) {
    Item item{Item::Break};
    item.duration = duration;
    enqueue(item, at);
}

void ScriptedPeer::setLine(ModemLine line, bool on, Nanos at) {
    EventQueue::Id id = events_.at(at, [this, line, on] {
        // The pins are read when the event runs, not when setLine() is called, so changes made to
        // other lines in the meantime are kept.
        ModemInputs in = uart_.modemInputPins();
        switch (line) {
            case ModemLine::Cts:
                in.cts = on;
                break;
            case ModemLine::Dsr:
                in.dsr = on;
                break;
            case ModemLine::Dcd:
                in.dcd = on;
                break;
            case ModemLine::Ri:
                in.ri = on;
                break;
        }
        uart_.setModemInputs(in);
    });
    timed_.push_back(id);
}

void ScriptedPeer::enqueue(Item item, Nanos at) {
    // Items join the queue at their time, so one given later but due earlier waits its turn.
    EventQueue::Id id = events_.at(at, [this, item] {
        queue_.push_back(item);
        // A pump event already booked will take the item in its turn. Pumping now would replace
        // its id and, during a break, put a frame on the line.
        if (!pump_event_) pump();
    });
    timed_.push_back(id);
}

void ScriptedPeer::schedulePump(Nanos at) {
    pump_event_ = events_.at(at, [this] {
        // Cleared before pump(), which may store the id of the next event here; clearing
        // afterwards would lose it.
        pump_event_ = 0;
        pump();
    });
}

// Takes the next item once the line is free. pump_event_ spans a frame or break and the gap after
// it, so one item is out at a time. The last event finds the queue empty and leaves pump_event_ at
// 0, which lets the next item start it again.
void ScriptedPeer::pump() {
    Nanos now = events_.now();
    if (now < idle_from_) {
        schedulePump(idle_from_);
        return;
    }
    if (queue_.empty()) return;
    Item item = queue_.front();
    queue_.pop_front();
    LineFormat f = format();
    if (item.kind == Item::Break) {
        wire_.setBreak(true);
        pump_event_ = events_.at(now + item.duration, [this, f] {
            pump_event_ = 0;
            wire_.setBreak(false);
            // A mark of one bit before the next start bit, so the receiver sees it begin.
            idle_from_ = events_.now() + f.offset(2);
            pump();
        });
        return;
    }
    Frame frame;
    frame.data = item.byte;
    frame.format = f;
    frame.start = now;
    frame.badParity = item.badParity;
    frame.badStop = item.badStop;
    wire_.send(frame);
    // After a stop bit at space the line returns to mark for a bit before the next start bit.
    idle_from_ = frame.end() + (item.badStop ? f.offset(2) : 0);
    // At 9600 baud with 8 data bits, no parity and one stop bit, a frame lasts 10 bits, about 1.04
    // ms; after a bad stop bit the next start comes at 11 bits, about 1.15 ms.
    schedulePump(idle_from_);
}

// Items whose time has not come are held by events, not by queue_, and do not count: before the
// first `at` this is false.
bool ScriptedPeer::sending() const {
    return !queue_.empty() || pump_event_ != 0 || wire_.breakOn() ||
           events_.now() < wire_.busyUntil();
}

std::string ScriptedPeer::receivedText() const {
    std::string text;
    for (const Received& r : received_) text += static_cast<char>(r.byte);
    return text;
}

// --- Host pseudo-terminal -------------------------------------------------------------------

PtyPeer::PtyPeer(Kernel& kernel, Uart16550& uart)
    : kernel_(kernel),
      uart_(uart),
      wire_(kernel.events(), uart.name() + ".pty"),
      receiver_(
          kernel.events(), [this] { return formatOf(uart_); },
          [this](const ReceivedChar& c) {
              if (c.breakSeen || master_ < 0) return;
              std::uint8_t b = c.data;
              // Never block the device on a terminal nobody reads: drop what does not fit.
              if (::write(master_, &b, 1) == 1) ++to_host_;
          }),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    uart_.connectRx(&wire_);
    ModemInputs ready;
    ready.cts = ready.dsr = ready.dcd = true;
    uart_.setModemInputs(ready);
    receiver_.attach(&uart_.txWire());

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // On failure the peer stays plugged in with path_ empty and no reader thread; what the UART
    // sends is then dropped.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::pipe(wake_pipe_) != 0) {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return;
    }
    path_ = ::ptsname(master_);
    // Raw bytes both ways: no echo, no line editing, no character translation.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { readLoop(); });
}

PtyPeer::~PtyPeer() {
    // Order matters: clear the flag, wake the thread out of poll(), join it, then close the
    // descriptors it was using. Input already posted may run after the peer is gone, so it holds
    // its own reference to the flag and checks it before touching `this`.
    alive_->store(false);
    if (wake_pipe_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_pipe_[1], &c, 1);
    }
    if (reader_.joinable()) reader_.join();
    if (pump_event_) kernel_.events().cancel(pump_event_);
    receiver_.attach(nullptr);
    uart_.connectRx(nullptr);
    for (int fd : {master_, wake_pipe_[0], wake_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// Runs on the reader thread and leaves the wire and pending_ alone: bytes reach them through the
// function posted to the kernel.
void PtyPeer::readLoop() {
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    while (alive->load()) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[256];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                std::vector<std::uint8_t> bytes(buffer, buffer + n);
                kernel_.post([this, alive, bytes = std::move(bytes)] {
                    if (alive->load()) input(bytes);
                });
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No terminal side open: wait a little instead of spinning on the hang-up.
            pollfd wake{wake_pipe_[0], POLLIN, 0};
            // Polls the wake pipe alone, because the terminal's hang-up would end the wait at
            // once; the destructor's byte still cuts it short.
            if (::poll(&wake, 1, 50) > 0) return;
        }
    }
}

void PtyPeer::input(std::vector<std::uint8_t> bytes) {
    from_host_ += bytes.size();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (!pump_event_) pump();
}

// Takes the UART's format at each start bit, so a rate change applies from the next byte, and a
// burst from the host arrives at line speed.
void PtyPeer::pump() {
    EventQueue& events = kernel_.events();
    if (pending_.empty()) return;
    Nanos now = events.now();
    if (now < wire_.busyUntil()) {
        pump_event_ = events.at(wire_.busyUntil(), [this] {
            pump_event_ = 0;
            pump();
        });
        return;
    }
    Frame frame;
    frame.data = pending_.front();
    pending_.pop_front();
    frame.format = formatOf(uart_);
    frame.start = now;
    wire_.send(frame);
    pump_event_ = events.at(frame.end(), [this] {
        pump_event_ = 0;
        pump();
    });
}

}  // namespace zan::sim
