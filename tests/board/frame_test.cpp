// Frames: the worked examples, accepted and rejected lines with their
// replies and counters, and the sequence numbering.
#include "board_fixture.hpp"

namespace korvel::board_test {
namespace {

struct LineCase {
  const char* line;   // sent with CR LF
  const char* reply;  // without CR LF
};

// Lines the board accepts, with the acknowledgement it must send.
const LineCase kAccepted[] = {
    {"S,1,0A,4D", "A,1,4D"},
    {"S,1,0A,4d", "A,1,4D"},
    {"S,7,0a1b,06", "A,7,06"},
    {"S,7,0A1B,C6", "A,7,C6"},
    {"S,41,,10", "A,41,10"},
    {"S,007,0A,B3", "A,7,B3"},
    {"S,4294967295,00,24", "A,4294967295,24"},
    {"S,0,00,3B", "A,0,3B"},
};

// Lines the board rejects: one more invalid line each, no reply.
const char* const kRejected[] = {
    "s,1,0A,6D",  "S1,0A,21",   "S,1,0A,4",   "S,1,0A,4D0",   "S,1,0A,4G",    "S,1,0A,4E",
    "S,,0A,1C",   "S, 1,0A,6D", "S,-1,0A,7A", "S,+1,0A,78",   "S,4294967296,00,25",
    "S,1x,0A,C5", "S,1,B0",     "S,1,0A0,7D", "S,1,0A,0B,EB", "S,1,0A,B,BB",  "S,1,0G,53",
};

using FrameTest = BoardTest;

TEST_P(FrameTest, TheWorkedExampleIsAnsweredWithItsEightBytes) {
  boot();
  const std::string reply = exchange("S,1,0A,4D\r\n");
  const std::vector<std::uint8_t> expected = {0x41, 0x2C, 0x31, 0x2C, 0x34, 0x44, 0x0D, 0x0A};
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.end()), expected);
  EXPECT_EQ(word("accepted_lines"), 1U);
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
  std::uint32_t accepted = 0;
  for (const LineCase& c : kAccepted) {
    SCOPED_TRACE(c.line);
    const std::string expected = std::string(c.reply) + "\r\n";
    ASSERT_EQ(protocol::expected_reply(c.line), expected) << "the host codec disagrees with the table";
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
  for (const char* line : kRejected) {
    SCOPED_TRACE(line);
    ASSERT_FALSE(protocol::parse_request(line)) << "the host codec accepts a line the board must reject";
    EXPECT_EQ(exchange(std::string(line) + "\r\n"), "") << "an invalid line gets no reply of any kind";
    ++invalid;
    EXPECT_EQ(word("invalid_lines"), invalid) << "a rejected line counts exactly once";
    EXPECT_EQ(word("accepted_lines"), 0U);
    EXPECT_FALSE(board().led()) << "a rejected line does not toggle the LED";
  }
  EXPECT_EQ(word("sequence_valid"), 0U) << "invalid lines never touch the sequence state";
}

TEST_P(FrameTest, PayloadsOf64DigitsAreAcceptedAnd66Rejected) {
  boot();
  const std::string p64(64, 'A');
  const std::string p66(66, 'A');
  EXPECT_EQ(exchange(protocol::request_line(3, p64)), protocol::ack_line(3, protocol::checksum("S,3," + p64)));
  EXPECT_EQ(exchange(protocol::request_line(4, p66)), "");
  EXPECT_EQ(word("accepted_lines"), 1U);
  EXPECT_EQ(word("invalid_lines"), 1U);
}

TEST_P(FrameTest, RepeatsAndGapsInTheNumberingCountAsDiscontinuities) {
  boot();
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
  EXPECT_EQ(word("invalid_lines"), 2U);
  EXPECT_EQ(word("accepted_lines"), 4U);
}

INSTANTIATE_TEST_SUITE_P(Images, FrameTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
