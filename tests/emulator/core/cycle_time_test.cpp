// Cycle-approximate time in the machine: what the code hook, the bus
// callbacks and the exception model hand the cost model, seen in the time
// and the cycle counts of a probe whose sequences have published costs
// (probes/cycles.S). The costs themselves are cycle_model_test's.
#include <gtest/gtest.h>

#include <string>

#include "probe_fixture.hpp"

namespace korvel::emu {
namespace {

constexpr Time kCycle = ticks_per_cycle(8'000'000U);  // the machine's clock from reset
constexpr Time kMs = kTicksPerSecond / 1000U;
constexpr std::uint32_t kRegisterAddress = 0x40000000U;  // on APB1

// One register on APB1 that reads 0.
class ApbRegister final : public Peripheral {
 public:
  std::string_view name() const override { return "APB1 REGISTER"; }
  std::uint32_t base() const override { return kRegisterAddress; }
  std::uint32_t size() const override { return 0x400U; }
  ReadResult read(std::uint32_t, unsigned) override { return std::uint32_t{0}; }
  WriteResult write(std::uint32_t, unsigned, std::uint32_t) override { return std::nullopt; }
  void reset() override {}
  bool read_is_pure(std::uint32_t) const override { return true; }
};

class CycleTimeTest : public ProbeTest {
 protected:
  void load_probe(Timing timing) { load("cycles", MachineOptions{.timing = timing}, &apb_); }

  void run_to(const char* label) {
    m().add_breakpoint(sym(label));
    ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint) << label;
    m().clear_breakpoints();
  }

  // Core cycles from here to the breakpoint at `to`.
  std::uint64_t cycles_to(const char* to) {
    const Time start = m().now();
    run_to(to);
    return (m().now() - start) / kCycle;
  }
  // The same from the breakpoint at `from`.
  std::uint64_t cycles(const char* from, const char* to) {
    run_to(from);
    return cycles_to(to);
  }

  ApbRegister apb_;
};

TEST_F(CycleTimeTest, ABranchPaysThePipelineRefillOnlyWhenTaken) {
  load_probe(Timing::Cycles);
  // Ten passes of ADDS, CMP, BNE: the branch is taken nine times (1 + 1).
  EXPECT_EQ(cycles("loop_start", "loop_done"), 10U * 3U + 9U);
  load_probe(Timing::Instructions);
  EXPECT_EQ(cycles("loop_start", "loop_done"), 30U);
}

TEST_F(CycleTimeTest, InstructionsFailingTheirConditionInAnItBlockCostACycleEach) {
  load_probe(Timing::Cycles);
  // MOVS, CMP, ITT and two condition-failed MOVs.
  EXPECT_EQ(cycles("loop_done", "it_done"), 5U);
  load_probe(Timing::Instructions);
  EXPECT_EQ(cycles("loop_done", "it_done"), 5U) << "a condition-failed instruction is an instruction";
}

TEST_F(CycleTimeTest, ALoadCostsByWhereItsDataLies) {
  struct Case {
    const char* what;
    unsigned wait_states;
    std::uint32_t pclk1_hz;
    bool to_flash;  // else to the APB1 register
    std::uint64_t more_than_sram;
  };
  const Case cases[] = {
      {"flash at 0 wait states", 0, 8'000'000U, true, 0},
      {"flash at 2 wait states", 2, 8'000'000U, true, 2},
      {"APB1 at HCLK", 0, 8'000'000U, false, 2},
      {"APB1 at half of HCLK", 0, 4'000'000U, false, 4},
  };
  load_probe(Timing::Cycles);
  const std::uint32_t sram_word = sym("sram_word");
  const std::uint32_t flash_word = sym("flash_word");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto load_cycles = [&](std::uint32_t address) {
      load_probe(Timing::Cycles);
      m().set_flash_timing(c.wait_states, true);
      m().set_bus_clocks(8'000'000U, c.pclk1_hz, 8'000'000U);
      run_to("data_load");
      m().set_reg(CoreReg::R2, address);
      return cycles_to("data_done");
    };
    const std::uint64_t sram = load_cycles(sram_word);
    EXPECT_EQ(sram, 3U) << "LDR 2, NOP 1";
    EXPECT_EQ(load_cycles(c.to_flash ? flash_word : kRegisterAddress), sram + c.more_than_sram);
  }
}

TEST_F(CycleTimeTest, ExceptionEntryReturnAndTailChainCountToTheHandlers) {
  const unsigned irq0 = exception::irq(0);
  const unsigned irq1 = exception::irq(1);
  load_probe(Timing::Cycles);
  run_to("thread_done");
  m().run_for(kMs / 10U);
  ASSERT_EQ(m().exception_entries().at(irq0), 1U);
  ASSERT_EQ(m().exception_entries().at(irq1), 1U);
  // Stacking 12; LDR 2, MOVS 1, STR 2; BX LR to EXC_RETURN 1 + 1.
  EXPECT_EQ(m().cycle_counts().handler.at(irq0), 12U + 5U + 2U);
  // The chain 6 in place of IRQ0's unstacking and IRQ1's stacking; BX LR 2; unstacking 10.
  EXPECT_EQ(m().cycle_counts().handler.at(irq1), 6U + 2U + 10U);
  EXPECT_EQ(m().counts().handler.at(irq0), 4U);
  const CycleCounts c = m().cycle_counts();
  EXPECT_EQ(c.total, c.thread + c.masked + c.handler_total());
  EXPECT_EQ(c.total * kCycle, m().now()) << "all time is the cycles charged";

  load_probe(Timing::Instructions);
  run_to("thread_done");
  m().run_for(kMs / 10U);
  EXPECT_EQ(m().cycle_counts().handler.at(irq0), 4U) << "one cycle per instruction, entry and return take none";
}

TEST_F(CycleTimeTest, AnInterruptOfAnFpThreadWhoseHandlerUsesNoFpCostsThePlainEntryUnderLazyStacking) {
  load("lazy_fp", MachineOptions{.timing = Timing::Cycles});
  m().add_breakpoint(sym("lazy_done"));
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint) << (m().fault() ? m().fault()->message : "");
  // Stacking 12 (the FP part reserved, not written); BX LR 1 + 1; unstacking 10.
  EXPECT_EQ(m().cycle_counts().handler.at(exception::irq(0)), 12U + 2U + 10U);
}

}  // namespace
}  // namespace korvel::emu
