#include "sim/hw/vcd.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zan::sim {

namespace {
enum { kTx, kRx, kRts, kCts, kDtr, kDsr, kDcd, kRi };
}

SerialVcdTrace::SerialVcdTrace(EventQueue& events, Uart16550& uart)
    : events_(events), uart_(uart), tx_(&uart.txWire()), rx_(uart.rxWire()) {
    const char* names[] = {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI"};
    for (int i = 0; i < 8; ++i) signals_.push_back({names[i], char('a' + i), {}});
    Nanos now = events_.now();
    signals_[kTx].changes.push_back({now, tx_->levelAt(now)});
    signals_[kRx].changes.push_back({now, rx_ ? rx_->levelAt(now) : true});
    follow(signals_[kTx], tx_, now);
    tx_listener_ = tx_->listen([this](Nanos from) { follow(signals_[kTx], tx_, from); });
    if (rx_) {
        follow(signals_[kRx], rx_, now);
        rx_listener_ = rx_->listen([this](Nanos from) { follow(signals_[kRx], rx_, from); });
    }
    for (int i = kRts; i <= kRi; ++i) signals_[i].changes.push_back({now, false});
    samplePins();
    pin_watch_ = uart_.watchPins([this] { samplePins(); });
}

SerialVcdTrace::~SerialVcdTrace() {
    tx_->unlisten(tx_listener_);
    if (rx_) rx_->unlisten(rx_listener_);
    uart_.unwatchPins(pin_watch_);
}

// Replaces what is known from `from` on with what the wire now says.
void SerialVcdTrace::follow(Signal& s, SerialWire* wire, Nanos from) {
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
    out << "$timescale 1ns $end\n$scope module " << uart_.name() << " $end\n";
    for (const Signal& s : signals_) out << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";
    Nanos start = signals_[0].changes.front().at;
    out << '#' << start << "\n$dumpvars\n";
    for (const Signal& s : signals_) out << (s.changes.front().level ? '1' : '0') << s.id << '\n';
    out << "$end\n";
    struct Change {
        Nanos at;
        int signal;
        bool level;
    };
    std::vector<Change> all;
    for (int i = 0; i < int(signals_.size()); ++i) {
        const auto& c = signals_[i].changes;
        for (std::size_t k = 1; k < c.size(); ++k) {
            if (c[k].at <= until) all.push_back({c[k].at, i, c[k].level});
        }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    Nanos last = start;
    for (const Change& c : all) {
        if (c.at != last) out << '#' << c.at << '\n';
        last = c.at;
        out << (c.level ? '1' : '0') << signals_[c.signal].id << '\n';
    }
    // A closing time stamp, so viewers show the last levels up to `until`.
    if (until > last) out << '#' << until << '\n';
    return out.str();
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

std::size_t SerialVcdTrace::changes(const std::string& line) const {
    for (const Signal& s : signals_) {
        if (s.name == line) return s.changes.size() - 1;
    }
    return 0;
}

}  // namespace zan::sim
