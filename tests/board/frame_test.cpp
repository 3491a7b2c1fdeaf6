// Frames: the worked examples, accepted and rejected lines with their
// replies and counters, and the sequence numbering.
#include <algorithm>

#include "board_fixture.hpp"
#include "korvel/protocol/frame_cases.hpp"

namespace korvel::board_test {
namespace {

using protocol::FrameRule;
using protocol::kFrameCases;

// Non-printable bytes in a line: each one counts as invalid input.
std::uint32_t non_printable(std::string_view line) {
  return static_cast<std::uint32_t>(std::count_if(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Printable means 0x20 to 0x7E, space and tilde included; the cast keeps bytes from 0x80 up
    // positive where char is signed.
    return u < 0x20U || u > 0x7EU;
  }));
}

using FrameTest = BoardTest;

TEST_P(FrameTest, TheWorkedExampleIsAnsweredWithItsEightBytes) {
  boot();
  const std::string reply = exchange("S,1,0A,4D\r\n");
  // "A,1,4D" and CR LF: the reply repeats the request's sequence number and checksum.
  const std::vector<std::uint8_t> expected = {0x41, 0x2C, 0x31, 0x2C, 0x34, 0x44, 0x0D, 0x0A};
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.end()), expected);
  EXPECT_EQ(word("accepted_lines"), 1U);
  // Nine characters plus CR and LF; the terminators count as received bytes too.
  EXPECT_EQ(word("rx_bytes"), 11U);
  EXPECT_EQ(word("expected_sequence"), 2U);
  EXPECT_TRUE(board().led()) << "an accepted frame must toggle the LED";
}

TEST_P(FrameTest, TheOverviewLineIsAnsweredAndItsLfSwallowed) {
  boot();
  EXPECT_EQ(exchange("S,7,0A1B,C6\r\n"), "A,7,C6\r\n");
  EXPECT_EQ(word("accepted_lines"), 1U);
  EXPECT_EQ(word("invalid_lines"), 0U) << "the LF of CR LF must be swallowed, not counted";
  EXPECT_EQ(word("expected_sequence"), 8U);
}

TEST_P(FrameTest, AcceptedLinesAreAcknowledgedAndToggleTheLed) {
  boot();
  // The whole table runs on one boot, so the counters accumulate and are compared with running
  // totals.
  std::uint32_t accepted = 0;
  for (const auto& c : kFrameCases) {
    if (c.rule != FrameRule::accepted) continue;
    SCOPED_TRACE(std::string(c.line));
    const std::string expected = std::string(c.reply) + "\r\n";
    // The LED toggles rather than lights, so its expected level depends on how many frames came
    // before.
    const bool led_before = board().led();
    EXPECT_EQ(exchange(std::string(c.line) + "\r\n"), expected);
    ++accepted;
    EXPECT_EQ(word("accepted_lines"), accepted);
    EXPECT_EQ(word("invalid_lines"), 0U);
    EXPECT_NE(board().led(), led_before) << "every accepted frame toggles the LED";
    EXPECT_EQ(word("tx_failures"), 0U);
  }
}

TEST_P(FrameTest, RejectedLinesGetNoReplyAndCountOnceEach) {
  boot();
  std::uint32_t invalid = 0;
  std::uint32_t overflows = 0;
  for (const auto& c : kFrameCases) {
    if (c.rule == FrameRule::accepted) continue;
    SCOPED_TRACE(std::string(c.line) + " (" + std::string(protocol::rule_name(c.rule)) + ")");
    EXPECT_EQ(exchange(std::string(c.line) + "\r\n"), "") << "an invalid line gets no reply of any kind";
    // An overlong line goes to line_overflows, not invalid_lines; only its non-printable bytes, if
    // it has some, add to the latter.
    if (c.rule == FrameRule::length) {
      ++overflows;
      invalid += non_printable(c.line);
    } else if (c.rule == FrameRule::printable) {
      // Here the count is per byte, not per line: two bad bytes add 2.
      invalid += non_printable(c.line);
    } else if (c.rule != FrameRule::empty) {
      // Every remaining rule adds 1 for the line, while an empty line adds nothing to either
      // counter.
      ++invalid;
    }
    EXPECT_EQ(word("invalid_lines"), invalid) << "a rejected frame counts exactly once";
    EXPECT_EQ(word("line_overflows"), overflows);
    EXPECT_EQ(word("accepted_lines"), 0U);
    EXPECT_FALSE(board().led()) << "a rejected line does not toggle the LED";
  }
  // This holds because no line in this test is accepted; the first accepted one would set it.
  EXPECT_EQ(word("sequence_valid"), 0U) << "invalid lines never touch the sequence state";
}

TEST_P(FrameTest, PayloadsOf64DigitsAreAcceptedAnd66Rejected) {
  boot();
  const std::string p64(64, 'A');
  const std::string p66(66, 'A');
  // The expected checksum comes from the host codec, taken over the text before the last comma.
  EXPECT_EQ(exchange(protocol::request_line(3, p64)), protocol::ack_line(3, protocol::checksum("S,3," + p64)));
  EXPECT_EQ(exchange(protocol::request_line(4, p66)), "");
  EXPECT_EQ(word("accepted_lines"), 1U);
  // The second line has only 73 characters, so it is counted as an invalid line.
  EXPECT_EQ(word("invalid_lines"), 1U);
}

TEST_P(FrameTest, RepeatsAndGapsInTheNumberingCountAsDiscontinuities) {
  boot();
  // The first 5 sets the expectation to 6. The second 5 misses it (one discontinuity) and sets 6
  // again; 6 matches and sets 7; "garbage" leaves it alone; 9 misses 7 (two) and sets 10. Repeats
  // are still accepted, hence four accepted lines.
  for (const char* line : {"S,5,,E0", "S,5,,E0", "S,6,,E1", "garbage", "S,9,,E4"}) {
    exchange(std::string(line) + "\r\n");
  }
  EXPECT_EQ(word("accepted_lines"), 4U);
  EXPECT_EQ(word("invalid_lines"), 1U);
  EXPECT_EQ(word("sequence_discontinuities"), 2U) << "the repeated 5 and the jump to 9 count, the first frame does not";
  EXPECT_EQ(word("expected_sequence"), 10U);
  EXPECT_EQ(word("sequence_valid"), 1U);
}

TEST_P(FrameTest, TheLargestSequenceNumberWrapsTheExpectationToZero) {
  boot();
  EXPECT_EQ(exchange("S,4294967295,00,24\r\n"), "A,4294967295,24\r\n");
  // 4294967295 + 1 wraps to 0 in 32 bits, so the 0 sent next is in sequence and adds no
  // discontinuity.
  EXPECT_EQ(word("expected_sequence"), 0U);
  EXPECT_EQ(exchange("S,0,00,3B\r\n"), "A,0,3B\r\n");
  EXPECT_EQ(word("sequence_discontinuities"), 0U);
}

TEST_P(FrameTest, TerminatorsAndOverlongLinesFollowTheLineRules) {
  boot();
  // CR alone, LF alone and CR LF each end a line.
  EXPECT_EQ(exchange("S,1,0A,4D\rS,2,0A,4E\nS,3,0A,4F\r\n"), "A,1,4D\r\nA,2,4E\r\nA,3,4F\r\n");
  // 96 printable characters: one overflow, nothing passed on; the next line is handled.
  EXPECT_EQ(exchange(std::string(96, 'x') + "\r\nS,4,0A,50\r\n"), "A,4,50\r\n");
  EXPECT_EQ(word("line_overflows"), 1U);
  // Two non-printable bytes in a line: two invalid counts, no line.
  EXPECT_EQ(exchange(std::string("S,5\x01,0A\x7F,51\r\n")), "");
  // Exactly 2 also shows that the 96-character line added nothing here and that the printable rest
  // of the damaged line was not counted again.
  EXPECT_EQ(word("invalid_lines"), 2U);
  // Three lines from the first exchange and one from the second. Without its two bad bytes the
  // last line would read "S,5,0A,51", a valid frame, so merely skipping them would make this 5.
  EXPECT_EQ(word("accepted_lines"), 4U);
}

// These tests pin no times, so they also run on the cycle-approximate images, where replies and
// counters have to be the same.
INSTANTIATE_TEST_SUITE_P(Images, FrameTest, ::testing::Values(kChunk, kByte, kChunkCycles, kByteCycles), image_name);

}  // namespace
}  // namespace korvel::board_test
