/* The frame check and the acknowledgement: every line of the shared table,
 * the sequence numbering, and failed replies. */
#include <algorithm>
#include <string>
#include <string_view>

#include "link_test.h"

namespace korvel::test
{
namespace
{

/* What the board does with a line of the shared table. */
enum class Outcome
{
  accepted,      /* answered */
  ignored,       /* an empty line: nothing at all */
  not_printable, /* a character outside 0x20 to 0x7E: counted in invalid_lines, each one */
  too_long,      /* more than 95 characters: one line_overflows */
  rejected,      /* not a valid frame: one invalid_lines */
};

// Takes the rule column of the table as text. Any name without a branch here falls through to
// rejected, so a new kind of rule in the table is held to one invalid_lines until it gets its own
// branch.
Outcome outcome_of(std::string_view rule)
{
  if (rule == "accepted")
  {
    return Outcome::accepted;
  }
  if (rule == "empty")
  {
    return Outcome::ignored;
  }
  if (rule == "printable")
  {
    return Outcome::not_printable;
  }
  if (rule == "length")
  {
    return Outcome::too_long;
  }
  return Outcome::rejected;
}

struct Line
{
  // Built from the table's literal with an explicit length, so a NUL inside a line stays part of
  // it.
  std::string line;
  Outcome outcome;
  std::string reply; /* without CR LF; empty for a line that gets none */
};

void PrintTo(const Line &l, std::ostream *out)
{
  *out << '"' << l.line << "\" " << (l.reply.empty() ? "unanswered" : "answered " + l.reply);
}

/* Every line of the table that the host codec, korvel-link and the board
 * tests share (protocol/frame_cases.def). */
const std::vector<Line> lines = {
#define KORVEL_FRAME_CASE(line, rule, reply) Line{std::string(line, sizeof(line) - 1U), outcome_of(#rule), reply},
#include "frame_cases.def"
#undef KORVEL_FRAME_CASE
};

// Counts bytes, not lines: a tab (0x09), DEL (0x7F) and every byte from 0x80 up count, while the
// space (0x20) and the tilde (0x7E) do not.
uint32_t unprintable_characters(const std::string &line)
{
  return static_cast<uint32_t>(std::count_if(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20U || u > 0x7EU;
  }));
}

class FrameCheck : public LinkTest, public ::testing::WithParamInterface<Line>
{
};

TEST_P(FrameCheck, AnswersValidFramesAndRejectsTheRest)
{
  const Line &l = GetParam();
  start();
  // Taken after start-up, so the expectation below lists only what the line itself changes; a word
  // that is not adjusted must keep its value.
  const Words before = link_words();

  feed(l.line + "\r\n");

  Words expected = before;
  if (l.outcome == Outcome::accepted)
  {
    const std::string reply = l.reply + "\r\n";
    // Has to stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(fake::transmits().size(), 1U) << "every valid frame is answered";
    const fake::Transmit &t = fake::transmits().front();
    EXPECT_EQ(std::string(t.bytes.begin(), t.bytes.end()), reply) << "the reply is \"A,%lu,%02X\\r\\n\"";
    EXPECT_EQ(t.timeout, 100U) << "the reply is sent with TX_TIMEOUT_MS";
    EXPECT_EQ(t.huart, &huart1);
    ASSERT_EQ(fake::toggles().size(), 1U) << "a valid frame toggles the LED once";
    EXPECT_EQ(fake::toggles().front().port, GPIOB);
    EXPECT_EQ(fake::toggles().front().pin, GPIO_PIN_6);

    // Skips "A," and lets stoul stop at the next comma: "A,1,4D" gives 1.
    const uint32_t sequence = static_cast<uint32_t>(std::stoul(reply.substr(2U)));
    expected["accepted_lines"] += 1U;
    expected["sequence_valid"] = 1U;
    // Wraps in 32 bits, so a frame numbered 4294967295 leaves 0. No discontinuity is expected,
    // because the first frame after start-up has no predecessor to be compared with.
    expected["expected_sequence"] = sequence + 1U;
  }
  else
  {
    EXPECT_TRUE(fake::transmits().empty()) << "an invalid line gets no reply of any kind";
    EXPECT_TRUE(fake::toggles().empty()) << "an invalid line does not toggle the LED";
    // A rejected frame costs exactly one. The other outcomes cost one per unprintable character,
    // which comes to 0 for an empty line.
    expected["invalid_lines"] += l.outcome == Outcome::rejected ? 1U : unprintable_characters(l.line);
    expected["line_overflows"] += l.outcome == Outcome::too_long ? 1U : 0U;
  }
  // The ring traffic is left out because it moves with every byte sent. The line assembler's words
  // stay in, so line_length, line_discard and ignore_lf must be back at their start-up values
  // after the CR LF.
  EXPECT_EQ(word_differences(without_traffic(expected), without_traffic(link_words())), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, FrameCheck, ::testing::ValuesIn(lines));

struct Numbering
{
  const char *what;
  std::vector<std::string> lines;
  uint32_t discontinuities;
  // One more than the number of the last valid frame, modulo 2^32.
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
  // The whole series goes through one link state without a restart, so each number is judged
  // against the frame before it; only the end values are checked.
  feed(input);

  EXPECT_EQ(sequence_discontinuities, n.discontinuities);
  EXPECT_EQ(expected_sequence, n.expected_sequence);
  EXPECT_EQ(sequence_valid, 1U);
}

// In the first series 5 sets the expectation to 6, the second 5 misses it (1), 6 matches, and 9
// misses 7 (2), leaving 10. In the second, "S,6,,E2" has a wrong checksum and must leave the
// expectation at 6, so the valid 6 after it is no gap.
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
  // Programs only the first reply to fail; the second frame then shows that the link carries on.
  fake::results(fake::Op::uart_transmit).next({GetParam()});

  feed("S,1,0A,4D\r\nS,2,0A,4E\r\n");

  EXPECT_EQ(tx_failures, 1U) << "a transmit that does not return HAL_OK counts in tx_failures";
  EXPECT_EQ(accepted_lines, 2U) << "a frame whose acknowledgement fails is still accepted";
  EXPECT_EQ(fake::toggles().size(), 2U) << "and has toggled the LED";
  EXPECT_EQ(expected_sequence, 3U) << "and has moved the sequence expectation";
  EXPECT_EQ(sequence_discontinuities, 0U);
  // The failed transmit is listed too, so two entries mean one attempt per frame, and a retry
  // would make three.
  ASSERT_EQ(replies().size(), 2U) << "there is no retry; the next line is answered normally";
  EXPECT_EQ(replies()[1], "A,2,4E\r\n");
  EXPECT_EQ(recovery_pending, 0U) << "a failed reply raises no recovery";
}

INSTANTIATE_TEST_SUITE_P(Results, ReplyFailure, ::testing::Values(HAL_TIMEOUT, HAL_BUSY, HAL_ERROR),
                         StatusName{});

} // namespace
} // namespace korvel::test
