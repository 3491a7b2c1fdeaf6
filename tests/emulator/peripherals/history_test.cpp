/*
 * Pushes runs of integers into a bounded history and checks which entries stay, how many are
 * counted as dropped, and that its storage stops growing once it is full.
 */
#include "korvel/emu/history.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace korvel::emu::testing {
namespace {

// Both ends are included, so up_to(0, 999) gives 1000 values. `last` must not lie below first - 1,
// or the size wraps to a huge number.
std::vector<int> up_to(int first, int last) {
  std::vector<int> v(static_cast<std::size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(History, KeepsTheMostRecentEntriesInOrderAndCountsTheDroppedOnes) {
  struct Case {
    std::size_t limit;
    int pushes;
    std::vector<int> kept;
    std::uint64_t dropped;
  };
  // With a limit of 4, pushing 4 drops 0 and 1, pushing 6 drops 2 and 3, and pushing 8 drops 4 and
  // 5, so ten pushes leave 6 to 9 with six dropped.
  const Case cases[] = {
      {4, 3, {0, 1, 2}, 0},           // under the limit: everything
      {4, 4, {0, 1, 2, 3}, 0},        // at it
      {4, 5, {2, 3, 4}, 2},           // past it: the older half goes first
      {4, 10, {6, 7, 8, 9}, 6},
      {1, 3, {2}, 2},                 // a limit of one keeps the last entry
      {0, 3, {}, 3},                  // nothing kept, everything counted
      {kUnlimitedHistory, 1000, up_to(0, 999), 0},
  };
  for (const Case& c : cases) {
    History<int> h(c.limit);
    for (int i = 0; i < c.pushes; ++i) h.push(i);
    EXPECT_EQ(h.items(), c.kept) << "limit " << c.limit << ", " << c.pushes << " pushes";
    EXPECT_EQ(h.dropped(), c.dropped) << "limit " << c.limit << ", " << c.pushes << " pushes";
    EXPECT_LE(h.items().size(), c.limit);
  }
}

TEST(History, ClearingEmptiesItAndKeepsTheDropCountResetStartsItAgain) {
  History<int> h(2);
  for (int i = 0; i < 5; ++i) h.push(i);
  const std::uint64_t dropped = h.dropped();
  ASSERT_GT(dropped, 0U);
  h.clear();
  EXPECT_TRUE(h.items().empty());
  EXPECT_EQ(h.dropped(), dropped) << "clearing is the user's draining, not a drop";
  h.reset();
  EXPECT_EQ(h.dropped(), 0U);
}

// The first 64 pushes bring it to its limit, so a capacity that changes afterwards would mean that
// dropping entries reallocates.
TEST(History, HoldsNoMoreMemoryOnceFullHoweverManyEntriesFollow) {
  History<int> h(64);
  for (int i = 0; i < 64; ++i) h.push(i);
  const std::size_t full = h.items().capacity();
  for (int i = 0; i < 100000; ++i) h.push(i);
  EXPECT_EQ(h.items().capacity(), full);
}

}  // namespace
}  // namespace korvel::emu::testing
