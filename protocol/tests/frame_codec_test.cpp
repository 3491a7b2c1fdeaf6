// The host frame codec against the shared table of lines: it names the
// same first broken rule and prescribes the same reply as the board.
#include <gtest/gtest.h>

#include <string>

#include "korvel/protocol/frame.hpp"
#include "korvel/protocol/frame_cases.hpp"

namespace korvel::protocol {
namespace {

// Runs the host codec over kFrameCases, one test per table entry, then probes what a table cannot:
// rule names, very short lines, the builders and the acknowledgement parser. Each table line goes
// separately through check_line and expected_reply, and the reply back through parse_ack, so the
// verdict, the reply and the parser have to agree on sequence and checksum.
class FrameCaseTest : public ::testing::TestWithParam<FrameCase> {};

// Several entries can share a rule, so the index keeps the test names unique, as GoogleTest
// requires.
std::string printable_name(const ::testing::TestParamInfo<FrameCase>& info) {
  return std::to_string(info.index) + "_" + std::string(rule_name(info.param.rule));
}

TEST_P(FrameCaseTest, TheCodecNamesTheFirstBrokenRuleAndTheReply) {
  const FrameCase& c = GetParam();
  const FrameCheck check = check_line(c.line);
  // Comparing names makes a failure readable; the round trip in FrameRules shows that no two rules
  // share one.
  EXPECT_EQ(rule_name(check.rule), rule_name(c.rule));
  const auto reply = expected_reply(c.line);
  if (c.rule == FrameRule::accepted) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, std::string(c.reply) + "\r\n");
    const auto ack = parse_ack(*reply);
    ASSERT_TRUE(ack.has_value()) << "the prescribed reply parses as an acknowledgement";
    EXPECT_EQ(ack->sequence, check.request.sequence);
    EXPECT_EQ(ack->checksum, check.request.checksum);
  } else {
    EXPECT_FALSE(reply.has_value()) << "a rejected line gets no reply";
    EXPECT_TRUE(c.reply.empty()) << "the table gives a reply only to accepted lines";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameCaseTest, ::testing::ValuesIn(kFrameCases), printable_name);

TEST(FrameRules, EveryRuleHasAUniqueNameThatLeadsBackToIt) {
  // The bound is payload_digits, so a rule placed after it in the enum is covered only once the
  // bound moves.
  for (unsigned r = 0; r <= static_cast<unsigned>(FrameRule::payload_digits); ++r) {
    const auto rule = static_cast<FrameRule>(r);
    SCOPED_TRACE(r);
    EXPECT_EQ(rule_named(rule_name(rule)), rule);
    EXPECT_FALSE(rule_text(rule).empty());
  }
  EXPECT_FALSE(rule_named("no_such_rule").has_value());
}

TEST(FrameRules, ATerminatorInsideTheTextIsNamedBeforeAnythingElse) {
  EXPECT_EQ(check_line("S,1,0A,4D\r").rule, FrameRule::terminator);
  // This line breaks the start rule too, since it does not begin with S; the terminator still
  // wins.
  EXPECT_EQ(check_line("\nS,1,0A,4D").rule, FrameRule::terminator);
}

TEST(FrameRules, TheShortestLinesNeverReadPastTheirEnd) {
  // "S,53": the sum of "S" matches, the digits run to the end of the line.
  EXPECT_EQ(check_line("S,53").rule, FrameRule::sequence_end);
  EXPECT_EQ(check_line("S").rule, FrameRule::start);
  EXPECT_EQ(check_line("S,").rule, FrameRule::checksum_field);
  EXPECT_EQ(check_line(",").rule, FrameRule::start);
}

TEST(FrameBuilder, RequestsItMakesAreAcceptedWithTheirNumber) {
  const struct {
    std::uint32_t sequence;
    // Both ends of the 32-bit sequence range, an empty payload, a 64-digit one and lower-case
    // digits, which must come back unchanged.
    std::string payload;
  } cases[] = {{0, ""}, {1, "0A"}, {4294967295U, std::string(64, 'f')}, {77, "00FF"}};
  for (const auto& c : cases) {
    const std::string line = request(c.sequence, c.payload);
    SCOPED_TRACE(line);
    const FrameCheck check = check_line(line);
    ASSERT_EQ(check.rule, FrameRule::accepted);
    EXPECT_EQ(check.request.sequence, c.sequence);
    EXPECT_EQ(check.request.payload, c.payload);
    EXPECT_EQ(request_line(c.sequence, c.payload), line + "\r\n");
  }
  // The bytes of "S,007,0A" add up to 0x1B3, and the low byte B3 is kept; "S,7,0A" would give 53.
  EXPECT_EQ(request("007", "0A"), "S,007,0A,B3") << "leading zeros count in the checksum";
}

TEST(AckParser, AcceptsOnlyTheBoardsExactFormat) {
  EXPECT_EQ(parse_ack("A,1,4D\r\n"), (Ack{1, 0x4D}));
  EXPECT_EQ(parse_ack("A,4294967295,24"), (Ack{4294967295U, 0x24}));
  // In order: lower-case checksum, leading zero, sequence one past 32 bits, no sequence, one
  // checksum digit, wrong letter, text after the CR LF.
  for (const char* bad : {"A,1,4d", "A,01,4D", "A,4294967296,24", "A,,4D", "A,1,4", "B,1,4D", "A,1,4D\r\nA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ack(bad).has_value());
  }
}

}  // namespace
}  // namespace korvel::protocol
