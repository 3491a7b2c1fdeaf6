// What a debugger and a long-running front end do to a board: breakpoints
// on the interrupt handlers, memory access at the edge of the address
// space, and histories drained as they are consumed.
#include "board_fixture.hpp"

#include "korvel/emu/peripherals/serial_line.hpp"

namespace korvel::board_test {
namespace {

class DebugTest : public BoardTest {};

TEST_P(DebugTest, ABreakpointOnAnInterruptHandlerStopsAtItsFirstInstruction) {
  struct Case {
    const char* handler;
    unsigned exception;
  };
  for (const Case c : {Case{"SysTick_Handler", 15U}, Case{"USART1_IRQHandler", exception::irq(Usart::kIrq)}}) {
    SCOPED_TRACE(c.handler);
    boot();
    const Symbol h = board().symbol_or_throw(c.handler);
    board().add_breakpoint(h.address);
    board().send("S,7,0A1B,C6\r\n");
    const RunResult r = board().run_for(milliseconds(5));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << describe_stop(r);
    EXPECT_EQ(r.pc, h.address);
    EXPECT_EQ(board().machine().current_exception(), c.exception) << "stopped after the exception entry";
    // Going on from there, the board answers as it would have.
    board().clear_breakpoints();
    settle();
    EXPECT_EQ(board().transmitted_text(), "A,7,C6\r\n");
  }
}

TEST_P(DebugTest, MemoryAccessPastTheEndOfTheAddressSpaceIsRefused) {
  boot();
  EXPECT_THROW(board().read_u32(0xFFFFFFFCU), std::out_of_range);
  EXPECT_THROW(board().read_memory(0xFFFFFFF0U, 0x20U), std::out_of_range);
  EXPECT_THROW(board().read_memory(0x20000000U, std::size_t{1} << 40U), std::out_of_range) << "before allocating";
  EXPECT_TRUE(board().read_memory(0xFFFFFFFFU, 0U).empty());
  EXPECT_NO_THROW(board().add_breakpoint(0x20000000U));
  EXPECT_NO_THROW(board().add_breakpoint(0));
  board().clear_breakpoints();
  EXPECT_EQ(exchange("S,7,0A1B,C6\r\n"), "A,7,C6\r\n");
}

// A client that drains what it has consumed holds the board's memory
// flat however long the traffic goes on.
TEST_P(DebugTest, DrainedHistoriesStayShortOverALongExchange) {
  boot();
  std::size_t longest = 0;
  for (std::uint32_t seq = 0; seq < 400U; ++seq) {
    const std::string line = protocol::request_line(seq, "0A1B");
    board().send(line);
    if (seq % 20U == 19U) {
      settle();
      longest = std::max({longest, board().transmitted().size(), board().led_history().size(),
                          board().host().sent().size(), board().host().received().size()});
      board().clear_histories();
    }
  }
  settle();
  EXPECT_LE(longest, 20U * 20U) << "at most the bytes of 20 requests between drains";
  EXPECT_EQ(word("accepted_lines"), 400U);
  EXPECT_TRUE(board().host().sent().size() < 20U * 20U);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
