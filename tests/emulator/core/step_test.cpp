// Single steps of the machine with SysTick pending: a normal step enters
// the handler, a step with interrupts masked (a debugger's step) executes
// the next thread instruction and leaves SysTick pending, and still takes
// the SVCall its instruction raises. The probes are in probes/*.S.
#include <gtest/gtest.h>

#include "probe_fixture.hpp"

namespace korvel::emu {
namespace {

// run_for() and hold() take a Time, so the tests write a span as a count of clocks times this.
constexpr Time kCycle = ticks_per_cycle(8'000'000U);  // the machine's clock from reset
// Bit 0 of a code address marks Thumb state. It is ORed into both sides of a comparison, so the
// result does not depend on which side carries it.
constexpr std::uint32_t kThumb = 1U;

class StepTest : public ProbeTest {
 protected:
  // The systick probe in its thread loop with SysTick pending: the core
  // was held for longer than a SysTick period (1000 clocks).
  void thread_with_systick_pending() {
    // Loading the probe anew lets every case of a loop start from the same state, whatever the
    // case before it left active or pending.
    load("systick");
    ASSERT_EQ(m().run_for(5000U * kCycle).reason, StopReason::TimeReached);
    // The timed run can stop inside the SysTick handler. Stepping on until no exception is active
    // puts the core back in thread mode, where a pending SysTick can be taken.
    while (m().current_exception() != 0U) {
      ASSERT_EQ(m().step().reason, StopReason::Step);
    }
    // Two full periods, so the counter passes 0 at least once wherever in a period the stepping
    // stopped.
    m().hold(2000U * kCycle);
    ASSERT_TRUE(m().system_control().pending(exception::kSysTick)) << "SysTick became pending while held";
  }
};

TEST_F(StepTest, AStepTakesAPendingSysTickUnlessItMasksInterrupts) {
  struct Case {
    const char* name;
    StepOptions options;
    bool enters_handler;
  };
  const Case cases[] = {
      {"a normal step", StepOptions{}, true},
      {"a step that masks interrupts", StepOptions{.take_interrupts = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_with_systick_pending();
    const std::uint32_t basepri = m().reg(CoreReg::BASEPRI);
    const std::uint32_t pc = m().reg(CoreReg::PC);
    const InstructionCounts before = m().counts();
    // 15 is SysTick's exception number. The entry is looked up only when count() finds one, so a
    // handler that has not run yet counts as 0 entries.
    const std::uint64_t entries = m().exception_entries().count(15) != 0U ? m().exception_entries().at(15) : 0U;

    const RunResult r = m().step(c.options);

    EXPECT_EQ(r.reason, StopReason::Step);
    EXPECT_EQ(m().reg(CoreReg::BASEPRI), basepri) << "a step leaves BASEPRI as the firmware set it";
    if (c.enters_handler) {
      EXPECT_EQ(m().current_exception(), exception::kSysTick) << "a pending SysTick is taken before the instruction";
      EXPECT_EQ(r.pc | kThumb, sym("systick") | kThumb) << "the step stops at the handler's first instruction";
      EXPECT_EQ(m().counts().total, before.total) << "the entry executes no instruction";
      EXPECT_FALSE(m().system_control().pending(exception::kSysTick));
    } else {
      EXPECT_EQ(m().current_exception(), 0U) << "no interrupt is taken during a step that masks interrupts";
      EXPECT_NE(r.pc, pc) << "the next thread instruction executed";
      // The thread count is compared here, not the total, so an instruction executed in a handler
      // could not stand in for the thread's.
      EXPECT_EQ(m().counts().thread, before.thread + 1U) << "exactly one thread instruction executed";
      EXPECT_EQ(m().exception_entries().count(15) != 0U ? m().exception_entries().at(15) : 0U, entries);
      EXPECT_TRUE(m().system_control().pending(exception::kSysTick)) << "SysTick stays pending";
      // The default options apply again, which shows that masking lasts for one step only and that
      // the pending SysTick was kept, not dropped.
      ASSERT_EQ(m().step().reason, StopReason::Step);
      EXPECT_EQ(m().current_exception(), exception::kSysTick) << "the next normal step takes it";
    }
  }
}

TEST_F(StepTest, AStepThatMasksInterruptsStillTakesTheSvcOfItsInstruction) {
  load("faults");  // the first instruction is SVC #5
  // SVCall comes from the instruction itself, not from an interrupt line, so one step both
  // executes the SVC and enters its handler.
  const RunResult r = m().step(StepOptions{.take_interrupts = false});
  EXPECT_EQ(r.reason, StopReason::Step);
  EXPECT_EQ(m().current_exception(), exception::kSvCall) << "SVCall is taken at once, also with interrupts masked";
  EXPECT_EQ(r.pc | kThumb, sym("svc") | kThumb);
}

TEST_F(StepTest, AStepRunsOneInstructionOfAnItBlockWhetherItsConditionPassesOrFails) {
  load("it_step");
  m().add_breakpoint(sym("it_block"));
  ASSERT_EQ(m().run_for(1000U * kCycle).reason, StopReason::Breakpoint);
  // The breakpoint only served to reach the block. Without it, each stop below has to come from
  // the step itself.
  m().clear_breakpoints();
  // Where the PC must be after each of five steps from it_block: the first lands on it_1, the next
  // three go from label to label, and the last leaves the block.
  const char* const next[] = {"it_1", "it_2", "it_3", "it_4", "it_done"};
  for (const char* label : next) {
    SCOPED_TRACE(label);
    const std::uint64_t before = m().counts().total;
    ASSERT_EQ(m().step().reason, StopReason::Step);
    EXPECT_EQ(m().reg(CoreReg::PC), sym(label));
    // This holds for the step from it_3 to it_4 too: an instruction whose condition fails still
    // counts as one.
    EXPECT_EQ(m().counts().total, before + 1U) << "a step is one instruction";
  }
  EXPECT_EQ(m().reg(CoreReg::R1), 1U);
  EXPECT_EQ(m().reg(CoreReg::R2), 2U);
  EXPECT_EQ(m().reg(CoreReg::R3), 0U) << "the condition-failed MOV did nothing";
  EXPECT_EQ(m().reg(CoreReg::R4), 4U);
}

TEST_F(StepTest, AStepFromAConditionFailedInstructionStopsInsideTheBlock) {
  load("it_step");
  m().add_breakpoint(sym("it_3"));
  ASSERT_EQ(m().run_for(1000U * kCycle).reason, StopReason::Breakpoint);
  m().clear_breakpoints();
  // The mask covers xPSR bits 26:25 and 15:10, the two fields in which the architecture keeps the
  // IT state.
  EXPECT_NE(m().reg(CoreReg::XPSR) & 0x0600FC00U, 0U) << "the IT state is there between the block's instructions";
  // This step starts on the MOV whose condition fails. It must stop at it_4 and not run on to the
  // next instruction that takes effect.
  ASSERT_EQ(m().step().reason, StopReason::Step);
  EXPECT_EQ(m().reg(CoreReg::PC), sym("it_4"));
  ASSERT_EQ(m().step().reason, StopReason::Step);
  EXPECT_EQ(m().reg(CoreReg::PC), sym("it_done"));
  EXPECT_EQ(m().reg(CoreReg::R4), 4U);
}

}  // namespace
}  // namespace korvel::emu
