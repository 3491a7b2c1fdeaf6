// What the board keeps of its output: histories bounded by
// BoardOptions::history_limit with the drops counted, observers that see
// every byte whatever is kept, and flat memory for a user who never drains
// under back-to-back frames. Also when the line shows that the board
// receives.
#include <malloc.h>


#include "board_fixture.hpp"
#include "history_load.hpp"

namespace korvel::board_test {
namespace {

using HistoryTest = BoardTest;

TEST_P(HistoryTest, EachHistoryKeepsTheMostRecentEntriesUpToItsLimitAndCountsTheRest) {
  constexpr std::size_t kLimit = 64;
  boot(BoardOptions{.history_limit = kLimit});
  Board& b = board();
  std::uint64_t decoded = 0;
  std::string every_byte;
  b.on_transmitted([&](const LineByte& t) {
    ++decoded;
    every_byte.push_back(static_cast<char>(t.value));
  });
  LoadedLine load(b);
  load.run(milliseconds(300));

  const HistoryDrops drops = b.history_drops();
  const std::vector<LineByte>& tx = b.transmitted();
  ASSERT_GT(drops.transmitted, 0U) << "300 ms of acknowledgements must pass a limit of 64";
  EXPECT_LE(tx.size(), kLimit);
  EXPECT_EQ(drops.transmitted + tx.size(), decoded) << "every decoded byte is kept or counted as dropped";
  EXPECT_TRUE(every_byte.ends_with(b.transmitted_text())) << "the kept bytes are the most recent ones, in order";

  const std::vector<LineByte>& sent = b.host().sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent.size(), kLimit);
  EXPECT_EQ(drops.sent, b.host().sent_dropped());
  EXPECT_EQ(sent.front().index, drops.sent) << "the host's sent bytes are numbered from 0 since reset";
  EXPECT_EQ(sent.back().index + 1U, drops.sent + sent.size());

  const std::vector<LineByte>& received = b.host().received();
  EXPECT_LE(received.size(), kLimit);
  EXPECT_EQ(drops.received + received.size(), b.host().bytes_received());
  EXPECT_EQ(drops.received, decoded - received.size());

  EXPECT_LE(b.led_history().size(), kLimit);
  EXPECT_GT(drops.led, 0U) << "every acknowledged frame toggles the LED";

  b.clear_histories();
  EXPECT_EQ(b.history_drops(), drops) << "clearing is not dropping";
  b.reset();
  EXPECT_EQ(b.history_drops(), HistoryDrops{}) << "a reset starts the counts again";
}

TEST_P(HistoryTest, ALimitOfZeroKeepsNothingWhileTheObserverSeesEveryByte) {
  boot(BoardOptions{.history_limit = 0});
  Board& b = board();
  std::string seen;
  b.on_transmitted([&](const LineByte& t) { seen.push_back(static_cast<char>(t.value)); });
  b.send("S,1,0A,4D\r\n");
  ASSERT_EQ(b.run_until([&] { return seen.ends_with("\n"); }, milliseconds(10)).reason, StopReason::Condition);
  EXPECT_EQ(seen, "A,1,4D\r\n");
  EXPECT_TRUE(b.transmitted().empty());
  EXPECT_TRUE(b.host().sent().empty());
  EXPECT_EQ(b.history_drops().transmitted, seen.size());
  EXPECT_EQ(b.history_drops().sent, 11U);
}

// A user who never drains: back-to-back frames with small histories, which
// fill within seconds, then half a minute more of board time in which the
// board must hold no more memory (the hour: history_long_test.cpp).
TEST_P(HistoryTest, AUserWhoNeverDrainsRunsHalfAMinuteOfBackToBackFramesInFlatMemory) {
  constexpr std::size_t kLimit = 4096;
  boot(BoardOptions{.history_limit = kLimit});
  const FlatMemoryFigures f = run_without_draining(board(), seconds(30));
  print_figures(GetParam().name, f);
  expect_flat(f, kLimit);
}

INSTANTIATE_TEST_SUITE_P(Images, HistoryTest, ::testing::Values(kChunk, kByte), image_name);

// The host end sees the board receive once USART1's receiver listens on
// PA10, which the firmware makes so before it arms reception: bytes sent
// from that moment on are all answered.
class ReceivingTest : public ::testing::TestWithParam<Image> {};

TEST_P(ReceivingTest, BytesSentAsSoonAsTheLineShowsTheBoardReceivingAreAnswered) {
  Board b;
  b.load_elf(GetParam().path);
  EXPECT_FALSE(b.receiving()) << "at power-on USART1 is off";
  ASSERT_EQ(b.run_until([&] { return b.receiving(); }, milliseconds(50)).reason, StopReason::Condition)
      << "the firmware must switch USART1's receiver on within 50 ms";
  b.send("S,1,0A,4D\r\n");
  ASSERT_EQ(b.run_until([&] { return b.transmitted_text().ends_with("\n"); }, milliseconds(20)).reason,
            StopReason::Condition);
  EXPECT_EQ(b.transmitted_text(), "A,1,4D\r\n");
  EXPECT_EQ(b.read_u32("rx_bytes"), 11U) << "no byte lost to the start-up";
}

INSTANTIATE_TEST_SUITE_P(Images, ReceivingTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
