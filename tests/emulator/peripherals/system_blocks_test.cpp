/*
 * Checks that the PWR and SYSCFG blocks refuse accesses with a message giving the cause. The clock
 * check comes first: with the clock off the register is not even looked up.
 */
#include "korvel/emu/peripherals/system_blocks.hpp"

#include <gtest/gtest.h>

#include "clock_setup.hpp"
#include "fake_board.hpp"
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu::testing {
namespace {

using namespace rcc_reg;

TEST(SystemBlocks, EveryAccessIsRefusedSayingWhy) {
  FakeScheduler sched;
  Rcc rcc{sched};
  Pwr pwr{rcc};
  Syscfg syscfg{rcc};
  EXPECT_EQ(refusal(pwr.read(0x00, 4)), "clock of PWR is off");
  EXPECT_EQ(refusal(syscfg.write(0x00, 4, 0)), "clock of SYSCFG is off");
  // With both clocks on, the same PWR read now gets as far as the register table and is refused
  // there instead.
  set_bits(rcc, APB1ENR, PWREN);
  set_bits(rcc, APB2ENR, SYSCFGEN);
  EXPECT_EQ(refusal(pwr.read(0x00, 4)), "PWR CR: read of a register that is not modelled");
  EXPECT_EQ(refusal(pwr.write(0x04, 4, 0)), "PWR CSR: write to a register that is not modelled");
  EXPECT_EQ(refusal(syscfg.read(0x18, 4)), "SYSCFG CFGR2: read of a register that is not modelled");
  EXPECT_EQ(refusal(syscfg.read(0x20, 4)), "SYSCFG: no register at offset 0x20");
  EXPECT_EQ(pwr.base(), 0x40007000U);
  EXPECT_EQ(syscfg.base(), 0x40010000U);
}

}  // namespace
}  // namespace korvel::emu::testing
