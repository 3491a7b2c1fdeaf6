// The host's line model against the board's line rules: every line of the
// shared table counted as the board counts it, the terminators, the
// resynchronisation, the longest line and the sequence numbering.
#include "korvel/protocol/line_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/protocol/frame_cases.hpp"

namespace korvel::protocol {
namespace {

// Feeds the bytes one at a time and keeps, in order, each request that a terminator completed.
std::vector<Request> feed(LineModel& model, std::string_view bytes) {
  std::vector<Request> accepted;
  for (const char c : bytes) {
    if (std::optional<Request> r = model.feed(static_cast<std::uint8_t>(c))) accepted.push_back(*r);
  }
  return accepted;
}

// Counts characters and not lines, because the model adds one to invalid_lines for each
// unprintable byte, even while it is discarding.
std::uint64_t unprintable(std::string_view line) {
  return static_cast<std::uint64_t>(std::count_if(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20U || u > 0x7EU;
  }));
}

TEST(LineModel, CountsEveryLineOfTheSharedTableAsTheBoardDoes) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(std::string(c.line));
    // A fresh model per case, so the counts below are absolute and no sequence number carries
    // over.
    LineModel model;
    const std::vector<Request> accepted = feed(model, std::string(c.line) + "\r\n");
    LineCounts expected;
    switch (c.rule) {
      case FrameRule::accepted: expected.accepted_lines = 1U; break;
      case FrameRule::empty: break;
      case FrameRule::printable: expected.invalid_lines = unprintable(c.line); break;
      case FrameRule::length:
        expected.line_overflows = 1U;
        expected.invalid_lines = unprintable(c.line);  // a character outside the range still counts after the cut
        break;
      // The frame rules fail in close_line, which counts a line once however many of them it
      // breaks.
      default: expected.invalid_lines = 1U; break;
    }
    EXPECT_EQ(model.counts(), expected);
    EXPECT_EQ(accepted.size(), c.rule == FrameRule::accepted ? 1U : 0U);
    EXPECT_TRUE(model.line().empty()) << "the terminator ends the line";
    EXPECT_FALSE(model.discarding());
  }
}

// One row of the stream test. The counts follow the field order of LineCounts: {1, 1, 0, 0} is one
// accepted and one invalid line.
struct Stream {
  const char* what;
  std::string bytes;
  LineCounts counts;
  std::string left;  // the line in progress at the end
};
// GoogleTest finds this by argument-dependent lookup and names the row by its description.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.what; }

class LineModelStreams : public ::testing::TestWithParam<Stream> {};

TEST_P(LineModelStreams, EndsLinesAndCountsThemByTheRules) {
  LineModel model;
  (void)feed(model, GetParam().bytes);
  EXPECT_EQ(model.counts(), GetParam().counts);
  EXPECT_EQ(model.line(), GetParam().left);
}

// In the length row the 95 characters fit but are no frame, so they count as invalid; of the 100,
// the 96th counts one overflow and the last four add nothing. The literal after \x01 is split
// because a hexadecimal escape would otherwise take in the digits 0A.
INSTANTIATE_TEST_SUITE_P(
    Terminators, LineModelStreams,
    ::testing::Values(
        Stream{"CR, LF and CR LF each end one line", "S,1,0A,4D\rS,2,0A,4E\nS,3,0A,4F\r\n", {3, 0, 0, 0}, ""},
        Stream{"LF CR is two terminators, the empty line between ignored", "S,1,0A,4D\n\rS,2,0A,4E\r\n", {2, 0, 0, 0},
               ""},
        Stream{"an LF after CR LF ends an empty line", "S,1,0A,4D\r\n\nS,2,0A,4E\n", {2, 0, 0, 0}, ""},
        Stream{"95 characters fit, the 96th overflows and the rest is dropped",
               std::string(95, 'x') + "\r\n" + std::string(100, 'x') + "\r\n", {0, 1, 1, 0}, ""},
        Stream{"a byte outside 0x20 to 0x7E drops the line up to its terminator", "S,1,\x01" "0A,4D\r\nS,2,0A,4E\r\n",
               {1, 1, 0, 0}, ""},
        Stream{"a line without terminator stays in progress", "S,1,0A,4D\r\nS,2", {1, 0, 0, 0}, "S,2"}));

TEST(LineModel, DropsEverythingUpToTheNextTerminatorAfterAResynchronisation) {
  LineModel model;
  (void)feed(model, "S,1,0");
  model.resynchronise();
  EXPECT_TRUE(model.discarding());
  EXPECT_TRUE(feed(model, "A,4D\r\n").empty()) << "the rest of the cut line is not a frame";
  EXPECT_EQ(feed(model, "S,2,0A,4E\r\n").size(), 1U);
  // The dropped line is in none of the counters: its CR only ends the discarding.
  EXPECT_EQ(model.counts(), (LineCounts{1, 0, 0, 0}));
}

TEST(LineModel, ALfRightAfterAResynchronisationIsATerminatorOfItsOwn) {
  LineModel model;
  (void)feed(model, "S,1,0A,4D\r");
  // Were the CR still remembered, the LF below would be swallowed as its second half and S,2 would
  // be dropped too.
  model.resynchronise();
  EXPECT_FALSE(model.after_cr()) << "the recovery forgets the CR";
  EXPECT_EQ(feed(model, "\nS,2,0A,4E\r\n").size(), 1U) << "that LF ended the dropped part";
}

TEST(LineModel, CountsGapsAndRepeatsOfTheSequenceButNotTheFirstFrame) {
  LineModel model;
  (void)feed(model, "S,5,,E0\r\nS,5,,E0\r\nS,6,,E1\r\nS,9,,E4\r\n");
  // The first 5 sets the expectation to 6; the second 5 and the 9, where 7 was due, are the two
  // discontinuities.
  EXPECT_EQ(model.counts().sequence_discontinuities, 2U);
  EXPECT_EQ(model.expected_sequence(), 10U);
  (void)feed(model, "S,4294967295,00,24\r\nS,0,00,3B\r\n");
  EXPECT_EQ(model.counts().sequence_discontinuities, 3U) << "9 to 4294967295 is a gap, 4294967295 to 0 is not";
  EXPECT_EQ(model.expected_sequence(), 1U);
}

}  // namespace
}  // namespace korvel::protocol
