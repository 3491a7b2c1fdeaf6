// Accesses to peripheral addresses without a model under Unmodelled::Log:
// a read gives 0, a write goes nowhere, each register is logged once with
// its counts, and what the chip would fault on still stops the run. The
// probe (probes/bus.S) touches 0x40000000, where nothing is mapped here.
#include <gtest/gtest.h>

#include <vector>

#include "korvel/emu/unmodelled.hpp"
#include "probe_fixture.hpp"

namespace korvel::emu {
namespace {

// An upper limit for the runs below, which are expected to end earlier at a breakpoint or a bus
// error.
constexpr Time kMs = kTicksPerSecond / 1000U;
constexpr std::uint32_t kJunk = 0xDEADBEEFU;  // in the registers the probe loads into, before it runs

class UnmodelledTest : public ProbeTest {
 protected:
  void start(Unmodelled mode) {
    load("bus", MachineOptions{.unmodelled = mode});
    // Set after loading and before the first instruction, so a 0 found later in one of these
    // registers was put there by the probe.
    for (const CoreReg r : {CoreReg::R1, CoreReg::R2, CoreReg::R3}) m().set_reg(r, kJunk);
  }
};

TEST_F(UnmodelledTest, EachRegisterIsLoggedOnceWithItsCountsAndReadsAsZero) {
  start(Unmodelled::Log);
  // The label lies after the last aligned access and before the unaligned one, so this run ends
  // without a fault.
  m().add_breakpoint(sym("aligned_done"));
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint) << (m().fault() ? m().fault()->message : "");
  // Each first_pc is given relative to the probe's first access. Rows with the same PC come from
  // one instruction that touches several words: the one at first + 16 stores to 0x20, 0x24 and
  // 0x28 of the region, and each word gets its own entry.
  const std::uint32_t first = sym("first_access");
  // Every value written comes from a read of the region: 0, not the junk.
  const std::vector<UnmodelledAccess> expected = {
      {.address = 0x40000000U, .width = 4, .reads = 2, .writes = 0, .first_pc = first},
      {.address = 0x40000004U, .width = 4, .reads = 1, .writes = 1, .first_pc = first + 2U},
      {.address = 0x40000008U, .width = 1, .reads = 1, .writes = 0, .first_pc = first + 4U},
      {.address = 0x4000000CU, .width = 2, .reads = 0, .writes = 1, .first_pc = first + 6U},
      {.address = 0x40000020U, .width = 4, .reads = 0, .writes = 1, .first_pc = first + 16U},
      {.address = 0x40000024U, .width = 4, .reads = 0, .writes = 1, .first_pc = first + 16U},
      {.address = 0x40000028U, .width = 4, .reads = 0, .writes = 1, .first_pc = first + 16U},
      {.address = 0x40000030U, .width = 4, .reads = 1, .writes = 0, .first_pc = first + 20U},
      {.address = 0x40000034U, .width = 4, .reads = 1, .writes = 0, .first_pc = first + 20U},
      {.address = 0x40000038U, .width = 4, .reads = 0, .writes = 1, .first_pc = first + 24U},
      {.address = 0x4000003CU, .width = 4, .reads = 0, .writes = 1, .first_pc = first + 24U},
      {.address = 0x40000040U, .width = 4, .reads = 1, .writes = 0, .first_pc = first + 32U},
  };
  // Vectors compare element by element, so the order of the entries is checked too. The two reads
  // of 0x40000000 share one entry, which keeps the PC of the first.
  EXPECT_EQ(m().unmodelled_accesses(), expected);
  // R1 held the junk value, so 0 shows that the read really loaded the register.
  EXPECT_EQ(m().reg(CoreReg::R1), 0U);
  EXPECT_FALSE(m().fault());
}

TEST_F(UnmodelledTest, AnUnalignedAccessStillStopsTheRunAndIsNotLogged) {
  start(Unmodelled::Log);
  // With no breakpoint set, the run goes on past aligned_done to the access at 0x40000081.
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::BusError);
  ASSERT_TRUE(m().fault());
  EXPECT_EQ(m().fault()->address, 0x40000081U);
  // 0x40000080 is the faulting address rounded down to a word; the access must not appear under
  // that address either.
  for (const UnmodelledAccess& a : m().unmodelled_accesses()) EXPECT_NE(a.address, 0x40000080U);
  EXPECT_EQ(m().unmodelled_accesses().size(), 12U) << "the aligned accesses before it";
}

TEST_F(UnmodelledTest, StopModeLogsNothingAndTheModeChangesBetweenRuns) {
  start(Unmodelled::Stop);
  // In this mode the first access to the unmapped region ends the run, so the log stays empty.
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::BusError);
  EXPECT_TRUE(m().unmodelled_accesses().empty());
  start(Unmodelled::Stop);
  // The machine was loaded in Stop mode. Changing the mode before the run is enough to reach the
  // breakpoint with the same 12 entries, without loading again.
  m().set_unmodelled(Unmodelled::Log);
  m().add_breakpoint(sym("aligned_done"));
  EXPECT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint);
  EXPECT_EQ(m().unmodelled_accesses().size(), 12U);
  m().clear_unmodelled_accesses();
  EXPECT_TRUE(m().unmodelled_accesses().empty());
}

TEST(UnmodelledLines, NameTheChipsBlockAndEveryCount) {
  // Fields left out of a case are 0. The last written value is printed whenever there were writes,
  // even if it is 0 as in the third case, and left out when there were none, as in the first. A
  // count of 1 takes the singular: "1 read", "1 byte".
  const struct {
    UnmodelledAccess access;
    const char* line;
  } cases[] = {
      {{.address = 0x40000024U, .width = 4, .reads = 2, .first_pc = 0x0800008AU},
       "0x40000024 (TIM2), 4 bytes: 2 reads, 0 writes, first at PC 0x0800008A"},
      {{.address = 0x50000400U, .width = 2, .reads = 1, .writes = 1, .first_pc = 0x08000100U, .last_written = 0x1F},
       "0x50000400 (ADC3_4), 2 bytes: 1 read, 1 write, last written 0x0000001F, first at PC 0x08000100"},
      {{.address = 0x40008000U, .width = 1, .writes = 3, .first_pc = 0x20000000U},
       "0x40008000 (no block), 1 byte: 0 reads, 3 writes, last written 0x00000000, first at PC 0x20000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.access), c.line);
}

}  // namespace
}  // namespace korvel::emu
