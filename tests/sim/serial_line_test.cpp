// The bit-level serial line on a bare event queue. The wire's levels are checked against a model
// computed straight from the frames and breaks put on it; a receiver that takes frames whole
// where it can is checked against one that samples every bit, over random traffic of matching
// and mismatched formats, errors on purpose and breaks.
#include "sim/hw/serial_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zan::sim {
namespace {

// --- A model of the line from what was put on it ----------------------------------------------

bool modelParityBit(std::uint8_t data, int dataBits, Parity parity) {
    int ones = 0;
    for (int i = 0; i < dataBits; ++i) ones += (data >> i) & 1;
    switch (parity) {
        case Parity::Odd:
            return ones % 2 == 0;
        case Parity::Even:
            return ones % 2 == 1;
        case Parity::Space:
            return false;
        default:
            return true;
    }
}

struct Span {
    Nanos from;
    Nanos to;  // exclusive
};

struct LineModel {
    std::vector<Frame> frames;  // as placed on the line
    std::vector<Span> breaks;

    static bool bit(const Frame& f, int k) {
        const LineFormat& fmt = f.format;
        if (k == 0) return false;
        if (k <= fmt.dataBits) return (f.data >> (k - 1)) & 1;
        int stop = fmt.dataBits + 1;
        if (fmt.parity != Parity::None) {
            if (k == stop) return modelParityBit(f.data, fmt.dataBits, fmt.parity) != f.badParity;
            ++stop;
        }
        return !(k == stop && f.badStop);
    }
    bool level(Nanos t) const {
        for (const Span& b : breaks) {
            if (t >= b.from && t < b.to) return false;
        }
        // Frames are placed one after another: the latest that began by t is the only candidate.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            const Frame& f = *it;
            if (f.start > t) continue;
            if (t >= f.end()) break;
            int k = 0;
            while (f.start + f.format.offset(2 * (k + 1)) <= t) ++k;
            return bit(f, k);
        }
        return true;
    }
    // Every time at which the level may change, from `from` on, sorted.
    std::vector<Nanos> changePoints(Nanos from) const {
        std::vector<Nanos> points;
        for (auto it = frames.rbegin(); it != frames.rend() && it->end() >= from; ++it) {
            for (int h = 0; h <= it->format.frameHalfBits(); ++h) {
                points.push_back(it->start + it->format.offset(h));
            }
        }
        for (const Span& b : breaks) {
            points.push_back(b.from);
            if (b.to != ~Nanos(0)) points.push_back(b.to);
        }
        std::erase_if(points, [from](Nanos p) { return p < from; });
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        return points;
    }
};

// --- Random traffic ---------------------------------------------------------------------------

LineFormat withHalfStopBits(LineFormat f, int halfBits) {
    f.stopHalfBits = halfBits;
    return f;
}

// The receiver's format first; the others differ in rate (within and beyond the tolerance),
// shape or stop bits only.
std::vector<LineFormat> formatsAround(const LineFormat& own) {
    std::uint32_t baud = std::uint32_t(kPicosPerSecond / own.bitPs);
    return {own,
            LineFormat::of(baud, own.dataBits, own.parity, 2),
            withHalfStopBits(own, 3),
            LineFormat::of(baud * 102 / 100, own.dataBits, own.parity),
            LineFormat::of(baud * 90 / 100, own.dataBits, own.parity),
            LineFormat::of(baud * 2, own.dataBits, own.parity),
            LineFormat::of(baud, 7, Parity::Even),
            LineFormat::of(baud, 8, Parity::None),
            LineFormat::of(baud, 8, Parity::Odd),
            LineFormat::of(baud, 5, Parity::Mark)};
}

class Traffic {
  public:
    Traffic(EventQueue& q, SerialWire& wire, LineModel& model, std::uint32_t seed)
        : q_(q), wire_(wire), model_(model), random_(seed) {}

    // Sends, starts or ends a break, or lets time pass; the model follows.
    void step(const std::vector<LineFormat>& formats) {
        int action = pick(100);
        if (action < 30) {
            send(formats);
        } else if (action < 33 || (wire_.breakOn() && action < 50)) {
            toggleBreak();
        } else {
            Nanos bit = formats.front().offset(2);
            q_.advanceTo(q_.now() + Nanos(pick(80)) * bit / 4);
        }
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void send(const std::vector<LineFormat>& formats) {
        Frame f;
        f.format = formats[pick(6) == 0 ? pick(int(formats.size())) : 0];
        f.data = pick(8) == 0 ? 0 : std::uint8_t(pick(256));
        f.badParity = pick(10) == 0;
        f.badStop = pick(8) == 0;
        // Now, a little later, or (taken up to when the line is free) at once.
        f.start = pick(3) == 0 ? q_.now() + Nanos(pick(5)) * f.format.offset(1) : 0;
        Frame placed = f;
        placed.start = std::max({f.start, q_.now(), wire_.busyUntil()});
        model_.frames.push_back(placed);
        wire_.send(f);
        EXPECT_EQ(wire_.busyUntil(), placed.end());
    }
    void toggleBreak() {
        bool on = !wire_.breakOn();
        if (on) {
            model_.breaks.push_back({q_.now(), ~Nanos(0)});
        } else {
            model_.breaks.back().to = q_.now();
        }
        wire_.setBreak(on);
    }

    EventQueue& q_;
    SerialWire& wire_;
    LineModel& model_;
    std::mt19937 random_;
};

// The wire's levels and transitions from now on, against the model.
void expectWireFollowsModel(const SerialWire& wire, const LineModel& model, Nanos now) {
    std::vector<Nanos> points = model.changePoints(now);
    for (Nanos p : points) {
        for (Nanos t : {p - 1, p, p + 1}) {
            if (t < now || (t + 1 == p && p == 0)) continue;
            ASSERT_EQ(wire.levelAt(t), model.level(t)) << "at " << t;
        }
    }
    std::vector<Transition> expected;
    bool level = model.level(now);
    bool before = now == 0 || model.level(now - 1);  // the line idles at mark
    if (before != level) expected.push_back({now, level});
    for (Nanos p : points) {
        if (p > now && model.level(p) != level) {
            level = model.level(p);
            expected.push_back({p, level});
        }
    }
    // A frame that ends in a stop bit at space, followed at once by the next, gives a mark of no
    // length: two transitions at one time, the later one counts.
    std::vector<Transition> got;
    for (const Transition& t : wire.transitionsFrom(now)) {
        if (!got.empty() && got.back().at == t.at) got.pop_back();
        bool previous = got.empty() ? before : got.back().level;
        if (t.level != previous) got.push_back(t);
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at, expected[i].at) << i;
        EXPECT_EQ(got[i].level, expected[i].level) << i;
    }
}

struct Seeded {
    std::uint32_t seed;
    LineFormat own;
};

// A wire, its model and the seeded traffic that drives both.
class RandomTraffic : public ::testing::TestWithParam<Seeded> {
  protected:
    EventQueue q;
    SerialWire wire{q, "w"};
    LineModel model;
    Traffic traffic{q, wire, model, GetParam().seed};
    std::vector<LineFormat> formats = formatsAround(GetParam().own);
};

TEST_P(RandomTraffic, WireLevelsAreTheFramesAndBreaksPutOnIt) {
    for (int i = 0; i < 400; ++i) {
        traffic.step(formats);
        ASSERT_NO_FATAL_FAILURE(expectWireFollowsModel(wire, model, q.now())) << "step " << i;
    }
}

bool operator==(const ReceivedChar& a, const ReceivedChar& b) {
    return a.data == b.data && a.parityError == b.parityError && a.framingError == b.framingError &&
           a.breakSeen == b.breakSeen && a.at == b.at;
}

TEST_P(RandomTraffic, WholeFramesReadAsEveryBitSampled) {
    LineFormat own = GetParam().own;
    std::vector<ReceivedChar> whole, bitwise;
    FrameReceiver fast{q, [&] { return own; }, [&](const ReceivedChar& c) { whole.push_back(c); }};
    FrameReceiver slow{q, [&] { return own; },
                       [&](const ReceivedChar& c) { bitwise.push_back(c); }};
    slow.sampleEveryBit(true);
    fast.attach(&wire);
    slow.attach(&wire);
    for (int i = 0; i < 2000; ++i) traffic.step(formats);
    if (wire.breakOn()) wire.setBreak(false);
    q.advanceTo(wire.busyUntil() + 100 * own.frameTime());

    ASSERT_EQ(whole.size(), bitwise.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(whole[i] == bitwise[i]) << i;
    // The traffic has clean characters, errors and breaks alike.
    auto count = [&](auto pred) { return std::count_if(whole.begin(), whole.end(), pred); };
    EXPECT_GT(count([](const ReceivedChar& c) { return !c.anyError(); }), 300);
    if (own.parity != Parity::None) {
        EXPECT_GT(count([](const ReceivedChar& c) { return c.parityError; }), 10);
    }
    EXPECT_GT(count([](const ReceivedChar& c) { return c.framingError; }), 10);
    EXPECT_GT(count([](const ReceivedChar& c) { return c.breakSeen; }), 5);
}

void PrintTo(const Seeded& s, std::ostream* os) {
    *os << s.seed << ' ' << s.own.describe();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTraffic,
                         ::testing::Values(Seeded{1, LineFormat::of(115200)},
                                           Seeded{2, LineFormat::of(9600, 7, Parity::Even)},
                                           Seeded{3, LineFormat::of(921600, 8, Parity::Odd, 2)},
                                           Seeded{4, LineFormat::of(300, 5, Parity::Space)},
                                           Seeded{5, LineFormat::of(115200, 8, Parity::Mark)}));

// --- Characters taken whole ---------------------------------------------------------------------

struct Taken {
    const char* name;
    std::uint8_t data;
    LineFormat sent;
    LineFormat own;
    bool badParity;
    bool badStop;
    ReceivedChar expected;  // `at` is not compared
};

void PrintTo(const Taken& t, std::ostream* os) {
    *os << t.name;
}

class OneCharacter : public ::testing::TestWithParam<Taken> {};

TEST_P(OneCharacter, ReadsAsSentOrWithTheErrorsOnPurpose) {
    const Taken& t = GetParam();
    for (bool everyBit : {false, true}) {
        EventQueue q;
        SerialWire wire{q, "w"};
        std::vector<ReceivedChar> got;
        FrameReceiver rx{q, [&] { return t.own; },
                         [&](const ReceivedChar& c) { got.push_back(c); }};
        rx.sampleEveryBit(everyBit);
        rx.attach(&wire);
        Frame f;
        f.data = t.data;
        f.format = t.sent;
        f.start = 1000;
        f.badParity = t.badParity;
        f.badStop = t.badStop;
        wire.send(f);
        q.advanceTo(f.end() + t.own.frameTime());
        ASSERT_EQ(got.size(), 1u) << "every bit: " << everyBit;
        EXPECT_EQ(got[0].data, t.expected.data);
        EXPECT_EQ(got[0].parityError, t.expected.parityError);
        EXPECT_EQ(got[0].framingError, t.expected.framingError);
        EXPECT_EQ(got[0].breakSeen, t.expected.breakSeen);
        EXPECT_EQ(got[0].at, f.start + t.own.offset(2 * t.own.stopBitIndex() + 1));
    }
}

ReceivedChar rc(std::uint8_t data, bool parity = false, bool framing = false, bool brk = false) {
    ReceivedChar c;
    c.data = data;
    c.parityError = parity;
    c.framingError = framing;
    c.breakSeen = brk;
    return c;
}

const LineFormat k8N1 = LineFormat::of(115200);
const LineFormat k8E1 = LineFormat::of(115200, 8, Parity::Even);
const LineFormat k7O2 = LineFormat::of(115200, 7, Parity::Odd, 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, OneCharacter,
    ::testing::Values(
        Taken{"Clean", 0xA5, k8N1, k8N1, false, false, rc(0xA5)},
        Taken{"Zero", 0x00, k8N1, k8N1, false, false, rc(0x00)},
        Taken{"EvenParity", 0x07, k8E1, k8E1, false, false, rc(0x07)},
        Taken{"ParityOnPurpose", 0x07, k8E1, k8E1, true, false, rc(0x07, true)},
        Taken{"StopOnPurpose", 0x41, k8N1, k8N1, false, true, rc(0x41, false, true)},
        Taken{"BothOnPurpose", 0x41, k8E1, k8E1, true, true, rc(0x41, true, true)},
        Taken{"ZeroWithStopAtSpaceIsABreak", 0x00, k8N1, k8N1, false, true,
              rc(0, false, false, true)},
        Taken{"SpaceParityZeroWithStopAtSpaceIsABreak", 0x00,
              LineFormat::of(115200, 8, Parity::Space), LineFormat::of(115200, 8, Parity::Space),
              false, true, rc(0, false, false, true)},
        Taken{"HighBitsBeyondTheWordIgnored", 0xFF, k7O2, k7O2, false, false, rc(0x7F)},
        Taken{"OtherStopBitsStillClean", 0x3C, LineFormat::of(115200, 8, Parity::None, 2), k8N1,
              false, false, rc(0x3C)},
        Taken{"WordLengthOffIsAFramingError", 0x55, LineFormat::of(115200, 7, Parity::None), k8N1,
              false, false, rc(0xD5, false, true)},
        Taken{"ParityOffIsAParityError", 0x55, k8N1, k8E1, false, false, rc(0x55, true)}),
    [](const ::testing::TestParamInfo<Taken>& info) { return std::string(info.param.name); });

// A break that starts in the middle of a character sent at the receiver's own format.
TEST(WholeFrames, ABreakOverTheCharacterIsSampledBitByBit) {
    EventQueue q;
    SerialWire wire{q, "w"};
    std::vector<ReceivedChar> got;
    FrameReceiver rx{q, [] { return k8N1; }, [&](const ReceivedChar& c) { got.push_back(c); }};
    rx.attach(&wire);
    Frame f;
    f.data = 0xFF;
    f.format = k8N1;
    wire.send(f);
    q.advanceTo(k8N1.offset(4));  // into the second data bit
    wire.setBreak(true);
    q.advanceTo(3 * k8N1.frameTime());
    wire.setBreak(false);
    q.advanceTo(6 * k8N1.frameTime());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 0x01);  // the first data bit only
    EXPECT_TRUE(got[0].framingError);
}

// --- Listeners ---------------------------------------------------------------------------------

TEST(WireListeners, ToldInOrderAndSafeAgainstUnlistenAndListenWhileTelling) {
    EventQueue q;
    SerialWire wire{q, "w"};
    std::vector<int> told;
    int second = 0, third = 0, added = 0;
    int first = wire.listen([&](Nanos) {
        told.push_back(1);
        wire.unlisten(second);  // a later one, not told any more this time
        wire.unlisten(first);   // itself, while being called
        added = wire.listen([&](Nanos) { told.push_back(4); });  // told from the next time on
    });
    second = wire.listen([&](Nanos) { told.push_back(2); });
    third = wire.listen([&](Nanos) { told.push_back(3); });
    Frame f;
    f.format = k8N1;
    wire.send(f);
    EXPECT_EQ(told, (std::vector<int>{1, 3}));
    told.clear();
    f.start = wire.busyUntil();
    wire.send(f);
    EXPECT_EQ(told, (std::vector<int>{3, 4}));
    wire.unlisten(third);
    wire.unlisten(added);
    told.clear();
    wire.setBreak(true);
    EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace zan::sim
