#include "sim/hw/serial_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zan::sim {

namespace {
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();
// From a nanosecond per half bit up, each bit's middle lies strictly inside the bit.
constexpr std::uint64_t kWholeFrameMinBitPs = 2000;

std::uint8_t dataMask(int dataBits) {
    return static_cast<std::uint8_t>((1u << dataBits) - 1);
}

// Bit k of the result is frame.bitLevel(k), for the start bit to the one after the first stop bit.
std::uint32_t bitLevels(const Frame& frame) {
    const LineFormat& f = frame.format;
    std::uint32_t levels = std::uint32_t(frame.data & dataMask(f.dataBits)) << 1;
    if (f.parity != Parity::None &&
        parityBit(frame.data, f.dataBits, f.parity) != frame.badParity) {
        levels |= 1u << (f.dataBits + 1);
    }
    int stop = f.stopBitIndex();
    if (!frame.badStop) levels |= 1u << stop;
    return levels | 1u << (stop + 1);
}
}  // namespace

const char* toString(Parity parity) {
    switch (parity) {
        case Parity::None:
            return "none";
        case Parity::Odd:
            return "odd";
        case Parity::Even:
            return "even";
        case Parity::Mark:
            return "mark";
        case Parity::Space:
            return "space";
    }
    return "?";
}

LineFormat LineFormat::of(std::uint32_t baud, int dataBits, Parity parity, int stopBits) {
    if (dataBits < 5 || dataBits > 8) throw std::invalid_argument("data bits must be 5 to 8");
    if (stopBits != 1 && stopBits != 2) throw std::invalid_argument("stop bits must be 1 or 2");
    LineFormat f;
    f.dataBits = dataBits;
    f.parity = parity;
    f.stopHalfBits = stopBits * 2;
    f.bitPs = bitPicosForBaud(baud);
    return f;
}

std::string LineFormat::describe() const {
    static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    std::string rate = bitPs == 0 ? std::string("stopped")
                                  : std::to_string(static_cast<std::uint64_t>(
                                        std::llround(double(kPicosPerSecond) / double(bitPs))));
    std::string stop = stopHalfBits == 3 ? "1.5" : std::to_string(stopHalfBits / 2);
    return rate + " " + std::to_string(dataBits) + letters[static_cast<int>(parity)] + stop;
}

bool parityBit(std::uint8_t data, int dataBits, Parity parity) {
    int ones = __builtin_popcount(data & dataMask(dataBits));
    switch (parity) {
        case Parity::Odd:
            return (ones & 1) == 0;
        case Parity::Even:
            return (ones & 1) == 1;
        case Parity::Mark:
            return true;
        case Parity::Space:
            return false;
        case Parity::None:
            return true;
    }
    return true;
}

bool Frame::bitLevel(int k) const {
    if (k == 0) return false;
    if (k <= format.dataBits) return ((data >> (k - 1)) & 1) != 0;
    if (format.parity != Parity::None && k == format.dataBits + 1) {
        return parityBit(data, format.dataBits, format.parity) != badParity;
    }
    return !(badStop && k == format.stopBitIndex());
}

bool Frame::levelAt(Nanos t) const {
    if (t < start || t >= end()) return true;
    Nanos into = t - start;
    // Bit k occupies [offset(2k), offset(2k + 2)).
    int bit = 0;
    while (bit < format.stopBitIndex() && into >= format.offset(2 * (bit + 1))) ++bit;
    if (bit == 0) return false;  // start bit
    if (bit <= format.dataBits) return ((data >> (bit - 1)) & 1) != 0;
    if (format.parity != Parity::None && bit == format.dataBits + 1) {
        return parityBit(data, format.dataBits, format.parity) != badParity;
    }
    // Stop bits: the first may be sent at space on purpose; the rest are mark.
    if (badStop && into < format.offset(2 * (format.stopBitIndex() + 1))) return false;
    return true;
}

void BitOffsets::fill(std::uint64_t bitPs) {
    bit_ps_ = bitPs;
    for (int k = 0; k <= kHalfBits; ++k) table_[k] = halfBitOffset(bitPs, k);
}

// --- SerialWire ---------------------------------------------------------------------------

SerialWire::SerialWire(EventQueue& events, std::string name)
    : events_(events), name_(std::move(name)) {}

void SerialWire::send(const Frame& frame) {
    SentFrame sent{frame, 0};
    Frame& f = sent.frame;
    f.start = std::max({f.start, events_.now(), busy_until_});
    int halfBits = f.format.frameHalfBits();
    sent.end = f.start + (halfBits <= BitOffsets::kHalfBits ? offsets_.of(f.format.bitPs)[halfBits]
                                                            : f.format.frameTime());
    frames_.push_back(sent);
    busy_until_ = sent.end;
    if (sent.end > f.start && !breaksAhead(f.start)) {
        // The usual case: what rebuildFrom(f.start) does when the new frame is all that is to
        // come, its start bit being its first transition.
        while (!transitions_.empty() && transitions_.back().at >= f.start) transitions_.pop_back();
        bool level = transitions_.empty() ? base_level_ : transitions_.back().level;
        pushFrame(frames_.back(), f.start, level);
    } else {
        rebuildFrom(f.start);
    }
    prune();
    notify(f.start);
}

void SerialWire::setBreak(bool on) {
    if (on == break_on_) return;
    Nanos now = events_.now();
    if (on) {
        breaks_.push_back({now, kForever});
    } else {
        breaks_.back().to = now;
    }
    break_on_ = on;
    rebuildFrom(now);
    notify(now);
}

bool SerialWire::levelByModel(Nanos t) const {
    for (const BreakSpan& b : breaks_) {
        if (t >= b.from && t < b.to) return false;
    }
    for (const SentFrame* it = frames_.end(); it != frames_.begin();) {
        --it;
        if (t >= it->frame.start && t < it->end) return it->frame.levelAt(t);
        if (it->end <= t) break;
    }
    return true;
}

// Breaks are kept in time order, and only the last can still be on.
bool SerialWire::breaksAhead(Nanos from) const {
    return !breaks_.empty() && breaks_.back().to > from;
}

bool SerialWire::breakWithin(Nanos from, Nanos to) const {
    for (const BreakSpan& b : breaks_) {
        if (b.from <= to && b.to > from) return true;
    }
    return false;
}

// Pushes the transitions of `sent` at or after `from`, `level` being the line's level before.
void SerialWire::pushFrame(const SentFrame& sent, Nanos from, bool& level) {
    const Frame& f = sent.frame;
    int bits = f.format.stopBitIndex() + (f.badStop ? 2 : 1);
    std::uint32_t levels = bitLevels(f);
    const Nanos* offsets =
        f.format.frameHalfBits() <= BitOffsets::kHalfBits ? offsets_.of(f.format.bitPs) : nullptr;
    if (offsets && f.start >= from) {
        // All of it is to come: a transition wherever a bit differs from the one before it.
        std::uint32_t changes =
            (levels ^ (levels << 1 | std::uint32_t(level))) & ((1u << bits) - 1);
        for (; changes != 0; changes &= changes - 1) {
            int k = __builtin_ctz(changes);
            transitions_.push_back({f.start + offsets[2 * k], ((levels >> k) & 1) != 0});
        }
        level = true;  // the last bit is a stop bit at mark or the mark after one at space
        return;
    }
    for (int k = 0; k < bits; ++k) {
        bool l = (levels >> k) & 1;
        if (l == level) continue;
        Nanos at = f.start + (offsets ? offsets[2 * k] : f.format.offset(2 * k));
        if (at < from) continue;
        transitions_.push_back({at, l});
        level = l;
    }
    if (!level && sent.end >= from) {
        transitions_.push_back({sent.end, true});
        level = true;
    }
}

void SerialWire::rebuildFrom(Nanos from) {
    while (!transitions_.empty() && transitions_.back().at >= from) transitions_.pop_back();
    bool level = transitions_.empty() ? base_level_ : transitions_.back().level;
    auto push = [&](Nanos at, bool l) {
        if (at >= from && l != level) {
            transitions_.push_back({at, l});
            level = l;
        }
    };
    if (!breaksAhead(from)) {
        // Frames alone: each bit's level at its boundary, mark after the last stop bit (and
        // at `from` itself, where a break may just have ended). Frames end in time order, so
        // those still to come are the last few.
        const SentFrame* first = frames_.end();
        while (first != frames_.begin() && (first - 1)->end > from) --first;
        // A frame sent just now starts with its start bit: the model need not be asked.
        bool starting = first != frames_.end() && first->frame.start == from;
        push(from, starting ? false : levelByModel(from));
        for (const SentFrame* it = first; it != frames_.end(); ++it) pushFrame(*it, from, level);
        return;
    }
    // Every point at which the modelled level may change, from `from` on.
    std::vector<Nanos> points{from};
    for (const SentFrame& sent : frames_) {
        const Frame& f = sent.frame;
        if (sent.end <= from) continue;
        int halfBits = f.format.frameHalfBits();
        for (int k = 0; 2 * k < halfBits; ++k) points.push_back(f.start + f.format.offset(2 * k));
        points.push_back(sent.end);
    }
    for (const BreakSpan& b : breaks_) {
        if (b.from >= from) points.push_back(b.from);
        if (b.to != kForever && b.to >= from) points.push_back(b.to);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (Nanos p : points) {
        if (p >= from) push(p, levelByModel(p));
    }
}

void SerialWire::prune() {
    Nanos keep = events_.now();
    for (const HistoryHold& hold : history_holds_) keep = std::min(keep, hold.from);
    // A dropped transition's level stays known as the level before the first one kept.
    const Transition* kept = transitions_.begin();
    while (kept != transitions_.end() && kept->at < keep) ++kept;
    if (kept != transitions_.begin()) {
        base_level_ = (kept - 1)->level;
        transitions_.drop_front(static_cast<std::size_t>(kept - transitions_.begin()));
    }
    while (!frames_.empty() && frames_.front().end < keep) frames_.pop_front();
    while (!breaks_.empty() && breaks_.front().to < keep) breaks_.pop_front();
}

bool SerialWire::levelAt(Nanos t) const {
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                               [](Nanos time, const Transition& tr) { return time < tr.at; });
    if (it == transitions_.begin()) return base_level_;
    return std::prev(it)->level;
}

std::optional<Nanos> SerialWire::nextEdge(Nanos from, bool level) const {
    // Receivers hunt from where the history they hold begins, or past the last character:
    // mostly the first transition kept or none.
    if (transitions_.empty() || transitions_.back().at < from) return std::nullopt;
    const Transition* it = transitions_.begin();
    if (it->at < from) {
        it = std::lower_bound(it, transitions_.end(), from,
                              [](const Transition& tr, Nanos time) { return tr.at < time; });
    }
    for (; it != transitions_.end(); ++it) {
        if (it->level == level) return it->at;
    }
    return std::nullopt;
}

const Frame* SerialWire::frameStartingAt(Nanos start) const {
    for (const SentFrame* it = frames_.end(); it != frames_.begin();) {
        --it;
        if (it->frame.start == start) return &it->frame;
        if (it->frame.start < start) break;
    }
    return nullptr;
}

std::vector<Transition> SerialWire::transitionsFrom(Nanos from) const {
    std::vector<Transition> out;
    for (const Transition& t : transitions_) {
        if (t.at >= from) out.push_back(t);
    }
    return out;
}

int SerialWire::listen(Listener listener) {
    int id = next_listener_++;
    listeners_.push_back(std::make_unique<ListenerEntry>(ListenerEntry{id, std::move(listener)}));
    return id;
}

void SerialWire::unlisten(int id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if ((*it)->id != id) continue;
        if (notify_depth_ > 0) {
            // It may be the one being called: dropped once the wire has told everyone.
            (*it)->id = 0;
            unlistened_while_notifying_ = true;
        } else {
            listeners_.erase(it);
        }
        return;
    }
}

void SerialWire::dropUnlistened() {
    std::erase_if(listeners_, [](const std::unique_ptr<ListenerEntry>& l) { return l->id == 0; });
    unlistened_while_notifying_ = false;
}

void SerialWire::holdHistory(int reader, Nanos from) {
    for (HistoryHold& hold : history_holds_) {
        if (hold.reader == reader) {
            hold.from = from;
            return;
        }
    }
    history_holds_.push_back({reader, from});
}

void SerialWire::releaseHistory(int reader) {
    std::erase_if(history_holds_, [reader](const HistoryHold& h) { return h.reader == reader; });
}

void SerialWire::notify(Nanos from) {
    // A listener may listen, unlisten itself or others while being told, or make the wire tell
    // again; those listening when the telling starts are told, unless unlistened meanwhile.
    struct Depth {
        SerialWire& wire;
        ~Depth() {
            if (--wire.notify_depth_ == 0 && wire.unlistened_while_notifying_) {
                wire.dropUnlistened();
            }
        }
    } depth{*this};
    ++notify_depth_;
    std::size_t count = listeners_.size();
    for (std::size_t i = 0; i < count; ++i) {
        ListenerEntry& l = *listeners_[i];
        if (l.id != 0) l.call(from);
    }
}

// --- FrameReceiver ------------------------------------------------------------------------

namespace {
int nextReaderId() {
    static int next = 1;  // only distinguishes readers of one wire
    return next++;
}
}  // namespace

FrameReceiver::FrameReceiver(EventQueue& events, FormatSource format, Sink sink)
    : events_(events),
      format_(std::move(format)),
      sink_(std::move(sink)),
      reader_id_(nextReaderId()) {}

FrameReceiver::~FrameReceiver() {
    if (event_) events_.cancel(event_);
    if (wire_) {
        wire_->unlisten(listener_);
        wire_->releaseHistory(reader_id_);
    }
}

void FrameReceiver::attach(SerialWire* wire) {
    if (wire == wire_) return;
    if (event_) events_.cancel(event_);
    event_ = 0;
    if (wire_) {
        wire_->unlisten(listener_);
        wire_->releaseHistory(reader_id_);
    }
    wire_ = wire;
    state_ = State::Hunting;
    search_from_ = events_.now();
    if (wire_) listener_ = wire_->listen([this](Nanos from) { onWireChanged(from); });
    hunt();
}

void FrameReceiver::formatChanged() {
    if (state_ == State::Sampling) return;
    search_from_ = std::max(search_from_, events_.now());
    hunt();
}

void FrameReceiver::setHold(Nanos from) {
    if (wire_) wire_->holdHistory(reader_id_, from);
}

void FrameReceiver::hunt() {
    if (event_) events_.cancel(event_);
    event_ = 0;
    state_ = State::Hunting;
    if (!wire_) return;
    std::optional<Nanos> edge = wire_->nextEdge(search_from_, false);
    LineFormat format;
    if (edge) format = format_();  // asked only when there is something to sample
    if (!edge || !format.running()) {
        setHold(search_from_);
        return;
    }
    edge_ = *edge;
    sampling_ = format;
    state_ = State::Sampling;
    setHold(edge_);
    event_ = events_.at(edge_ + format.offset(2 * format.stopBitIndex() + 1), [this] {
        event_ = 0;
        sample();
    });
}

void FrameReceiver::onWireChanged(Nanos from) {
    if (state_ == State::Hunting) {
        hunt();
    } else if (from <= edge_) {
        hunt();  // the start bit being sampled may have changed; search_from_ is still valid
    }
}

void FrameReceiver::sample() {
    const LineFormat& f = sampling_;
    Nanos stopSample = edge_ + f.offset(2 * f.stopBitIndex() + 1);
    ReceivedChar c;
    if (sample_every_bit_ || !takeWholeFrame(c, stopSample)) {
        if (!sampleBits(c, stopSample)) {
            // A glitch, not a start bit: hunt on from the middle of it.
            search_from_ = edge_ + f.offset(1);
            hunt();
            return;
        }
    }
    sink_(c);
    hunt();
}

// A frame at the receiver's own rate and shape that starts at the edge found, with no break
// over it, reads as it was sent: no need to look up the line's level bit by bit.
bool FrameReceiver::takeWholeFrame(ReceivedChar& c, Nanos stopSample) {
    const LineFormat& f = sampling_;
    if (f.bitPs < kWholeFrameMinBitPs) return false;
    const Frame* sent = wire_->frameStartingAt(edge_);
    if (!sent || sent->format.bitPs != f.bitPs || !sent->format.sameShape(f)) return false;
    if (wire_->breakWithin(edge_, stopSample)) return false;
    std::uint8_t data = sent->data & dataMask(f.dataBits);
    bool parity =
        f.parity != Parity::None && parityBit(data, f.dataBits, f.parity) != sent->badParity;
    // All space up to a stop bit at space may be a break: that takes the bit-by-bit rule.
    if (data == 0 && !parity && sent->badStop) return false;
    c.data = data;
    c.parityError = f.parity != Parity::None && sent->badParity;
    c.framingError = sent->badStop;
    c.at = stopSample;
    search_from_ = stopSample;
    return true;
}

// Samples each bit in its middle; false when the start bit is gone by then.
bool FrameReceiver::sampleBits(ReceivedChar& c, Nanos stopSample) {
    const LineFormat& f = sampling_;
    auto at = [&](int bit) { return wire_->levelAt(edge_ + f.offset(2 * bit + 1)); };
    if (at(0)) return false;
    c.at = stopSample;
    bool allSpace = true;
    for (int i = 0; i < f.dataBits; ++i) {
        bool bit = at(1 + i);
        if (bit) {
            c.data |= std::uint8_t(1u << i);
            allSpace = false;
        }
    }
    if (f.parity != Parity::None) {
        bool p = at(1 + f.dataBits);
        if (p) allSpace = false;
        if (p != parityBit(c.data, f.dataBits, f.parity)) c.parityError = true;
    }
    bool stop = at(f.stopBitIndex());
    if (!stop) c.framingError = true;
    std::optional<Nanos> rise = wire_->nextEdge(edge_, true);
    if (allSpace && !stop && (!rise || *rise > stopSample)) {
        // Held at space for a whole character: a break, received as one 0x00.
        c = ReceivedChar{};
        c.at = stopSample;
        c.breakSeen = true;
        search_from_ = stopSample;  // the next start bit follows a return to mark
    } else {
        if (const Frame* sent = wire_->frameStartingAt(edge_)) {
            double ratio = double(sent->format.bitPs) / double(f.bitPs);
            bool rateOff = std::fabs(ratio - 1.0) > kRateTolerance;
            bool shapeOff = !sent->format.sameShape(f);
            if (shapeOff && !c.parityError && !c.framingError) {
                if (f.parity != Parity::None) {
                    c.parityError = true;
                } else {
                    c.framingError = true;
                }
            }
            if (rateOff) c.framingError = true;
        }
        search_from_ = stopSample;
    }
    return true;
}

}  // namespace zan::sim
