// One direction of an asynchronous serial line, at bit level in virtual time.
//
// A transmitter puts frames (start bit, data bits LSB first, optional parity, stop bits) onto a
// SerialWire; the wire keeps the resulting line levels as a list of transitions. A receiver
// (FrameReceiver) watches a wire, finds each start bit and samples the bits in their middles on
// its own clock, as a UART does, so a receiver set to another rate or format sees the errors a
// real one would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
const char* toString(Parity parity);

constexpr std::uint64_t kPicosPerSecond = 1'000'000'000'000ull;

// Picoseconds to the nearest nanosecond.
constexpr Nanos picosToNanos(std::uint64_t ps) {
    return (ps + 500) / 1000;
}
// picosToNanos(halfBits * bitPs / 2). Every bit of every character needs one, and a 64-bit
// division is a library call on the 32-bit host, so 32 bits are used wherever they suffice.
inline Nanos halfBitOffset(std::uint64_t bitPs, int halfBits) {
    // Any rate above about 15 kbaud, over a frame's worth of half bits: all in 32 bits.
    if (bitPs < (std::uint64_t(1) << 26) && halfBits >= 0 && halfBits < 64) {
        return (std::uint32_t(halfBits) * std::uint32_t(bitPs) / 2 + 500u) / 1000u;
    }
    std::uint64_t ps = std::uint64_t(halfBits) * bitPs / 2;
    if (ps < 0xFFFF0000u) return (std::uint32_t(ps) + 500u) / 1000u;
    return picosToNanos(ps);
}
// Bit time in picoseconds for `rate` baud (0 = the line is stopped).
constexpr std::uint64_t bitPicosForBaud(std::uint64_t rate) {
    return rate == 0 ? 0 : (kPicosPerSecond + rate / 2) / rate;
}

// Rate and frame shape of one end of a line.
struct LineFormat {
    int dataBits = 8;  // 5..8
    Parity parity = Parity::None;
    int stopHalfBits = 2;     // 2 = one stop bit, 3 = one and a half, 4 = two
    std::uint64_t bitPs = 0;  // bit time in picoseconds; 0 = the line is stopped

    static LineFormat of(std::uint32_t baud, int dataBits = 8, Parity parity = Parity::None,
                         int stopBits = 1);

    bool running() const { return bitPs != 0; }
    int frameHalfBits() const {
        return 2 * (1 + dataBits + (parity != Parity::None ? 1 : 0)) + stopHalfBits;
    }
    // Offset from the start bit's leading edge to half-bit boundary `halfBits`.
    Nanos offset(int halfBits) const { return halfBitOffset(bitPs, halfBits); }
    // The time one character occupies the line.
    Nanos frameTime() const { return offset(frameHalfBits()); }
    // Index of the first stop bit (the start bit is 0).
    int stopBitIndex() const { return 1 + dataBits + (parity != Parity::None ? 1 : 0); }
    bool sameShape(const LineFormat& other) const {
        return dataBits == other.dataBits && parity == other.parity;
    }
    std::string describe() const;  // "9600 8N1"

    bool operator==(const LineFormat&) const = default;
};

// The parity bit that `parity` gives for `data` (its low `dataBits` bits).
bool parityBit(std::uint8_t data, int dataBits, Parity parity);

// One character as a transmitter sent it.
struct Frame {
    std::uint8_t data = 0;
    LineFormat format;
    Nanos start = 0;         // leading edge of the start bit
    bool badParity = false;  // parity bit inverted (a parity error on purpose)
    bool badStop = false;    // first stop bit sent at space (a framing error on purpose)

    Nanos end() const { return start + format.frameTime(); }
    // Level of bit k (0 = start bit, then data, parity, stop bits).
    bool bitLevel(int k) const;
    // Line level (true = mark) at t, for t in [start, end()).
    bool levelAt(Nanos t) const;
};

struct Transition {
    Nanos at;
    bool level;  // true = mark (idle), false = space
};

// A vector that also drops elements from its front cheaply, for a line's transitions in time
// order: searching it is a binary search over plain memory.
template <class T>
class TrimmedVector {
  public:
    bool empty() const { return head_ == items_.size(); }
    const T& front() const { return items_[head_]; }
    const T& back() const { return items_.back(); }
    void push_back(const T& item) { items_.push_back(item); }
    void pop_back() { items_.pop_back(); }
    void pop_front() { drop_front(1); }
    void drop_front(std::size_t count) {
        head_ += count;
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 64 && 2 * head_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    const T* begin() const { return items_.data() + head_; }
    const T* end() const { return items_.data() + items_.size(); }

  private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

// The half-bit offsets of one rate (LineFormat::offset for 0 to kHalfBits), worked out once per
// rate instead of once per bit of every character.
class BitOffsets {
  public:
    static constexpr int kHalfBits = 24;  // the longest frame: 8 data bits, parity, two stop bits

    const Nanos* of(std::uint64_t bitPs) {
        if (bitPs != bit_ps_) fill(bitPs);
        return table_;
    }

  private:
    void fill(std::uint64_t bitPs);

    std::uint64_t bit_ps_ = 0;
    Nanos table_[kHalfBits + 1] = {};
};

// Whatever listens to a wire (a receiver, a trace) must not outlive it.
class SerialWire {
  public:
    explicit SerialWire(EventQueue& events, std::string name = "");
    SerialWire(const SerialWire&) = delete;
    SerialWire& operator=(const SerialWire&) = delete;

    const std::string& name() const { return name_; }
    EventQueue& events() { return events_; }

    // Puts a frame onto the line. It starts now or later and after the previous frame ended.
    void send(const Frame& frame);
    // While the break is on the line is held at space; frames sent meanwhile are lost on it.
    void setBreak(bool on);
    bool breakOn() const { return break_on_; }

    // Line level (true = mark) at time t, known for the past and for the frames already sent.
    bool levelAt(Nanos t) const;
    // The first transition to `level` at or after `from`, as far as the line is known.
    std::optional<Nanos> nextEdge(Nanos from, bool level) const;
    // The frame whose start bit begins at `start`, if it is still kept (valid until the next
    // frame is sent).
    const Frame* frameStartingAt(Nanos start) const;
    // Whether a break holds the line at space at some time in [from, to].
    bool breakWithin(Nanos from, Nanos to) const;
    // The end of the last frame sent (when the next one may start).
    Nanos busyUntil() const { return busy_until_; }

    // Known transitions at or after `from` (for traces).
    std::vector<Transition> transitionsFrom(Nanos from) const;

    // Listeners hear, right away, that the known line from `from` on has changed.
    using Listener = std::function<void(Nanos from)>;
    int listen(Listener listener);
    void unlisten(int id);

    // A reader tells how far back it may still look; history before every reader's mark is
    // dropped. A reader that never calls this does not hold history.
    void holdHistory(int reader, Nanos from);
    void releaseHistory(int reader);

  private:
    struct BreakSpan {
        Nanos from;
        Nanos to;  // exclusive; max while the break is on
    };
    struct SentFrame {
        Frame frame;
        Nanos end;  // frame.end(), asked for often
    };
    struct ListenerEntry {
        int id;  // 0 once unlistened while the wire was telling its listeners
        Listener call;
    };
    struct HistoryHold {
        int reader;
        Nanos from;
    };
    bool levelByModel(Nanos t) const;  // from frames and breaks
    bool breaksAhead(Nanos from) const;
    void rebuildFrom(Nanos from);
    void pushFrame(const SentFrame& sent, Nanos from, bool& level);
    void prune();
    void notify(Nanos from);
    void dropUnlistened();

    EventQueue& events_;
    std::string name_;
    TrimmedVector<SentFrame> frames_;
    std::deque<BreakSpan> breaks_;  // in time order
    TrimmedVector<Transition> transitions_;
    BitOffsets offsets_;
    bool base_level_ = true;  // level before the first kept transition
    bool break_on_ = false;
    Nanos busy_until_ = 0;
    // In id order. Each entry on the heap of its own, so that a listener added while the wire
    // tells the others does not move the one being called.
    std::vector<std::unique_ptr<ListenerEntry>> listeners_;
    int notify_depth_ = 0;
    bool unlistened_while_notifying_ = false;
    int next_listener_ = 1;
    std::vector<HistoryHold> history_holds_;  // a reader or two
};

// A character as a receiver took it off the line.
struct ReceivedChar {
    std::uint8_t data = 0;
    bool parityError = false;
    bool framingError = false;
    bool breakSeen = false;
    Nanos at = 0;  // when the receiver sampled the first stop bit
    bool anyError() const { return parityError || framingError || breakSeen; }
};

// Finds start bits on a wire and samples characters at its owner's current format.
//
// Besides what mid-bit sampling shows by itself, a frame that starts exactly where the receiver
// found its start bit is checked against the receiver's settings: a different word length or
// parity setting gives a parity error (when the receiver checks parity) or a framing error, and
// a rate more than 3 % off gives a framing error, so a mis-set port never reads clean data.
class FrameReceiver {
  public:
    using FormatSource = std::function<LineFormat()>;
    using Sink = std::function<void(const ReceivedChar&)>;

    FrameReceiver(EventQueue& events, FormatSource format, Sink sink);
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // The wire on the receive pin; null = nothing connected (the pin idles at mark).
    void attach(SerialWire* wire);
    SerialWire* wire() const { return wire_; }
    // The format may have changed (or the line started or stopped): hunt for a start bit anew
    // unless a character is already being sampled.
    void formatChanged();

    // Rate mismatch above which a frame is taken as garbled.
    static constexpr double kRateTolerance = 0.03;

    // Samples every bit off the line even where the frame on it can be taken whole (tests
    // compare the two).
    void sampleEveryBit(bool on) { sample_every_bit_ = on; }

  private:
    enum class State { Hunting, Sampling };
    void hunt();
    void onWireChanged(Nanos from);
    void sample();
    bool takeWholeFrame(ReceivedChar& c, Nanos stopSample);
    bool sampleBits(ReceivedChar& c, Nanos stopSample);
    void setHold(Nanos from);

    EventQueue& events_;
    FormatSource format_;
    Sink sink_;
    SerialWire* wire_ = nullptr;
    int listener_ = 0;
    int reader_id_;
    State state_ = State::Hunting;
    Nanos search_from_ = 0;
    Nanos edge_ = 0;
    LineFormat sampling_;
    EventQueue::Id event_ = 0;
    bool sample_every_bit_ = false;
};

}  // namespace zan::sim
