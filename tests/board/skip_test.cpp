// The exact idle skip: a run with it and a run without it give the same
// transmitted bytes at the same times, the same LED history, the same link
// words and the same instruction counts; under cycle-approximate time
// also the same cycle counts.
#include "board_fixture.hpp"

namespace korvel::board_test {
namespace {

struct Trace {
  std::vector<LineByte> transmitted;
  std::vector<Level> led;
  LinkWords words;
  InstructionCounts counts;
  CycleCounts cycles;
  std::map<unsigned, std::uint64_t> entries;
  Time end = 0;
  std::uint32_t pc = 0;
};

// `detour`: the firmware first runs two instructions from SRAM (as code a
// debugger put there) that branch back to where it was; the engine then
// reaches RAM another way for the rest of the run.
Trace run_traffic(const Image& image, bool skip, bool detour = false, Timing timing = Timing::Instructions) {
  Board b(BoardOptions{.idle_skip = skip, .timing = timing});
  b.load_elf(image.path);
  b.run_for(milliseconds(5));
  if (detour) {
    constexpr std::uint32_t kScratch = 0x20009000U;
    const std::uint32_t back = b.reg(CoreReg::PC) | 1U;
    // ldr r0, [pc, #0]; bx r0; .word back
    b.write_memory(kScratch, std::vector<std::uint8_t>{0x00, 0x48, 0x00, 0x47, static_cast<std::uint8_t>(back),
                                                       static_cast<std::uint8_t>(back >> 8U),
                                                       static_cast<std::uint8_t>(back >> 16U),
                                                       static_cast<std::uint8_t>(back >> 24U)});
    b.set_reg(CoreReg::PC, kScratch);
  }
  // Back-to-back frames, a gap, a framing error, an overlong line, a
  // rejected line and bytes spread out in time.
  for (std::uint32_t seq = 0; seq < 6; ++seq) {
    b.send(protocol::request_line(seq, "0A1B"));
  }
  b.run_for(milliseconds(8));
  std::vector<LineByte> faulty;
  for (char c : protocol::request_line(7, "FF")) {
    faulty.push_back(LineByte{static_cast<std::uint8_t>(c), faulty.size() == 3 ? ByteFault::Framing : ByteFault::None, 0});
  }
  b.send(faulty);
  b.send(std::string(100, 'y') + "\r\n" + "S,1,0A,4E\r\n");
  b.send_with_gaps(protocol::request_line(8, "00"), b.bit_time() * 7U);
  b.run_for(milliseconds(20));
  Trace t;
  t.transmitted = b.transmitted();
  t.led = b.led_history();
  t.words = read_link_words(b);
  t.counts = b.counts();
  t.cycles = b.cycle_counts();
  t.entries = b.exception_entries();
  t.end = b.now();
  t.pc = b.reg(CoreReg::PC);
  return t;
}

using SkipTest = ::testing::TestWithParam<Image>;

void expect_same(const Trace& with, const Trace& without) {
  ASSERT_GT(with.counts.skipped, with.counts.total / 2U) << "the skip must take most of the idle time";
  EXPECT_EQ(without.counts.skipped, 0U);
  ASSERT_EQ(with.transmitted.size(), without.transmitted.size());
  for (std::size_t i = 0; i < with.transmitted.size(); ++i) {
    EXPECT_EQ(with.transmitted[i].value, without.transmitted[i].value) << "byte " << i;
    EXPECT_EQ(with.transmitted[i].start, without.transmitted[i].start) << "start bit of byte " << i;
    EXPECT_EQ(with.transmitted[i].end, without.transmitted[i].end) << "stop bit of byte " << i;
  }
  EXPECT_GT(with.transmitted.size(), 40U) << "the traffic must have been answered";
  ASSERT_EQ(with.led.size(), without.led.size());
  for (std::size_t i = 0; i < with.led.size(); ++i) {
    EXPECT_EQ(with.led[i].time, without.led[i].time);
    EXPECT_EQ(with.led[i].high, without.led[i].high);
  }
  for (const auto& [name, value] : without.words.words) {
    EXPECT_EQ(with.words[name], value) << name;
  }
  EXPECT_EQ(with.counts.total, without.counts.total);
  EXPECT_EQ(with.counts.thread, without.counts.thread);
  EXPECT_EQ(with.counts.masked, without.counts.masked);
  EXPECT_EQ(with.counts.handler, without.counts.handler);
  EXPECT_EQ(with.counts.longest_masked_window, without.counts.longest_masked_window);
  EXPECT_EQ(with.cycles.total, without.cycles.total);
  EXPECT_EQ(with.cycles.thread, without.cycles.thread);
  EXPECT_EQ(with.cycles.masked, without.cycles.masked);
  EXPECT_EQ(with.cycles.handler, without.cycles.handler);
  EXPECT_EQ(with.entries, without.entries);
  EXPECT_EQ(with.end, without.end);
  EXPECT_EQ(with.pc, without.pc);
}

TEST_P(SkipTest, SkippingIdlePassesChangesNothingThatCanBeSeen) {
  expect_same(run_traffic(GetParam(), true), run_traffic(GetParam(), false));
}

TEST_P(SkipTest, SkippingStaysExactAfterCodeRanFromSram) {
  expect_same(run_traffic(GetParam(), true, true), run_traffic(GetParam(), false, true));
}

TEST_P(SkipTest, SkippingStaysExactUnderCycleTime) {
  const Trace with = run_traffic(GetParam(), true, false, Timing::Cycles);
  expect_same(with, run_traffic(GetParam(), false, false, Timing::Cycles));
  EXPECT_GT(with.cycles.total, with.counts.total) << "flash wait states and loads cost more than a cycle each";
  EXPECT_GT(with.cycles.skipped, with.cycles.total / 2U);
}

TEST_P(SkipTest, SkippingStaysExactUnderCycleTimeAfterCodeRanFromSram) {
  expect_same(run_traffic(GetParam(), true, true, Timing::Cycles), run_traffic(GetParam(), false, true, Timing::Cycles));
}

// A run until the host has the acknowledgement returns at the same time:
// the host end's events are not run ahead of the core while a condition
// is watched.
TEST_P(SkipTest, RunUntilTheHostHasAnAnswerEndsAtTheSameTime) {
  auto answered_at = [&](bool skip) {
    Board b(BoardOptions{.idle_skip = skip});
    b.load_elf(GetParam().path);
    b.run_for(milliseconds(5));
    b.send(protocol::request_line(0, "0A1B"));
    const RunResult r = b.run_until([&] { return b.transmitted_text().ends_with("\n"); }, milliseconds(20));
    EXPECT_EQ(r.reason, StopReason::Condition);
    return b.now();
  };
  EXPECT_EQ(answered_at(true), answered_at(false));
}

// Under back-to-back requests the main loop is proved again after each
// byte taken (the ring index moved on), the transmit polling loop after
// each byte sent; a backlog of bytes taken after a reply and the code that
// builds the reply (a string search, the formatting) cost only a few
// snapshots more per request. The counts are those of a fixed run.
TEST_P(SkipTest, BackToBackRequestsTakeFewSnapshotsPerByteOnTheLine) {
  Board b(BoardOptions{.idle_skip = true});
  b.load_elf(GetParam().path);
  b.run_for(milliseconds(5));
  std::size_t received = 0;
  for (std::uint32_t seq = 0; seq < 40; ++seq) {
    const std::string line = protocol::request_line(seq, "0A1B");
    received += line.size();
    b.send(line);
  }
  const std::uint64_t before = b.machine().idle_skip_stats().snapshots;
  b.run_for(milliseconds(80));
  const std::uint64_t snapshots = b.machine().idle_skip_stats().snapshots - before;
  const std::size_t on_the_line = received + b.transmitted().size();
  ASSERT_GT(b.transmitted().size(), 40U * 8U) << "every request must have been answered";
  EXPECT_LT(snapshots, on_the_line);
}

INSTANTIATE_TEST_SUITE_P(Images, SkipTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
