/* The line assembler: terminators, the length limit, non-printable bytes,
 * and the discarding after a resynchronisation. Lines are observed where
 * they end up: a valid frame is answered, anything else that reaches the
 * frame check counts in invalid_lines. */
#include <string>

#include "link_test.h"

namespace korvel::test
{
namespace
{

using namespace std::string_literals;

const std::string f1 = "S,1,0A,4D";
const std::string f2 = "S,2,0A,4E";
const std::string a1 = "A,1,4D\r\n";
const std::string a2 = "A,2,4E\r\n";

struct Terminators
{
  const char *what;
  std::string input;
  std::vector<std::string> replies;
  uint32_t invalid_lines;
  // 1 when the last byte was a CR, whose LF may still come.
  uint8_t ignore_lf; /* after the input */
};

void PrintTo(const Terminators &t, std::ostream *out)
{
  *out << t.what;
}

class LineTerminators : public LinkTest, public ::testing::WithParamInterface<Terminators>
{
};

TEST_P(LineTerminators, EndLinesAsCrLfOrCrLf)
{
  const Terminators &t = GetParam();
  start();

  feed(t.input);

  EXPECT_EQ(replies(), t.replies);
  EXPECT_EQ(invalid_lines, t.invalid_lines);
  EXPECT_EQ(line_overflows, 0U);
  EXPECT_EQ(ignore_lf, t.ignore_lf);
  // Each input ends in a terminator, so no line may be left in progress.
  EXPECT_EQ(line_discard, 0U);
  EXPECT_EQ(line_length, 0U);
}

// A CR ends the line at once and sets ignore_lf; an LF right after it is swallowed and clears the
// flag. In CR CR LF the second CR ends an empty line and sets the flag again, so the LF leaves 0.
// In CR x LF the x cancels the wait, the LF ends the line x, and the frame check rejects it, so
// invalid_lines is 1.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LineTerminators,
    ::testing::Values(
        Terminators{"CR alone ends a line", f1 + "\r", {a1}, 0U, 1U},
        Terminators{"LF alone ends a line", f1 + "\n", {a1}, 0U, 0U},
        Terminators{"CR LF ends a line once, the LF does nothing", f1 + "\r\n" + f2 + "\r\n", {a1, a2}, 0U, 0U},
        Terminators{"LF CR: the LF ends the line, the CR an empty one and waits for an LF", f1 + "\n\r", {a1}, 0U,
                    1U},
        Terminators{"LF CR LF: the last LF is swallowed", f1 + "\n\r\n" + f2 + "\n", {a1, a2}, 0U, 0U},
        Terminators{"CR CR LF: one line, then an empty line", f1 + "\r\r\n", {a1}, 0U, 0U},
        Terminators{"CR x LF: x is a line of its own", f1 + "\rx\n", {a1}, 1U, 0U},
        Terminators{"empty lines change nothing", "\r\n\n\r\r\n\n\r"s, {}, 0U, 1U},
        Terminators{"CR, non-printable, LF: the byte counts and the LF ends its discarding",
                    f1 + "\r\x01\n" + f2 + "\r\n", {a1, a2}, 1U, 0U},
        Terminators{"CR LF after a discarded line is consumed whole", "S,\x01\r\n" + f2 + "\r\n", {a2}, 1U, 0U},
        Terminators{"two non-printable bytes in a line add 2", "S,\x01,\x7F\r\n"s, {}, 2U, 0U}));

using LineAssembler = LinkTest;

TEST_F(LineAssembler, PassesOnALineOf95CharactersInFull)
{
  start();
  // 4 + 91 = 95 characters, which fill line_buffer[96] together with the closing NUL. The last
  // comma stands right after the number, so the frame check must reject the line, and that count
  // shows it arrived.
  const std::string line = "S,1," + std::string(91U, '0');

  feed(line + "\r\n");

  EXPECT_EQ(line_overflows, 0U) << "a line may hold 95 characters";
  EXPECT_EQ(invalid_lines, 1U) << "the 95 characters reached the frame check (which rejects them)";
  EXPECT_EQ(std::string(line_buffer), line) << "the line is passed on in full";
}

TEST_F(LineAssembler, DropsALineOf96CharactersAndTakesTheNextLine)
{
  start();

  // 4 + 92 = 96 characters, one more than fits beside the NUL.
  feed("S,1," + std::string(92U, '0') + "\r\n" + f2 + "\r\n");

  EXPECT_EQ(line_overflows, 1U) << "the 96th character makes the line over-long";
  EXPECT_EQ(invalid_lines, 0U) << "an over-long line is not passed on";
  EXPECT_EQ(replies(), std::vector<std::string>{a2}) << "the line after the terminator is processed normally";
}

TEST_F(LineAssembler, CountsEveryNonPrintableByteAndDiscardsItsLine)
{
  start();

  // The counter is wider than a byte because a uint8_t could never exceed 0xFF and the loop would
  // not end. 256 values less 95 printable ones, CR and LF leave 159 lines.
  for (uint32_t b = 0U; b <= 0xFFU; b++)
  {
    if ((b >= 0x20U && b <= 0x7EU) || b == '\r' || b == '\n')
    {
      continue;
    }
    SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << b);
    // Taken anew for each byte, so a failure points to the byte that caused it. A rise of exactly
    // 1 also rules out a second count by the frame check.
    const uint32_t before = invalid_lines;
    std::string line = "S,1,0A";
    line.push_back(static_cast<char>(b));
    feed(line + ",4D\r\n");
    EXPECT_EQ(invalid_lines, before + 1U) << "a byte outside 0x20 to 0x7E counts once in invalid_lines";
  }
  EXPECT_TRUE(replies().empty()) << "a line with a non-printable byte is not passed on";

  feed(f1 + "\r\n");
  EXPECT_EQ(replies(), std::vector<std::string>{a1});
}

TEST_F(LineAssembler, CountsANonPrintableByteInsideAnOverLongLine)
{
  start();

  // The NUL is added as a char, because inside a literal it would end the text. The 96th x raises
  // line_overflows and starts the discarding; the NUL then counts in invalid_lines.
  feed(std::string(100U, 'x') + '\0' + "yy\r\n" + f1 + "\r\n");

  EXPECT_EQ(line_overflows, 1U);
  EXPECT_EQ(invalid_lines, 1U) << "a non-printable byte counts also while the line is being discarded";
  EXPECT_EQ(replies(), std::vector<std::string>{a1});
}

struct Resync
{
  const char *what;
  std::string before; /* fed before the resynchronisation */
  std::string after;  /* fed after it */
  std::vector<std::string> replies;
  uint32_t invalid_lines;
};

void PrintTo(const Resync &r, std::ostream *out)
{
  *out << r.what;
}

class LineAfterResync : public LinkTest, public ::testing::WithParamInterface<Resync>
{
};

TEST_P(LineAfterResync, DropsEverythingUpToTheNextTerminator)
{
  const Resync &r = GetParam();
  start();
  feed(r.before);

  loss_epoch = loss_epoch + 1U; /* a byte lost in the ring */
  // One pass lets the main loop notice the new epoch before any byte of r.after is queued.
  run(1U);
  EXPECT_EQ(line_discard, 1U);

  feed(r.after);
  EXPECT_EQ(replies(), r.replies);
  EXPECT_EQ(invalid_lines, r.invalid_lines);
  EXPECT_EQ(line_discard, 0U);
}

// In the second case the LF must end the discarding and not be swallowed as the partner of the
// earlier CR; otherwise f2 would be dropped too and a2 would be missing. An \x escape takes every
// hexadecimal digit that follows, so a digit or a letter from a to f right after \x01 would change
// the byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineAfterResync,
    ::testing::Values(
        Resync{"the line in progress and its rest are dropped uncounted", "S,1,0A", ",4D\r\n" + f2 + "\r\n", {a2}, 0U},
        Resync{"an LF belonging to a CR before the reset is the next terminator", f1 + "\r", "\n" + f2 + "\r\n",
               {a1, a2}, 0U},
        Resync{"a non-printable byte still counts while discarding", "S,1", "x\x01y\r" + f2 + "\r\n", {a2}, 1U}));

} // namespace
} // namespace korvel::test
