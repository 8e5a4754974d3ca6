// The device-event queue: time order, ties in scheduling order, cancel and reuse of its slots,
// actions of every size.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {
namespace {

TEST(EventQueue, RunsInTimeOrderWithTiesInSchedulingOrderAndClampsThePast) {
    EventQueue q;
    std::vector<int> order;
    q.advanceTo(100);
    q.at(300, [&] { order.push_back(3); });
    q.at(200, [&] { order.push_back(1); });
    q.at(200, [&] { order.push_back(2); });
    q.at(50, [&] { order.push_back(0); });  // in the past: runs now, first
    q.at(300, [&] { order.push_back(4); });
    ASSERT_EQ(q.nextTime(), Nanos(100));
    q.advanceTo(1000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(q.now(), Nanos(1000));
    EXPECT_TRUE(q.empty());
}

TEST(EventQueue, CancelRemovesOnlyThatEventAndAStaleIdNeverCancelsItsSlotsNextEvent) {
    EventQueue q;
    std::vector<int> order;
    std::vector<EventQueue::Id> ids;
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
    EXPECT_FALSE(q.pending(0));
    q.advanceTo(1000);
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
        for (int i = 0; i < 100; ++i) q.after(5, [&] { seen.push_back(q.now()); });
    });
    q.advanceTo(20);
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.front(), Nanos(10));
    EXPECT_EQ(seen.back(), Nanos(15));
    q.advanceTo(100);
    EXPECT_EQ(seen.size(), 101u);
}

TEST(EventQueue, LargeAndOwningActionsRunOnceAndAreReleasedWhenCancelled) {
    EventQueue q;
    std::array<char, 200> big{};
    big[199] = 'x';
    std::string got;
    q.at(1, [big, &got] { got.push_back(big[199]); });
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    EventQueue::Id held = q.at(5, [owned] { (void)owned; });
    owned.reset();
    EXPECT_FALSE(watch.expired());
    q.cancel(held);
    EXPECT_TRUE(watch.expired());
    q.advanceTo(10);
    EXPECT_EQ(got, "x");
}

}  // namespace
}  // namespace zan::sim
