// What a debugger may do to the machine: read and write memory at any
// address and length, and set breakpoints anywhere, without the machine
// ever touching memory outside the range asked for.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "probe_fixture.hpp"

namespace korvel::emu {
namespace {

constexpr Time kMs = kTicksPerSecond / 1000U;

class DebuggerAccessTest : public ProbeTest {};

// Ranges that pass the end of a memory, of a peripheral block, or 2^32.
TEST_F(DebuggerAccessTest, ARangeOutsideTheMapIsRefusedAndTouchesNothing) {
  load("exceptions");
  struct Case {
    std::uint32_t address;
    std::size_t length;
  };
  const std::array<Case, 9> cases = {{
      {0xFFFFFFFCU, 4},             // wraps to 0 in 32 bits, where flash's alias starts
      {0xFFFFFFFCU, 8},             // wraps into the alias
      {0xFFFFFFFFU, 2},
      {0x0803FFFCU, 8},             // past the end of flash
      {0x0003FFFEU, 4},             // past the end of the alias
      {0x20009FFCU, 8},             // past the end of SRAM
      {0x10001FFEU, 4},             // past the end of CCM RAM
      {0xE000E010U, 8},             // SysTick: a register is at most 4 bytes
      {0x20000000U, 0x100000000U},  // longer than the address space
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.address << " + " << std::dec << c.length);
    if (c.length <= 8U) {
      std::vector<std::uint8_t> out(c.length, 0xA5U);
      EXPECT_THROW(m().read_memory(c.address, out), std::out_of_range);
      EXPECT_EQ(out, std::vector<std::uint8_t>(c.length, 0xA5U)) << "nothing was read";
      const std::vector<std::uint8_t> bytes(c.length, 0x5AU);
      EXPECT_THROW(m().write_memory(c.address, bytes), std::out_of_range);
    } else {
      // A span that claims the length without the memory behind it: the
      // check must come before any byte is touched.
      std::array<std::uint8_t, 4> small{};
      const std::span<std::uint8_t> huge(small.data(), c.length);
      EXPECT_THROW(m().read_memory(c.address, huge), std::out_of_range);
      EXPECT_THROW(m().write_memory(c.address, std::span<const std::uint8_t>(huge)), std::out_of_range);
    }
  }
  std::array<std::uint8_t, 8> flash_start{};
  m().read_memory(0, flash_start);
  EXPECT_EQ(m().read_u32(0), 0x20008000U) << "the alias still holds the vector table";
  EXPECT_EQ(m().run_for(kMs).reason, StopReason::TimeReached) << "and the probe still runs";
  EXPECT_EQ(m().reg(CoreReg::PC), sym("thread_done"));
}

TEST_F(DebuggerAccessTest, AnEmptyRangeIsANoOpAnywhere) {
  load("exceptions");
  for (const std::uint32_t address : {0U, 0x08000000U, 0x20000000U, 0x40000000U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(address);
    EXPECT_NO_THROW(m().read_memory(address, std::span<std::uint8_t>()));
    EXPECT_NO_THROW(m().write_memory(address, std::span<const std::uint8_t>()));
  }
}

TEST_F(DebuggerAccessTest, ABreakpointOnTheFirstInstructionOfAHandlerStopsAfterTheEntry) {
  for (const char* handler : {"irq0", "irq1", "irq2"}) {
    SCOPED_TRACE(handler);
    load("exceptions");
    m().add_breakpoint(sym(handler));
    const RunResult r = m().run_for(kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint);
    EXPECT_EQ(r.pc, sym(handler));
    EXPECT_EQ(m().current_exception(), 16U + static_cast<unsigned>(handler[3] - '0'))
        << "the exception is active: its entry came before the stop";
    EXPECT_EQ(word("log_count"), handler[3] == '0' ? 0U : (handler[3] == '1' ? 1U : 5U))
        << "the handler's first instruction has not run";
    // Going on from the breakpoint runs the handler.
    m().clear_breakpoints();
    EXPECT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
    EXPECT_EQ(word("log_count"), 6U);
  }
}

TEST_F(DebuggerAccessTest, ARunStartingAtABreakpointExecutesItFirst) {
  load("exceptions");
  m().add_breakpoint(sym("irq0"));
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint);
  const RunResult again = m().run_for(kMs);
  EXPECT_EQ(again.reason, StopReason::Breakpoint) << "IRQ0 is entered a second time";
  EXPECT_EQ(again.pc, sym("irq0"));
  EXPECT_EQ(word("irq0_runs"), 1U) << "the first entry ran its handler";
}

TEST_F(DebuggerAccessTest, BreakpointsOutsideFlashAreAcceptedAndStopCodeInSram) {
  load("exceptions");
  EXPECT_NO_THROW(m().add_breakpoint(0));
  EXPECT_NO_THROW(m().add_breakpoint(0xFFFFFFFEU));
  m().clear_breakpoints();
  // movs r0, #1; movs r0, #2; b .   at 0x20009000, above the probe's stack
  constexpr std::uint32_t kCode = 0x20009000U;
  const std::array<std::uint8_t, 6> code = {0x01, 0x20, 0x02, 0x20, 0xFE, 0xE7};
  m().write_memory(kCode, code);
  m().set_reg(CoreReg::PC, kCode);
  m().set_reg(CoreReg::PRIMASK, 1U);
  m().add_breakpoint(kCode + 2U);
  const RunResult r = m().run_for(kMs);
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.pc, kCode + 2U);
  EXPECT_EQ(m().reg(CoreReg::R0), 1U) << "the instruction at the breakpoint has not run";
  m().remove_breakpoint(kCode + 2U);
  EXPECT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
  EXPECT_EQ(m().reg(CoreReg::R0), 2U);
  EXPECT_EQ(m().reg(CoreReg::PC), kCode + 4U);
}

}  // namespace
}  // namespace korvel::emu
