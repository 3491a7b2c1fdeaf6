// Data watchpoints and the system reset, as a debugger uses them on the
// board: a watched access stops the run after its instruction, and a reset
// starts the firmware again while RAM and time go on.
#include "board_fixture.hpp"

#include "korvel/emu/peripherals/usart.hpp"

namespace korvel::board_test {
namespace {

constexpr std::uint32_t kUsart1 = 0x40013800U;
constexpr std::uint32_t kRdr = kUsart1 + 0x24U;
constexpr std::uint32_t kTdr = kUsart1 + 0x28U;

class WatchpointTest : public BoardTest {
 protected:
  Watchpoint on_symbol(const char* name, WatchKind kind) {
    const Symbol s = board().symbol_or_throw(name);
    return Watchpoint{s.address, s.size, kind};
  }
};

TEST_P(WatchpointTest, AWriteWatchpointStopsAfterTheStoreWithTheNewValueInMemory) {
  boot();
  const Watchpoint w = on_symbol("accepted_lines", WatchKind::Write);
  board().add_watchpoint(w);
  board().send("S,7,0A1B,C6\r\n");
  const RunResult r = board().run_for(milliseconds(10));
  ASSERT_EQ(r.reason, StopReason::Watchpoint) << describe_stop(r);
  EXPECT_EQ(board().watchpoint_hit(), w);
  EXPECT_EQ(word("accepted_lines"), 1U) << "the store has completed when the run stops";
  EXPECT_EQ(r.pc, board().reg(CoreReg::PC));
  // Going on from the stop, the board answers as it would have.
  board().remove_watchpoint(w);
  settle();
  EXPECT_EQ(board().transmitted_text(), "A,7,C6\r\n");
}

TEST_P(WatchpointTest, EachKindStopsOnTheAccessesItWatchesOnly) {
  struct Case {
    const char* what;
    Watchpoint watchpoint;
    bool stops;
  };
  const Case cases[] = {
      {"a read of RDR (the receive handler)", {kRdr, 4, WatchKind::Read}, true},
      {"a write of RDR (nobody writes it)", {kRdr, 4, WatchKind::Write}, false},
      {"any access of TDR (the reply)", {kTdr, 4, WatchKind::Access}, true},
      {"a read of TDR (nobody reads it)", {kTdr, 4, WatchKind::Read}, false},
      {"one byte inside the word", {kRdr + 1U, 1, WatchKind::Read}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot();
    board().add_watchpoint(c.watchpoint);
    board().send("S,7,0A1B,C6\r\n");
    const RunResult r = board().run_for(milliseconds(10));
    if (c.stops) {
      ASSERT_EQ(r.reason, StopReason::Watchpoint) << describe_stop(r);
      EXPECT_EQ(board().watchpoint_hit(), c.watchpoint);
    } else {
      EXPECT_EQ(r.reason, StopReason::TimeReached) << describe_stop(r);
      EXPECT_EQ(board().transmitted_text(), "A,7,C6\r\n");
    }
  }
}

TEST_P(WatchpointTest, TheIdleSkipPausesWhileAnyWatchpointIsSetAndEachAddedOneNeedsItsRemoval) {
  boot();
  const Watchpoint w = on_symbol("accepted_lines", WatchKind::Write);
  board().add_watchpoint(w);
  board().add_watchpoint(w);
  const std::uint64_t skips_before = board().machine().idle_skip_stats().skips;
  ASSERT_EQ(board().run_for(milliseconds(5)).reason, StopReason::TimeReached);
  EXPECT_EQ(board().machine().idle_skip_stats().skips, skips_before) << "no pass is skipped while watching";
  board().remove_watchpoint(w);
  board().send("S,7,0A1B,C6\r\n");
  EXPECT_EQ(board().run_for(milliseconds(10)).reason, StopReason::Watchpoint) << "one of the two is still set";
  board().remove_watchpoint(w);
  settle();
  ASSERT_EQ(board().run_for(milliseconds(5)).reason, StopReason::TimeReached);
  EXPECT_GT(board().machine().idle_skip_stats().skips, skips_before) << "the skip is back once none is set";
}

TEST_P(WatchpointTest, ASystemResetStartsTheFirmwareAgainWhileRamAndTimeGoOn) {
  boot();
  ASSERT_EQ(exchange("S,7,0A1B,C6\r\n"), "A,7,C6\r\n");
  const Time before = board().now();
  board().system_reset();
  EXPECT_EQ(board().now(), before);
  EXPECT_EQ(word("accepted_lines"), 1U) << "RAM keeps its contents through the reset";
  EXPECT_EQ(board().reg(CoreReg::PC), board().symbol_or_throw("Reset_Handler").address);
  EXPECT_EQ(board().usart1().cr1(), 0U) << "the models are back at their reset state";
  const RunResult r = board().run_until([this] { return (board().usart1().cr1() & kUsartCr1Rxneie) != 0U; },
                                        milliseconds(50));
  ASSERT_EQ(r.reason, StopReason::Condition) << describe_stop(r);
  EXPECT_EQ(word("accepted_lines"), 0U) << "the start-up code cleared the counters";
  board().clear_transmitted();
  EXPECT_EQ(exchange("S,8,0A,54\r\n"), "A,8,54\r\n");
}

INSTANTIATE_TEST_SUITE_P(Images, WatchpointTest, ::testing::Values(kChunk, kByte, kChunkCycles), image_name);

}  // namespace
}  // namespace korvel::board_test
