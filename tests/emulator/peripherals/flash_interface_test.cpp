/*
 * Checks the flash access control register against a real Rcc model on a fake time line.
 * FlashInterface is built on the Rcc and judges its wait states by the current SYSCLK, from two
 * sides. An ACR write that does not suit the clock is refused and changes nothing, whereas a clock
 * switch that outruns the wait states is reported through on_fault and kept until reset. LATENCY
 * therefore has to be raised before the switch.
 */
#include "korvel/emu/peripherals/flash_interface.hpp"

#include <gtest/gtest.h>

#include "clock_setup.hpp"
#include "fake_board.hpp"
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu::testing {
namespace {

using namespace rcc_reg;
constexpr std::uint32_t ACR = 0x00;

class FlashTest : public ::testing::Test {
 protected:
  FakeScheduler sched;
  Rcc rcc{sched};
  FlashInterface flash{rcc};
  std::vector<std::string> faults;
  void SetUp() override {
    flash.on_fault([this](const std::string& why) { faults.push_back(why); });
  }
  // PLL from HSI/2 times 16 = 64 MHz, or times 9 = 36 MHz; no crystal needed.
  void switch_to_hsi_pll(std::uint32_t mul_code) {
    modify(rcc, CFGR, PLLSRC_HSE | PLLMUL, mul_code << 18);
    set_bits(rcc, CR, PLLON);
    ASSERT_TRUE(wait_cr(sched, rcc, PLLRDY, true, 2 * kMs));
    modify(rcc, CFGR, SW, SW_PLL);
  }
};

TEST_F(FlashTest, PrefetchStatusFollowsItsEnable) {
  EXPECT_EQ(read32(flash, ACR), 0x30U) << "ACR leaves reset with PRFTBE and PRFTBS";
  write32(flash, ACR, 0x00U);
  EXPECT_EQ(read32(flash, ACR), 0x00U) << "PRFTBS clears with PRFTBE";
  // Only bit 4, the enable, is written; bit 5, the status, follows it, which makes 0x30.
  set_bits(flash, ACR, 0x10U);
  EXPECT_EQ(read32(flash, ACR), 0x30U);
  EXPECT_TRUE(flash.prefetch_enabled());
  modify(flash, ACR, 7U, 2U);
  EXPECT_EQ(read32(flash, ACR), 0x32U) << "a read-modify-write carries PRFTBS back";
  EXPECT_EQ(flash.latency(), 2U);
}

TEST_F(FlashTest, FirmwareBringUpRaisesWaitStatesBeforeTheSwitch) {
  ASSERT_TRUE(bring_up_72mhz(sched, rcc, flash));
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(refusal(flash.write(ACR, 4, 0x31U)), "FLASH ACR: LATENCY 1 is too few wait states for SYSCLK 72 MHz")
      << "lowering the wait states under a fast clock is refused";
  // 0x02 keeps the 2 wait states that 72 MHz needs and clears PRFTBE, so the prefetch rule is the
  // only ground for refusal.
  EXPECT_NE(refusal(flash.write(ACR, 4, 0x02U)).find("PRFTBE can only be changed while SYSCLK is below 24 MHz"),
            std::string::npos);
}

TEST_F(FlashTest, EveryAcceptedAcrWriteIsAnnouncedAndNoRefusedOne) {
  std::vector<std::pair<unsigned, bool>> seen;  // LATENCY, PRFTBE at each announcement
  flash.on_change([&] { seen.emplace_back(flash.latency(), flash.prefetch_enabled()); });
  ASSERT_TRUE(bring_up_72mhz(sched, rcc, flash));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(2U, true)) << "the cycle model must see the wait states of 72 MHz";
  const std::size_t before = seen.size();
  EXPECT_FALSE(refusal(flash.write(ACR, 4, 0x30U)).empty());
  EXPECT_EQ(seen.size(), before) << "a refused write changes nothing";
}

TEST_F(FlashTest, ClockFasterThanTheWaitStatesAllowIsAFault) {
  switch_to_hsi_pll(14U);  // 4 MHz x 16 = 64 MHz with LATENCY 0
  ASSERT_EQ(rcc.sysclk_hz(), 64'000'000U);
  ASSERT_EQ(faults.size(), 1U) << "the switch must be reported";
  EXPECT_EQ(faults[0], "FLASH ACR: LATENCY 0 is too few wait states for SYSCLK 64 MHz (needs 2)");
  EXPECT_EQ(flash.fault(), faults[0]);
  // Reset drops the stored fault although the Rcc still runs at 64 MHz.
  flash.reset();
  EXPECT_FALSE(flash.fault().has_value());
}

TEST_F(FlashTest, OneWaitStateIsEnoughUpTo48MHz) {
  // This must come before the switch, since 36 MHz with LATENCY 0 would be a fault.
  modify(flash, ACR, 7U, 1U);
  switch_to_hsi_pll(7U);  // 4 MHz x 9 = 36 MHz
  ASSERT_EQ(rcc.sysclk_hz(), 36'000'000U);
  EXPECT_TRUE(faults.empty());
}

TEST_F(FlashTest, OtherRegistersAndWidthsAreRefused) {
  EXPECT_EQ(refusal(flash.write(ACR, 4, 0x33U)), "FLASH ACR: LATENCY 3 is reserved");
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(refusal(flash.write(ACR, 4, 0x38U)).rfind("FLASH ACR: HLFCYA is not modelled", 0), 0U);
  EXPECT_EQ(refusal(flash.read(0x04, 4)), "FLASH KEYR: read of a register that is not modelled");
  EXPECT_EQ(refusal(flash.write(0x10, 4, 0x1U)), "FLASH CR: write to a register that is not modelled");
  EXPECT_FALSE(refusal(flash.read(ACR, 1)).empty()) << "ACR takes word accesses only";
}

}  // namespace
}  // namespace korvel::emu::testing
