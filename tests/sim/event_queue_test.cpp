// The device-event queue: time order, ties in scheduling order, cancel and reuse of its slots,
// actions of every size.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {
namespace {

// The clock stands at 100 before anything is scheduled, so the event asked for at 50 is already
// late. Times are added out of order and in two tied pairs, so neither insertion order nor time
// alone gives the expected list.
TEST(EventQueue, RunsInTimeOrderWithTiesInSchedulingOrderAndClampsThePast) {
    EventQueue q;
    std::vector<int> order;
    q.advanceTo(100);
    q.at(300, [&] { order.push_back(3); });
    q.at(200, [&] { order.push_back(1); });
    q.at(200, [&] { order.push_back(2); });
    q.at(50, [&] { order.push_back(0); });  // in the past: runs now, first
    q.at(300, [&] { order.push_back(4); });
    // A late event is clamped to the current time when it is queued, so the next time reads 100
    // and not 50.
    ASSERT_EQ(q.nextTime(), Nanos(100));
    q.advanceTo(1000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The clock ends at the requested time, not at 300 where the last event ran.
    EXPECT_EQ(q.now(), Nanos(1000));
    EXPECT_TRUE(q.empty());
}

TEST(EventQueue, CancelRemovesOnlyThatEventAndAStaleIdNeverCancelsItsSlotsNextEvent) {
    EventQueue q;
    std::vector<int> order;
    std::vector<EventQueue::Id> ids;
    // Event i falls at 10 * (9 - i): event 0 at 90, event 4 at 50, event 8 at 10. Each insertion
    // is earlier than those before it, so each becomes the new earliest event.
    for (int i = 0; i < 9; ++i)
        ids.push_back(q.at(Nanos(10 * (9 - i)), [&order, i] { order.push_back(i); }));
    EXPECT_TRUE(q.cancel(ids[4]));
    EXPECT_FALSE(q.cancel(ids[4]));
    EXPECT_FALSE(q.pending(ids[4]));
    EXPECT_TRUE(q.cancel(ids[8]));  // the earliest: the heap's top
    // The freed slot is reused; the old id stays dead.
    EventQueue::Id reused = q.at(45, [&] { order.push_back(100); });
    EXPECT_NE(reused, ids[8]);
    EXPECT_FALSE(q.cancel(ids[8]));
    EXPECT_TRUE(q.pending(reused));
    // Id 0 stands for no event; moveTo returns it when there is nothing to move.
    EXPECT_FALSE(q.pending(0));
    q.advanceTo(1000);
    // With 4 and 8 cancelled, the times run 20, 30, 40, then 45 for the reused slot, then 60 to
    // 90.
    EXPECT_EQ(order, (std::vector<int>{7, 6, 5, 100, 3, 2, 1, 0}));
    EXPECT_FALSE(q.pending(reused));
}

TEST(EventQueue, AnEventSchedulesAndCancelsOthersWhileItRuns) {
    EventQueue q;
    std::vector<Nanos> seen;
    EventQueue::Id victim = q.at(30, [&] { seen.push_back(999); });
    q.at(10, [&] {
        seen.push_back(q.now());
        q.cancel(victim);
        // A hundred insertions while the outer action is still running: its captures must survive
        // whatever the queue does to its storage meanwhile.
        for (int i = 0; i < 100; ++i) q.after(5, [&] { seen.push_back(q.now()); });
    });
    q.advanceTo(20);
    // One outer run plus the hundred followers: events added during an advance run in that same
    // advance if they fall within it.
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.front(), Nanos(10));
    // Inside an action now() is the event's own time, 10 + 5, and not the 20 the advance is
    // heading for.
    EXPECT_EQ(seen.back(), Nanos(15));
    q.advanceTo(100);
    EXPECT_EQ(seen.size(), 101u);
}

TEST(EventQueue, LargeAndOwningActionsRunOnceAndAreReleasedWhenCancelled) {
    EventQueue q;
    std::array<char, 200> big{};
    // The last byte is marked, so a capture cut short on its way into the queue would show.
    big[199] = 'x';
    std::string got;
    q.at(1, [big, &got] { got.push_back(big[199]); });
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    EventQueue::Id held = q.at(5, [owned] { (void)owned; });
    // From here the queued action holds the sole owning reference, so the weak pointer tells when
    // the action itself is destroyed.
    owned.reset();
    EXPECT_FALSE(watch.expired());
    q.cancel(held);
    // Cancelling destroys the action at once, without waiting for its time, 5, to come.
    EXPECT_TRUE(watch.expired());
    q.advanceTo(10);
    EXPECT_EQ(got, "x");
}

TEST(EventQueue, MovingAnEventKeepsItsActionAndOrdersItAsIfScheduledAnew) {
    EventQueue q;
    std::vector<int> order;
    EventQueue::Id moved = q.at(10, [&] { order.push_back(1); });
    q.at(50, [&] { order.push_back(2); });
    EventQueue::Id later = q.moveTo(moved, 50);  // after the event already at 50
    EXPECT_NE(later, 0u);
    EXPECT_FALSE(q.pending(moved));
    EXPECT_TRUE(q.pending(later));
    // Nothing is left behind at 10.
    EXPECT_EQ(q.nextTime(), Nanos(50));
    EXPECT_EQ(q.moveTo(moved, 20), 0u);  // a stale id moves nothing
    q.advanceTo(100);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(q.moveTo(later, 200), 0u);  // nor does the id of an event that ran
}

// Random schedules, cancels, moves and runs against a plain ordered map of (time, order): the
// queue must run exactly the events the map says, in its order, and always know the next time.
TEST(EventQueue, AgreesWithAnOrderedMapUnderRandomOperations) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        EventQueue q;
        using Key = std::pair<Nanos, std::uint64_t>;  // time, scheduling order
        std::map<Key, int> expected;
        // Pairs the queue's id with the model's key, so a cancel or move hits the same event on
        // both sides.
        std::vector<std::pair<EventQueue::Id, Key>> live;
        std::vector<int> ran, expectedRuns;
        std::uint64_t order = 0;
        int nextTag = 0;
        const int spread = round % 2 ? 8 : 100000;  // many ties, or few
        auto schedule = [&](Nanos when) {
            int tag = nextTag++;
            when = std::max(when, q.now());
            EventQueue::Id id = q.at(when, [&ran, tag] { ran.push_back(tag); });
            Key key{when, order++};
            expected[key] = tag;
            live.push_back({id, key});
        };
        for (int step = 0; step < 3000; ++step) {
            int op = static_cast<int>(rng() % 10);
            // With nothing live a step always schedules, which also keeps the modulo by
            // live.size() below from dividing by zero.
            if (op < 4 || live.empty()) {
                schedule(q.now() + rng() % spread);
            } else if (op < 6) {
                std::size_t pick = rng() % live.size();
                EXPECT_TRUE(q.cancel(live[pick].first));
                expected.erase(live[pick].second);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
            } else if (op < 8) {
                std::size_t pick = rng() % live.size();
                Nanos when = std::max<Nanos>(q.now() + rng() % spread, q.now());
                EventQueue::Id id = q.moveTo(live[pick].first, when);
                ASSERT_NE(id, 0u);
                int tag = expected[live[pick].second];
                expected.erase(live[pick].second);
                // A move takes a fresh order number, so among ties the event goes behind those
                // already there.
                Key key{when, order++};
                expected[key] = tag;
                live[pick] = {id, key};
            } else {
                Nanos until = q.now() + rng() % spread;
                while (!expected.empty() && expected.begin()->first.first <= until) {
                    expectedRuns.push_back(expected.begin()->second);
                    // This comes before the erase from the map, because the predicate reads the
                    // map's first key.
                    std::erase_if(
                        live, [&](const auto& l) { return l.second == expected.begin()->first; });
                    expected.erase(expected.begin());
                }
                q.advanceTo(until);
            }
            ASSERT_EQ(q.empty(), expected.empty());
            if (!expected.empty()) {
                ASSERT_EQ(q.nextTime(), expected.begin()->first.first);
            }
            // An offset of 0 schedules at the current time, so an event can be due without the
            // clock moving.
            ASSERT_EQ(q.dueBy(q.now()),
                      !expected.empty() && expected.begin()->first.first <= q.now());
        }
        // Later than any key left in the map, so this drains the queue before the full run lists
        // are compared.
        q.advanceTo(~Nanos(0) - 1);
        for (const auto& [key, tag] : expected) expectedRuns.push_back(tag);
        EXPECT_EQ(ran, expectedRuns) << "round " << round;
    }
}
}  // namespace
}  // namespace zan::sim
