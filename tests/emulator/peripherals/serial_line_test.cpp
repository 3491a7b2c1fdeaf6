/*
 * Queues bytes on the host end of a serial line and lets a fake scheduler play them out, then
 * compares the recorded start, end, fault and index of each byte with times worked out in bits.
 * Nothing is sent until the scheduler advances far enough, so each test queues first, advances
 * past the end of the burst and then looks at the records. The last test joins two lines back to
 * back to check the receiving side as well.
 */
#include "korvel/emu/peripherals/serial_line.hpp"

#include <gtest/gtest.h>

#include "fake_board.hpp"

namespace korvel::emu::testing {
namespace {

constexpr Time kBit = 5000;

// `host` is built from the three members above it, so it must stay declared after them.
struct HostOnly {
  FakeScheduler sched;
  Wire to_board{"rx"};
  Wire from_board{"tx"};
  SerialLine host{sched, to_board, from_board};
};

// A gap is counted from the end of the byte before: b ends at bit 20, so c starts at 23 and ends
// at 33, and d starts at 33 + 20 = 53. Starting half a bit into the time line shows that starts
// are not rounded to whole bits.
TEST(SerialLine, BytesGoBackToBackOrAfterTheirGaps) {
  HostOnly h;
  h.sched.advance(kBit / 2);
  const Time t0 = h.sched.now();
  h.host.send(std::string_view("ab"));
  h.host.send(std::string_view("c"), 3 * kBit);
  const LineByte late[] = {{'d', ByteFault::None, 20 * kBit}};
  h.host.send(late);
  EXPECT_FALSE(h.host.idle());
  h.sched.advance(2 * kMs);
  EXPECT_TRUE(h.host.idle());
  const auto& s = h.host.sent();
  ASSERT_EQ(s.size(), 4U);
  const Time starts[] = {t0, t0 + 10 * kBit, t0 + 23 * kBit, t0 + 53 * kBit};
  for (std::size_t i = 0; i < 4U; ++i) {
    EXPECT_EQ(s[i].start, starts[i]) << "byte " << i;
    EXPECT_EQ(s[i].end, starts[i] + 10 * kBit);
    EXPECT_EQ(s[i].index, i);
  }
  EXPECT_EQ(h.host.bit_time(), kBit);
  EXPECT_EQ(h.host.frame_time(), 10 * kBit);
}

// The first byte is over after 50,000 ticks, long before 1 ms (576,000 ticks), so the two-bit gap
// puts b at 586,000.
TEST(SerialLine, QueuedLaterAByteStartsNoEarlierThanItsQueueing) {
  HostOnly h;
  h.host.send(std::string_view("a"));
  h.sched.advance(1 * kMs);
  h.host.send(std::string_view("b"), 2 * kBit);
  h.sched.advance(1 * kMs);
  ASSERT_EQ(h.host.sent().size(), 2U);
  EXPECT_EQ(h.host.sent()[1].start, 1 * kMs + 2 * kBit) << "the gap counts from when the line was idle and queued";
}

TEST(SerialLine, FramingFaultLeavesABitOfIdleBeforeTheNextByte) {
  HostOnly h;
  h.host.fault_on_byte(0, ByteFault::Framing);
  h.host.send(std::string_view("xy"));
  h.sched.advance(2 * kMs);
  ASSERT_EQ(h.host.sent().size(), 2U);
  EXPECT_EQ(h.host.sent()[0].fault, ByteFault::Framing);
  EXPECT_EQ(h.host.sent()[1].start, h.host.sent()[0].end + kBit);
}

// No time passes between queueing and naming the faults, so bytes 1 and 2 are still waiting. Byte
// 1 ends at bit 20 and byte 2 starts at bit 21.
TEST(SerialLine, FaultCanBeNamedForAByteAlreadyQueued) {
  HostOnly h;
  h.host.send(std::string_view("abc"));
  h.host.fault_on_byte(1, ByteFault::Framing);
  h.host.fault_on_byte(2, ByteFault::Noise);
  h.sched.advance(2 * kMs);
  const auto& s = h.host.sent();
  ASSERT_EQ(s.size(), 3U);
  EXPECT_EQ(s[1].fault, ByteFault::Framing);
  EXPECT_EQ(s[2].fault, ByteFault::Noise);
  EXPECT_EQ(s[2].start, s[1].end + kBit) << "the byte after a framing error moves a bit later";
}

// One bit time in, the first byte is still on the wire. The long advance after the reset would let
// any event left in the scheduler finish that byte and record it.
TEST(SerialLine, ResetForgetsEverythingAndIdlesTheLine) {
  HostOnly h;
  h.host.send(std::string_view("abc"));
  h.sched.advance(kBit);
  h.host.reset();
  EXPECT_TRUE(h.to_board.final_level());
  h.sched.advance(2 * kMs);
  EXPECT_TRUE(h.host.sent().empty());
  EXPECT_EQ(h.host.bytes_queued(), 0U);
  EXPECT_TRUE(h.host.idle());
}


TEST(SerialLine, ItsHistoriesStopAtTheLimitAndCountTheDroppedBytes) {
  FakeScheduler sched;
  Wire to_board{"rx"};
  Wire from_board{"tx"};
  SerialLine host{sched, to_board, from_board, SerialLineOptions{.history_limit = 8}};
  // The wires are swapped, so what this end drives is what `host` listens to. Twenty bytes take
  // 200 bits, about 1.7 ms.
  SerialLine board_end{sched, from_board, to_board, SerialLineOptions{.history_limit = 8}};
  std::uint64_t observed = 0;
  host.on_received([&](const LineByte&) { ++observed; });
  board_end.send(std::string_view("0123456789abcdefghij"));
  sched.advance(5 * kMs);
  ASSERT_EQ(observed, 20U);
  EXPECT_EQ(host.bytes_received(), 20U);
  EXPECT_LE(host.received().size(), 8U);
  EXPECT_EQ(host.received_dropped() + host.received().size(), 20U);
  EXPECT_EQ(host.received().back().index, 19U) << "received bytes are numbered from 0";
  EXPECT_TRUE(std::string("0123456789abcdefghij").ends_with(host.received_text()));
  EXPECT_EQ(board_end.sent_dropped() + board_end.sent().size(), 20U);
  host.reset();
  EXPECT_EQ(host.received_dropped(), 0U);
  EXPECT_EQ(host.bytes_received(), 0U);
}

}  // namespace
}  // namespace korvel::emu::testing
