/*
 * Records the levels of one UART's TX, RX and modem lines and turns the record into VCD text and a
 * GTKWave save file. Wire listeners feed follow() and a pin watch feeds samplePins(); both edit
 * per-signal lists whose first entry is the level at the start, while two frame receivers fill the
 * character lists. text() merges all of these into one time-ordered stream. The callbacks capture
 * `this` and the destructor withdraws them, so the UART and its wires must outlive the trace.
 */
#include "sim/hw/vcd.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/hw/gtkwave_save.h"

namespace zan::sim {

namespace {
// These values index signals_, so they must keep the order of the constructor's name list;
// samplePins() also counts on kRts to kRi being consecutive.
enum { kTx, kRx, kRts, kCts, kDtr, kDsr, kDcd, kRi };
// Identifiers of the string tracks: no letter, so that sigrok, which skips what it does not
// know, never takes one for a value.
const char kByteTrackIds[2] = {'%', '&'};
const char* const kByteTrackNames[2] = {"TX_bytes", "RX_bytes"};

// A break returns at once, without its data or error flags. The character itself is added for 0x21
// to 0x7E: 0x41 gives "0x41=A", but 0x20 stays "0x20", because white space would end a VCD string
// value early.
std::string labelOf(const ReceivedChar& c) {
    if (c.breakSeen) return "BREAK";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", c.data);
    std::string label = text;
    if (c.data > 0x20 && c.data < 0x7F) label += std::string("=") + char(c.data);
    if (c.parityError) label += "!parity";
    if (c.framingError) label += "!framing";
    return label;
}
}  // namespace

SerialVcdTrace::SerialVcdTrace(EventQueue& events, Uart16550& uart)
    : events_(events), uart_(uart), tx_(&uart.txWire()), rx_(uart.rxWire()) {
    const char* names[] = {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI"};
    for (int i = 0; i < 8; ++i) signals_.push_back({names[i], char('a' + i), {}});
    Nanos now = events_.now();
    signals_[kTx].changes.push_back({now, tx_->levelAt(now)});
    // Without a wire on the RX pin the track stays at mark, the idle level.
    signals_[kRx].changes.push_back({now, rx_ ? rx_->levelAt(now) : true});
    follow(signals_[kTx], tx_, now);
    tx_listener_ = tx_->listen([this](Nanos from) { follow(signals_[kTx], tx_, from); });
    if (rx_) {
        follow(signals_[kRx], rx_, now);
        rx_listener_ = rx_->listen([this](Nanos from) { follow(signals_[kRx], rx_, from); });
    }
    // samplePins() reads the last entry of each list, so each needs one first. Being stamped
    // `now`, this false is overwritten with the real level rather than counted as a change.
    for (int i = kRts; i <= kRi; ++i) signals_[i].changes.push_back({now, false});
    samplePins();
    pin_watch_ = uart_.watchPins([this] { samplePins(); });
    start_ = now;

    // Each direction decoded at the format the UART has when each character starts.
    auto format = [this] {
        LineFormat f = uart_.lineFormat();
        return f.running() ? f : LineFormat::of(9600);
    };
    for (int d = 0; d < 2; ++d) {
        decoders_[d] = std::make_unique<FrameReceiver>(
            events_, format, [this, d, format](const ReceivedChar& c) {
                LineFormat f = format();
                // Works back from the time the receiver reports to the start bit's edge; the end
                // is one frame time after that.
                Nanos start = c.at - f.offset(2 * f.stopBitIndex() + 1);
                decoded_[d].push_back({start, start + f.frameTime(), labelOf(c)});
            });
        decoders_[d]->attach(d == 0 ? tx_ : rx_);
    }
}

SerialVcdTrace::~SerialVcdTrace() {
    // The decoders go first, while the wires they are attached to and the lists they write still
    // exist.
    for (auto& d : decoders_) d.reset();
    tx_->unlisten(tx_listener_);
    if (rx_) rx_->unlisten(rx_listener_);
    uart_.unwatchPins(pin_watch_);
}

// Replaces what is known from `from` on with what the wire now says.
void SerialVcdTrace::follow(Signal& s, SerialWire* wire, Nanos from) {
    // A wire may revise transitions it already announced, so entries from `from` on are dropped
    // and read again. The first entry stays whatever its time, as the start level that back() and
    // text() rely on.
    auto& c = s.changes;
    while (c.size() > 1 && c.back().at >= from) c.pop_back();
    bool level = c.back().level;
    for (const Transition& t : wire->transitionsFrom(from)) {
        if (t.at < c.front().at || t.level == level) continue;
        c.push_back(t);
        level = t.level;
    }
}

void SerialVcdTrace::samplePins() {
    Nanos now = events_.now();
    ModemOutputs out = uart_.modemOutputs();
    ModemInputs in = uart_.modemInputPins();
    const bool levels[] = {out.rts, in.cts, out.dtr, in.dsr, in.dcd, in.ri};
    for (int i = 0; i < 6; ++i) {
        auto& c = signals_[kRts + i].changes;
        if (c.size() == 1 && c[0].at == now) {
            c[0].level = levels[i];
        } else if (c.back().level != levels[i]) {
            c.push_back({now, levels[i]});
        }
    }
}

std::string SerialVcdTrace::text() const {
    return text(events_.now());
}

std::string SerialVcdTrace::text(Nanos until) const {
    std::ostringstream out;
    out << "$comment virtual time at the start of the trace: " << start_ << " ns $end\n";
    out << "$timescale 1ns $end\n$scope module " << uart_.name() << " $end\n";
    for (const Signal& s : signals_) out << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
    for (int d = 0; d < 2; ++d) {
        out << "$var string 1 " << kByteTrackIds[d] << ' ' << kByteTrackNames[d] << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    out << "#0\n$dumpvars\n";
    for (const Signal& s : signals_) out << (s.changes.front().level ? '1' : '0') << s.id << '\n';
    for (char id : kByteTrackIds) out << "s- " << id << '\n';
    out << "$end\n";
    struct Change {
        Nanos at;
        std::string line;
    };
    std::vector<Change> all;
    for (const Signal& s : signals_) {
        const auto& c = s.changes;
        for (std::size_t k = 1; k < c.size(); ++k) {
            // follow() also records transitions the wire holds for the future, hence the limit.
            if (c[k].at <= until)
                all.push_back({c[k].at, (c[k].level ? "1" : "0") + std::string(1, s.id)});
        }
    }
    for (int d = 0; d < 2; ++d) {
        for (const Character& c : decoded_[d]) {
            // Relies on the characters being in time order. One still running at `until` gets its
            // label but no closing "-".
            if (c.start > until) break;
            all.push_back({std::max(c.start, start_), "s" + c.label + " " + kByteTrackIds[d]});
            if (c.end <= until) all.push_back({c.end, std::string("s- ") + kByteTrackIds[d]});
        }
    }
    // Stability matters for back-to-back characters: if one ends at 1000 and the next starts at
    // 1000, the "-" was added first and must stay first, or it would wipe out the new label.
    std::stable_sort(all.begin(), all.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    // Changes at the start itself go under `#0` without a stamp of their own. With start_ at 5000,
    // a change at 5250 is stamped `#250`.
    Nanos last = start_;
    for (const Change& c : all) {
        if (c.at != last) out << '#' << c.at - start_ << '\n';
        last = c.at;
        out << c.line << '\n';
    }
    // A closing time stamp, so viewers show the last levels up to `until`.
    if (until > last) out << '#' << until - start_ << '\n';
    return out.str();
}

bool SerialVcdTrace::writeSaveFile(const std::string& path, const std::string& vcdPath) const {
    // The view opens on the first character; only a trace without one opens on its first
    // modem-line change.
    auto firstChange = [&](bool dataLines) {
        // `now` doubles as the answer for no change found, which the two fallbacks below test for.
        Nanos first = events_.now();
        for (const Signal& s : signals_) {
            bool data = s.name == "TX" || s.name == "RX";
            if (data == dataLines && s.changes.size() > 1) first = std::min(first, s.changes[1].at);
        }
        return first;
    };
    Nanos first = firstChange(true);
    if (first == events_.now()) first = firstChange(false);
    if (first == events_.now()) first = start_;
    // The frame time sets both position and width of the view: first activity at 3,000,000 ns with
    // frames of 1,000,000 ns opens it at 2,000,000, and activity within the first frame time opens
    // it at 0.
    LineFormat f = uart_.lineFormat();
    if (!f.running()) f = LineFormat::of(9600);
    // About twenty characters from just before the first activity.
    Nanos from = first - start_ > f.frameTime() ? first - start_ - f.frameTime() : 0;
    std::vector<SavedSignal> shown;
    std::string scope = uart_.name();
    for (const Signal& s : signals_) {
        shown.push_back({scope + "." + s.name});
        if (s.name == "TX") shown.push_back({scope + "." + kByteTrackNames[0]});
        if (s.name == "RX") shown.push_back({scope + "." + kByteTrackNames[1]});
    }
    return writeTextFile(path, gtkwaveSaveFile(vcdPath, scope, shown, from, 20 * f.frameTime()));
}

bool SerialVcdTrace::write(const std::string& path) const {
    return write(path, events_.now());
}

bool SerialVcdTrace::write(const std::string& path, Nanos until) const {
    std::ofstream file(path);
    if (!file) return false;
    file << text(until);
    return bool(file);
}

// The entry for the start level is not a change, so it is subtracted; an unknown name also gives
// 0.
std::size_t SerialVcdTrace::changes(const std::string& line) const {
    for (const Signal& s : signals_) {
        if (s.name == line) return s.changes.size() - 1;
    }
    return 0;
}

}  // namespace zan::sim
