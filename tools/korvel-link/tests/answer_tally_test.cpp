// The answer accounting of a stress run on a clock of whole microseconds:
// how each answer line is counted against the frames in flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "answer_tally.hpp"

namespace korvel::link {
namespace {

using Micros = std::uint64_t;

// The difference is unsigned, so `to` must not be earlier than `from`.
std::uint64_t microseconds_between(Micros from, Micros to) { return to - from; }

// The tally is given the expected reply with the frame; the checksum field inside `bytes` is only
// filler, and of `bytes` these tests check just the length.
PlannedFrame answered_frame(std::uint32_t sequence, std::string reply) {
  PlannedFrame f;
  f.bytes = "F," + std::to_string(sequence) + ",abcd,00\r\n";
  f.sequence = sequence;
  f.reply = std::move(reply);
  return f;
}

// Feeds `text` to the tally at `at`; returns how many lines answered a
// frame in flight.
int feed(AnswerTally<Micros>& tally, std::string_view text, Micros at) {
  // take_byte() returns true on the byte that completes an answer to a frame in flight, even when
  // the checksum is wrong.
  int answered = 0;
  for (const char c : text) answered += tally.take_byte(c, at) ? 1 : 0;
  return answered;
}

TEST(AnswerTally, AnAcknowledgementInTimeCountsItsLatencyAndFreesTheFrame) {
  RunResult result;
  AnswerTally<Micros> tally(result, 100, &microseconds_between);
  tally.sent(answered_frame(7, "A,7,4D\r\n"), 1'000);
  ASSERT_EQ(tally.in_flight(), 1U);
  EXPECT_EQ(tally.oldest_sent_at(), 1'000U);
  EXPECT_EQ(feed(tally, "A,7,4D\r\n", 1'250), 1);
  EXPECT_EQ(tally.in_flight(), 0U);
  EXPECT_EQ(result.acknowledged, 1U);
  EXPECT_EQ(result.ack_lines, 1U);
  EXPECT_EQ(result.bytes_received, 8U);
  EXPECT_EQ(result.latency_us.count(), 1U);
  // Latency runs from the send at 1000, not from the tally's start at 100: 1250 - 1000 = 250.
  EXPECT_EQ(result.latency_us.max(), 250U);
  EXPECT_EQ(tally.last_activity(), 1'250U);
}

TEST(AnswerTally, ALatencyBeyondThirtyTwoBitsIsKeptAsTheLargestValue) {
  RunResult result;
  AnswerTally<Micros> tally(result, 0, &microseconds_between);
  tally.sent(answered_frame(1, "A,1,4D\r\n"), 0);
  // The low 32 bits of 2^40 are all zero, so plain truncation would report a latency of 0 here.
  feed(tally, "A,1,4D\r\n", Micros{1} << 40);
  EXPECT_EQ(result.latency_us.max(), UINT32_MAX);
}

TEST(AnswerTally, EachAnswerLineLandsInExactlyOneCount) {
  struct Case {
    const char* what;
    const char* line;
    Micros at;                 // the frame (sequence 7, checksum 4D) was sent at 0, time-out 1000
    // A pointer to member lets each row name the one counter that must move.
    std::uint64_t RunResult::*count;
    bool answers_in_flight;
  };
  const Case cases[] = {
      {"right checksum, in time", "A,7,4D\r\n", 999, &RunResult::acknowledged, true},
      {"wrong checksum, in time", "A,7,4E\r\n", 999, &RunResult::wrong, true},
      {"right checksum, after the time-out", "A,7,4D\r\n", 1'000, &RunResult::late, false},
      {"wrong checksum, after the time-out", "A,7,4E\r\n", 1'000, &RunResult::unexpected, false},
      {"a number never sent", "A,8,4D\r\n", 10, &RunResult::unexpected, false},
      {"not an acknowledgement", "hello\r\n", 10, &RunResult::unexpected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result;
    AnswerTally<Micros> tally(result, 0, &microseconds_between);
    tally.sent(answered_frame(7, "A,7,4D\r\n"), 0);
    // Expiry runs before the bytes are fed, as in the stress loop. An age equal to the time-out is
    // already too old: 999 leaves the frame in flight, 1000 makes it missing.
    tally.expire(c.at, 1'000);
    EXPECT_EQ(feed(tally, c.line, c.at), c.answers_in_flight ? 1 : 0);
    EXPECT_EQ(result.*c.count, 1U);
    // The sum shows that the line was not also booked under a second heading.
    EXPECT_EQ(result.acknowledged + result.wrong + result.late + result.unexpected, 1U);
    // A late answer does not take back the missing count; late frames are a part of the missing
    // ones.
    EXPECT_EQ(result.missing, c.at >= 1'000 ? 1U : 0U);
  }
}

TEST(AnswerTally, ALateAcknowledgementCountsOnceAndItsRepeatIsUnexpected) {
  RunResult result;
  AnswerTally<Micros> tally(result, 0, &microseconds_between);
  tally.sent(answered_frame(3, "A,3,4D\r\n"), 0);
  tally.expire(5'000, 1'000);
  // The first line uses up the memory of the expired frame, so the second finds nothing to match.
  feed(tally, "A,3,4D\r\nA,3,4D\r\n", 5'000);
  EXPECT_EQ(result.late, 1U);
  EXPECT_EQ(result.unexpected, 1U);
  EXPECT_EQ(result.missing, 1U);
}

TEST(AnswerTally, ARunOfBytesLongerThanAnyAnswerIsOneUnexpectedLine) {
  RunResult result;
  AnswerTally<Micros> tally(result, 0, &microseconds_between);
  tally.sent(answered_frame(7, "A,7,4D\r\n"), 0);
  // No terminator is sent: passing the length limit is enough to close the run as one unexpected
  // line, and the frame stays in flight.
  feed(tally, std::string(kMaxAnswerLine + 1U, 'x'), 10);
  EXPECT_EQ(result.unexpected, 1U);
  // The line after it is read from its start.
  EXPECT_EQ(feed(tally, "A,7,4D\r\n", 20), 1);
  EXPECT_EQ(result.acknowledged, 1U);
}

TEST(AnswerTally, SilentFramesAreNeverInFlightAndGivingUpMakesTheRestMissing) {
  RunResult result;
  AnswerTally<Micros> tally(result, 0, &microseconds_between);
  PlannedFrame silent = answered_frame(1, "");
  silent.answered = false;
  tally.sent(silent, 0);
  tally.sent(answered_frame(2, "A,2,4D\r\n"), 5);
  tally.sent(answered_frame(3, "A,3,4D\r\n"), 6);
  EXPECT_EQ(result.sent, 3U);
  EXPECT_EQ(result.silent_sent, 1U);
  EXPECT_EQ(result.answered_sent, 2U);
  // The three sequence numbers have one digit each, so the frames are equally long.
  EXPECT_EQ(result.bytes_sent, silent.bytes.size() * 3U);
  EXPECT_EQ(tally.in_flight(), 2U);
  // Sending counts as activity too, so with no answer the last send sets the time.
  EXPECT_EQ(tally.last_activity(), 6U);
  // Needs no clock: what is still in flight becomes missing whatever its age, and the silent
  // frame, never in flight, is left out.
  tally.give_up_in_flight();
  EXPECT_EQ(tally.in_flight(), 0U);
  EXPECT_EQ(result.missing, 2U);
}

}  // namespace
}  // namespace korvel::link
