// The checksum study on frames worked out by hand, and facts of the 8-bit
// sum that hold for every frame of a sample.
#include "blind_spots.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvel/protocol/frame.hpp"

namespace korvel::checksum {
namespace {

struct Worked {
  const char* frame;
  Corruption corruption;
  std::uint64_t tried, undetected, same_ack;
};

void PrintTo(const Worked& w, std::ostream* out) { *out << w.frame << ", " << describe(w.corruption); }

class WorkedFrame : public ::testing::TestWithParam<Worked> {};

TEST_P(WorkedFrame, CountsWhatTheSumMisses) {
  const Worked& w = GetParam();
  const Tally t = measure(w.frame, w.corruption);
  EXPECT_EQ(t.tried, w.tried);
  EXPECT_EQ(t.undetected, w.undetected);
  EXPECT_EQ(t.same_ack, w.same_ack);
}

INSTANTIATE_TEST_SUITE_P(
    ByHand, WorkedFrame,
    ::testing::Values(
        // Only D -> d in the checksum passes: a flip in the summed part moves
        // the sum by a power of two.
        Worked{"S,1,0A,4D", Corruption::bit_flip, 72, 1, 1},
        Worked{"S,1,0A,4D", Corruption::replaced, 9 * 255, 1, 1},
        // Of the six swaps of different neighbours only 41 -> 14 gives a frame,
        // with another sequence number.
        Worked{"S,41,,10", Corruption::adjacent_swap, 6, 1, 0},
        // Of its eight swaps, 0A -> A0 keeps the sum and the acknowledgement.
        Worked{"S,1,0A,4D", Corruption::adjacent_swap, 8, 1, 1},
        Worked{"S,1,0A,4D", Corruption::dropped, 9, 0, 0},
        Worked{"S,1,0A,4D", Corruption::doubled, 9, 0, 0}));

std::uint64_t letters_in_checksum(const std::string& frame) {
  std::uint64_t letters = 0;
  for (const char c : frame.substr(frame.size() - 2)) {
    letters += (c >= 'A' && c <= 'F') ? 1U : 0U;
  }
  return letters;
}

TEST(EveryFrame, PassesOneCharacterChangesOnlyAsTheChecksumsOtherCase) {
  for (const std::string& frame : sample_frames(60, 7)) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(measure(frame, Corruption::bit_flip).undetected, letters_in_checksum(frame));
    EXPECT_EQ(measure(frame, Corruption::replaced).undetected, letters_in_checksum(frame));
    EXPECT_EQ(measure(frame, Corruption::replaced).same_ack, letters_in_checksum(frame));
  }
}

TEST(EveryFrame, CatchesEveryDroppedOrDoubledCharacter) {
  for (const std::string& frame : sample_frames(60, 8)) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(measure(frame, Corruption::dropped).undetected, 0U);
    EXPECT_EQ(measure(frame, Corruption::doubled).undetected, 0U);
  }
}

TEST(Sample, IsValidFramesOfEveryShapeAndRepeatsForASeed) {
  const auto frames = sample_frames(400, 3);
  EXPECT_EQ(frames, sample_frames(400, 3));
  EXPECT_NE(frames, sample_frames(400, 4));
  std::size_t empty_payloads = 0, full_payloads = 0;
  for (const std::string& frame : frames) {
    const auto request = protocol::parse_request(frame);
    ASSERT_TRUE(request.has_value()) << frame;
    empty_payloads += request->payload.empty() ? 1U : 0U;
    full_payloads += request->payload.size() == protocol::kMaxPayloadDigits ? 1U : 0U;
  }
  EXPECT_GT(empty_payloads, 0U);
  EXPECT_GT(full_payloads, 0U);
}

TEST(Measure, RefusesALineThatIsNoFrame) {
  EXPECT_THROW((void)measure("S,1,0A,4E", Corruption::bit_flip), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::checksum
