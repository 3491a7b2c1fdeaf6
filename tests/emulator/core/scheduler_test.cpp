// The board's time line: event order, cancellation and the time an action sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "korvel/emu/event_scheduler.hpp"

namespace korvel::emu {
namespace {

TEST(EventScheduler, RunsEventsInTimeOrderAndTiesInTheOrderScheduled) {
  EventScheduler s;
  std::vector<int> order;
  s.at(30, [&] { order.push_back(3); });
  s.at(10, [&] { order.push_back(1); });
  s.at(30, [&] { order.push_back(4); });
  s.at(20, [&] { order.push_back(2); });
  EXPECT_EQ(s.next_time(), 10U);
  EXPECT_EQ(s.dispatch_until(25), 2U);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  s.dispatch_until(30);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.next_time(), kNever);
}

TEST(EventScheduler, AnActionSeesItsOwnTimeAndMaySchedule) {
  EventScheduler s;
  s.clock() = 100;
  std::vector<Time> seen;
  s.at(40, [&] {
    seen.push_back(s.now());
    s.at(s.now() + 5, [&] { seen.push_back(s.now()); });  // due, runs in the same dispatch
    s.at(s.now() + 500, [&] { seen.push_back(s.now()); });
  });
  s.dispatch_until(100);
  EXPECT_EQ(seen, (std::vector<Time>{40, 45}));
  EXPECT_EQ(s.now(), 100U) << "outside an action now() is the core's clock";
  EXPECT_EQ(s.next_time(), 540U);
}

TEST(EventScheduler, CancelledEventsNeverRun) {
  EventScheduler s;
  int runs = 0;
  const auto a = s.at(10, [&] { ++runs; });
  s.at(20, [&] { ++runs; });
  s.cancel(a);
  EXPECT_EQ(s.next_time(), 20U) << "a cancelled event is no longer the next one";
  s.dispatch_until(100);
  EXPECT_EQ(runs, 1);
}

// Ids of events that ran or were cancelled, and ids from before a clear(),
// stay dead: cancelling them again leaves later events alone, also those
// that took their place.
TEST(EventScheduler, AnOldIdNeverCancelsALaterEvent) {
  EventScheduler s;
  std::vector<int> order;
  const auto ran = s.at(10, [&] { order.push_back(1); });
  s.dispatch_until(10);
  const auto cancelled = s.at(20, [&] { order.push_back(2); });
  s.cancel(cancelled);
  const auto a = s.at(30, [&] { order.push_back(3); });
  const auto b = s.at(40, [&] { order.push_back(4); });
  EXPECT_NE(a, ran);
  EXPECT_NE(b, cancelled);
  s.cancel(ran);
  s.cancel(cancelled);
  s.cancel(0);
  EXPECT_EQ(s.pending(), 2U);
  s.dispatch_until(40);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  const auto before_clear = s.at(50, [&] { order.push_back(5); });
  s.clear();
  s.at(60, [&] { order.push_back(6); });
  s.cancel(before_clear);
  s.dispatch_until(60);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 6}));
}

TEST(EventScheduler, QuietEventsRunButAreNotCounted) {
  EventScheduler s;
  int runs = 0;
  s.at_quiet(10, [&] { ++runs; });
  s.at(10, [&] { ++runs; });
  EXPECT_EQ(s.dispatch_until(10), 1U) << "only events the core may see are counted";
  EXPECT_EQ(runs, 2);
}

// Many events at scattered times with many ties, some cancelled: they
// run in the order of a stable sort by time of those left.
TEST(EventScheduler, ManyEventsRunByTimeThenByTheOrderScheduled) {
  EventScheduler s;
  std::vector<int> order;
  std::vector<std::pair<Time, int>> expected;
  std::uint32_t x = 12345U;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245U + 12345U;
    const Time when = (x >> 16U) % 37U;
    const auto id = s.at(when, [&order, i] { order.push_back(i); });
    if (i % 7 == 3) {
      s.cancel(id);
    } else {
      expected.emplace_back(when, i);
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> expected_order;
  for (const auto& [when, i] : expected) {
    expected_order.push_back(i);
  }
  EXPECT_EQ(s.pending(), expected.size());
  EXPECT_EQ(s.next_time(), expected.front().first);
  s.dispatch_until(36);
  EXPECT_EQ(order, expected_order);
}

// An action that cancels an event due at its own time and schedules
// another there: the cancelled one never runs, the new one runs in the
// same dispatch, after every event of that time scheduled before it.
TEST(EventScheduler, AnActionMayCancelAndScheduleAtItsOwnTime) {
  EventScheduler s;
  std::vector<int> order;
  Scheduler::Id second = 0;
  s.at(10, [&] {
    order.push_back(1);
    s.cancel(second);
    s.at(10, [&] { order.push_back(4); });
  });
  second = s.at(10, [&] { order.push_back(2); });
  s.at(10, [&] { order.push_back(3); });
  EXPECT_EQ(s.dispatch_until(10), 3U);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(s.pending(), 0U);
}

TEST(EventScheduler, TheNextLoudTimePassesOverQuietAndCancelledEvents) {
  EventScheduler s;
  s.at_quiet(10, [] {});
  const auto loud = s.at(20, [] {});
  s.at(40, [] {});
  s.at_quiet(30, [] {});
  EXPECT_EQ(s.next_time(), 10U);
  EXPECT_EQ(s.next_loud_time(), 20U);
  s.cancel(loud);
  EXPECT_EQ(s.next_loud_time(), 40U);
  s.dispatch_until(35);
  EXPECT_EQ(s.next_time(), 40U);
  s.dispatch_until(40);
  EXPECT_EQ(s.next_loud_time(), kNever);
}

TEST(EventScheduler, TellsTheCoreWhenAnEventComesEarlier) {
  EventScheduler s;
  std::vector<Time> told;
  s.on_earlier([&](Time t) { told.push_back(t); });
  s.at(50, [] {});
  s.at(70, [] {});
  s.at(30, [] {});
  EXPECT_EQ(told, (std::vector<Time>{50, 30}));
}

}  // namespace
}  // namespace korvel::emu
