/* The frame check and the acknowledgement: every accepted and rejected line
 * in one table, the sequence numbering, and failed replies. */
#include <optional>
#include <string>

#include "link_test.h"

namespace korvel::test
{
namespace
{

struct Line
{
  std::string line;
  std::optional<std::string> reply; /* without CR LF; none for a rejected line */
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of Line;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Line &l, std::ostream *out)
{
  *out << '"' << l.line << "\" " << (l.reply ? "answered " + *l.reply : "rejected");
}

// 64 digits are 32 payload bytes, the longest payload answered below; with AB appended, 33 bytes
// are rejected. It must be defined before lines, whose initialiser reads it.
const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The checksum is the low byte of the sum of all characters before the last comma: S,1,0A gives
// 0x53 + 0x2C + 0x31 + 0x2C + 0x30 + 0x41 = 0x14D, so 4D. Outside the two checksum groups and the
// last line, the rejected lines carry a matching checksum, so that only the fault under test can
// reject them; a new case needs the same.
const std::vector<Line> lines = {
    /* accepted */
    {"S,1,0A,4D", "A,1,4D"},
    {"S,1,0A,4d", "A,1,4D"}, /* the reply's checksum is always upper case */
    {"S,7,0a1b,06", "A,7,06"},
    {"S,7,0A1B,C6", "A,7,C6"},
    {"S,41,,10", "A,41,10"},
    {"S,007,0A,B3", "A,7,B3"}, /* leading zeros count in the checksum only */
    {"S,4294967295,00,24", "A,4294967295,24"},
    {"S,0,00,3B", "A,0,3B"},
    {"S,2," + hex64 + ",65", "A,2,65"},
    /* wrong start */
    {"s,1,0A,6D", std::nullopt},
    {"S1,0A,21", std::nullopt},
    /* wrong checksum field */
    {"S,1,0A,4", std::nullopt},
    {"S,1,0A,4D0", std::nullopt},
    {"S,1,0A,4G", std::nullopt},
    /* checksum mismatch */
    {"S,1,0A,4E", std::nullopt},
    /* no digit right after S, */
    {"S,,0A,1C", std::nullopt},
    {"S, 1,0A,6D", std::nullopt},
    {"S,-1,0A,7A", std::nullopt},
    {"S,+1,0A,78", std::nullopt},
    /* sequence number too large */
    {"S,4294967296,00,25", std::nullopt},
    /* number not followed by a comma */
    {"S,1x,0A,C5", std::nullopt},
    /* the comma after the number is the last one */
    {"S,1,B0", std::nullopt},
    /* payload: odd length, a comma inside, a non-hexadecimal digit, too long */
    {"S,1,0A0,7D", std::nullopt},
    {"S,1,0A,0B,EB", std::nullopt},
    {"S,1,0A,B,BB", std::nullopt},
    {"S,1,0G,53", std::nullopt},
    {"S,2," + hex64 + "AB,E8", std::nullopt},
    /* several faults at once still count once */
    {"s1x,0G0,4", std::nullopt},
};

class FrameCheck : public LinkTest, public ::testing::WithParamInterface<Line>
{
};

TEST_P(FrameCheck, AnswersValidFramesAndRejectsTheRest)
{
  const Line &l = GetParam();
  start();
  // Taken after start(), so that changes made by start-up are not charged to the line.
  const Words before = link_words();

  feed(l.line + "\r\n");

  // Only the words the line may move are changed in the copy; comparing whole maps then also
  // catches a counter that moved by mistake.
  Words expected = before;
  if (l.reply.has_value())
  {
    const std::string reply = *l.reply + "\r\n";
    ASSERT_EQ(fake::transmits().size(), 1U) << "every valid frame is answered";
    const fake::Transmit &t = fake::transmits().front();
    EXPECT_EQ(std::string(t.bytes.begin(), t.bytes.end()), reply) << "the reply is \"A,%lu,%02X\\r\\n\"";
    EXPECT_EQ(t.timeout, 100U) << "the reply is sent with TX_TIMEOUT_MS";
    EXPECT_EQ(t.huart, &huart1);
    ASSERT_EQ(fake::toggles().size(), 1U) << "a valid frame toggles the LED once";
    EXPECT_EQ(fake::toggles().front().port, GPIOB);
    EXPECT_EQ(fake::toggles().front().pin, GPIO_PIN_6);

    // stoul stops at the comma, so A,7,B3 gives 7 and the next expectation is 8. For 4294967295
    // the 32-bit sum wraps to 0.
    const uint32_t sequence = static_cast<uint32_t>(std::stoul(reply.substr(2U)));
    expected["accepted_lines"] += 1U;
    expected["sequence_valid"] = 1U;
    expected["expected_sequence"] = sequence + 1U;
  }
  else
  {
    EXPECT_TRUE(fake::transmits().empty()) << "an invalid line gets no reply of any kind";
    EXPECT_TRUE(fake::toggles().empty()) << "an invalid line does not toggle the LED";
    expected["invalid_lines"] += 1U;
  }
  // Feeding moves the ring words whatever the frame check decides, so they are taken out on both
  // sides.
  EXPECT_EQ(word_differences(without_traffic(expected), without_traffic(link_words())), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, FrameCheck, ::testing::ValuesIn(lines));

struct Numbering
{
  const char *what;
  std::vector<std::string> lines;
  uint32_t discontinuities;
  uint32_t expected_sequence;
};

void PrintTo(const Numbering &n, std::ostream *out)
{
  *out << n.what;
}

class SequenceNumbers : public LinkTest, public ::testing::WithParamInterface<Numbering>
{
};

TEST_P(SequenceNumbers, CountGapsAndRepeats)
{
  const Numbering &n = GetParam();
  start();

  std::string input;
  for (const std::string &line : n.lines)
  {
    input += line + "\r\n";
  }
  feed(input);

  EXPECT_EQ(sequence_discontinuities, n.discontinuities);
  EXPECT_EQ(expected_sequence, n.expected_sequence);
  EXPECT_EQ(sequence_valid, 1U);
}

// In the first series the opening 5 sets the expectation to 6; the second 5 misses it, 6 fits, and
// 9 misses 7, which makes two discontinuities and leaves 10. In the second, S,6,,E2 fails its
// checksum (E1 would match) and does not move the expectation, so the valid 6 still fits.
INSTANTIATE_TEST_SUITE_P(
    Series, SequenceNumbers,
    ::testing::Values(
        Numbering{"a repeat and a gap, never the first frame", {"S,5,,E0", "S,5,,E0", "S,6,,E1", "S,9,,E4"}, 2U, 10U},
        Numbering{"an invalid line between two valid ones", {"S,5,,E0", "S,6,,E2", "S,6,,E1"}, 0U, 7U},
        Numbering{"4294967295 is followed by 0", {"S,4294967295,00,24", "S,0,00,3B"}, 0U, 1U}));

class ReplyFailure : public LinkTest, public ::testing::WithParamInterface<HAL_StatusTypeDef>
{
};

TEST_P(ReplyFailure, CountsInTxFailuresAndTheFrameStillCounts)
{
  start();
  // The result applies to the first transmit only; the second reply succeeds, so tx_failures stays
  // at 1. The fake records the failed transmit too, which makes it entry 0 of replies().
  fake::results(fake::Op::uart_transmit).next({GetParam()});

  feed("S,1,0A,4D\r\nS,2,0A,4E\r\n");

  EXPECT_EQ(tx_failures, 1U) << "a transmit that does not return HAL_OK counts in tx_failures";
  EXPECT_EQ(accepted_lines, 2U) << "a frame whose acknowledgement fails is still accepted";
  EXPECT_EQ(fake::toggles().size(), 2U) << "and has toggled the LED";
  EXPECT_EQ(expected_sequence, 3U) << "and has moved the sequence expectation";
  EXPECT_EQ(sequence_discontinuities, 0U);
  ASSERT_EQ(replies().size(), 2U) << "there is no retry; the next line is answered normally";
  EXPECT_EQ(replies()[1], "A,2,4E\r\n");
  EXPECT_EQ(recovery_pending, 0U) << "a failed reply raises no recovery";
}

INSTANTIATE_TEST_SUITE_P(Results, ReplyFailure, ::testing::Values(HAL_TIMEOUT, HAL_BUSY, HAL_ERROR),
                         StatusName{});

} // namespace
} // namespace korvel::test
