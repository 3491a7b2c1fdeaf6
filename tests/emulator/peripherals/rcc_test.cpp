/*
 * Checks the reset and clock control model: register reset values, oscillator and PLL start-up,
 * the SYSCLK switch, derived bus clocks, peripheral enables and refused writes. Time passes only
 * through the fake scheduler, so a ready flag appears when a test waits for it and the waits can
 * be compared exactly. Most clock tests either run the whole firmware bring-up or repeat its steps
 * in order: oscillator on, PLL configured, PLL on, switch. The refusal tests match the model's
 * messages by text.
 */
#include "korvel/emu/peripherals/rcc.hpp"

#include <gtest/gtest.h>

#include "clock_setup.hpp"
#include "fake_board.hpp"
#include "korvel/emu/peripherals/flash_interface.hpp"

namespace korvel::emu::testing {
namespace {

using namespace rcc_reg;

// The flash interface takes the Rcc and is handed to the bring-up with it; its fault() tells
// whether the clock steps broke a flash rule.
class RccTest : public ::testing::Test {
 protected:
  FakeScheduler sched;
  Rcc rcc{sched};
  FlashInterface flash{rcc};
};

TEST_F(RccTest, RegistersLeaveResetWithTheChipsValues) {
  const struct {
    const char* name;
    std::uint32_t offset;
    std::uint32_t value;
  } cases[] = {
      {"CR", CR, 0x00000083U},       {"CFGR", CFGR, 0},       {"CIR", CIR, 0},
      {"APB2RSTR", APB2RSTR, 0},     {"APB1RSTR", APB1RSTR, 0}, {"AHBENR", AHBENR, 0x00000014U},
      {"APB2ENR", APB2ENR, 0},       {"APB1ENR", APB1ENR, 0}, {"BDCR", BDCR, 0},
      {"CSR", CSR, 0x0C000000U},     {"AHBRSTR", AHBRSTR, 0}, {"CFGR2", CFGR2, 0},
      {"CFGR3", CFGR3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read32(rcc, c.offset), c.value) << "RCC " << c.name << " at reset";
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000U) << "the chip leaves reset on the 8 MHz HSI";
  EXPECT_EQ(rcc.hclk_hz(), 8'000'000U);
  EXPECT_EQ(rcc.pclk1_hz(), 8'000'000U);
  EXPECT_EQ(rcc.pclk2_hz(), 8'000'000U);
  EXPECT_EQ(rcc.usart1_kernel_hz(), 8'000'000U);
}

TEST_F(RccTest, FirmwareBringUpGives72MHzWithApb1At36) {
  ASSERT_TRUE(bring_up_72mhz(sched, rcc, flash)) << "a wait of the clock bring-up ran out";
  EXPECT_EQ(rcc.sysclk_hz(), 72'000'000U);
  EXPECT_EQ(rcc.hclk_hz(), 72'000'000U);
  EXPECT_EQ(rcc.pclk1_hz(), 36'000'000U);
  EXPECT_EQ(rcc.pclk2_hz(), 72'000'000U);
  EXPECT_EQ(rcc.usart1_kernel_hz(), 72'000'000U) << "USART1 runs on PCLK2";
  EXPECT_EQ(rcc.sysclk_source(), ClockSource::Pll);
  EXPECT_EQ(read32(rcc, CFGR) & SWS, SWS_PLL) << "SWS reports the PLL";
  EXPECT_FALSE(flash.fault().has_value());
}

TEST_F(RccTest, OscillatorAndPllBecomeReadyAfterTheirStartUpTimes) {
  set_bits(rcc, CR, HSEON);
  // wait_cr yields the time that passed until the bit had the wanted value, or nothing if the
  // limit ran out.
  const auto hse = wait_cr(sched, rcc, HSERDY, true, 100 * kMs);
  ASSERT_TRUE(hse.has_value()) << "HSERDY must set with a crystal";
  EXPECT_EQ(*hse, rcc.options().hse_startup);
  EXPECT_EQ(*hse, 2 * kMs);
  // The PLL source and factor are written while PLLON is still 0, because the model refuses to
  // change them once it is set.
  modify(rcc, CFGR, PLLSRC_HSE | PLLMUL, PLLSRC_HSE | PLLMUL9);
  set_bits(rcc, CR, PLLON);
  const auto pll = wait_cr(sched, rcc, PLLRDY, true, 2 * kMs);
  ASSERT_TRUE(pll.has_value()) << "PLLRDY must set within the firmware's 2 ms";
  EXPECT_EQ(*pll, 100 * kUs);
  clear_bits(rcc, CR, PLLON);
  // No time is advanced between clearing PLLON and this read, so PLLRDY has to drop at once.
  EXPECT_EQ(read32(rcc, CR) & PLLRDY, 0U) << "PLLRDY clears when PLLON is cleared";
}

TEST_F(RccTest, WithoutCrystalHseNeverBecomesReadyAndBringUpFails) {
  // A second Rcc built without a crystal shares the scheduler with the fixture's one, which stays
  // as it left reset.
  Rcc bare{sched, RccOptions{.hse_present = false}};
  FlashInterface bare_flash{bare};
  set_bits(bare, CR, HSEON);
  EXPECT_FALSE(wait_cr(sched, bare, HSERDY, true, 500 * kMs).has_value()) << "no crystal: HSERDY never sets";
  EXPECT_FALSE(bring_up_72mhz(sched, bare, bare_flash));
  EXPECT_EQ(bare.sysclk_hz(), 8'000'000U) << "SYSCLK stays on the HSI";
}

TEST_F(RccTest, PllFedByMissingHseNeverLocks) {
  rcc.set_hse_present(false);
  set_bits(rcc, CR, HSEON);
  // HSE is chosen as the PLL input. With no crystal that input never becomes ready, so PLLON alone
  // cannot bring PLLRDY.
  modify(rcc, CFGR, PLLSRC_HSE | PLLMUL, PLLSRC_HSE | PLLMUL9);
  set_bits(rcc, CR, PLLON);
  EXPECT_FALSE(wait_cr(sched, rcc, PLLRDY, true, 50 * kMs).has_value());
}

TEST_F(RccTest, SwitchToASourceNotYetReadyTakesEffectWhenItIs) {
  set_bits(rcc, CR, HSEON);
  modify(rcc, CFGR, SW, 1U);  // HSE, not ready yet
  // SW holds the request in bits 1:0 and SWS the source in use in bits 3:2. A request of 1
  // therefore shows as 1 << 2 only once it has taken effect.
  EXPECT_EQ(read32(rcc, CFGR) & SWS, 0U) << "SWS stays on the HSI until the HSE is ready";
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000U);
  // CFGR is not written again after this wait; the pending request completes by itself.
  ASSERT_TRUE(wait_cr(sched, rcc, HSERDY, true, 100 * kMs));
  EXPECT_EQ(read32(rcc, CFGR) & SWS, 1U << 2) << "the switch completes once the HSE is ready";
  EXPECT_EQ(rcc.sysclk_source(), ClockSource::Hse);
}

TEST_F(RccTest, OscillatorsDrivingSysclkStayOn) {
  ASSERT_TRUE(bring_up_72mhz(sched, rcc, flash));
  // The PLL drives SYSCLK and the HSE feeds the PLL, so the write is accepted but both enable bits
  // and both ready bits stay set.
  clear_bits(rcc, CR, PLLON | HSEON);
  EXPECT_EQ(read32(rcc, CR) & (PLLON | HSEON | PLLRDY | HSERDY), PLLON | HSEON | PLLRDY | HSERDY)
      << "the chip keeps HSEON and PLLON while they drive SYSCLK";
}

TEST_F(RccTest, ClockChangeListenersHearSwitchAndPrescalers) {
  int calls = 0;
  rcc.on_clock_change([&] { ++calls; });
  ASSERT_TRUE(bring_up_72mhz(sched, rcc, flash));
  // A lower bound, so the test does not depend on how many steps the bring-up takes.
  EXPECT_GE(calls, 2) << "the switch and the APB dividers change clocks";
  const int before = calls;
  // HCLK already equals SYSCLK at 72 MHz, so HPRE is 0 and this writes back the same setting.
  modify(rcc, CFGR, HPRE, 0U);  // no change
  EXPECT_EQ(calls, before) << "a write that changes no clock does not notify";
  // Reset drops SYSCLK from 72 MHz to 8 MHz and must report that once. The listener registered
  // above is still there to hear it.
  rcc.reset();
  EXPECT_EQ(calls, before + 1) << "reset notifies";
  EXPECT_EQ(rcc.sysclk_hz(), 8'000'000U);
}

TEST_F(RccTest, EnableBitsGateThePeripheralClocks) {
  EXPECT_FALSE(rcc.gpio_enabled('A'));
  EXPECT_FALSE(rcc.usart1_enabled());
  set_bits(rcc, AHBENR, GPIOCEN | GPIOFEN | GPIOAEN | GPIOBEN);
  set_bits(rcc, APB2ENR, USART1EN | SYSCFGEN);
  set_bits(rcc, APB1ENR, PWREN);
  for (const char port : {'A', 'B', 'C', 'F'}) EXPECT_TRUE(rcc.gpio_enabled(port)) << "GPIO" << port;
  EXPECT_FALSE(rcc.gpio_enabled('D'));
  EXPECT_TRUE(rcc.usart1_enabled());
  EXPECT_TRUE(rcc.syscfg_enabled());
  EXPECT_TRUE(rcc.pwr_enabled());
}

TEST_F(RccTest, ByteAndHalfwordAccessesReachTheirLanes) {
  // Byte lane 2 of AHBENR with value 0x02 is bit 17, the GPIOA enable. Merged with the reset value
  // 0x14 it gives 0x00020014.
  ASSERT_FALSE(rcc.write(AHBENR + 2, 1, 0x02U)) << "a byte write to AHBENR bits 23:16";
  EXPECT_TRUE(rcc.gpio_enabled('A'));
  EXPECT_EQ(read32(rcc, AHBENR), 0x00020014U) << "the other bytes are kept";
  EXPECT_EQ(std::get<std::uint32_t>(rcc.read(CR, 2)), 0x0083U);
  EXPECT_EQ(std::get<std::uint32_t>(rcc.read(CSR + 3, 1)), 0x0CU);
}

TEST_F(RccTest, PllSettingsAreRefusedWhileThePllRuns) {
  set_bits(rcc, CR, PLLON);  // from HSI/2
  EXPECT_NE(refusal(rcc.write(CFGR, 4, PLLMUL9)).find("PLLMUL can only be changed while PLLON is 0"),
            std::string::npos);
  // The value 1 changes the PREDIV field of CFGR2, which is locked by PLLON in the same way as
  // PLLMUL.
  EXPECT_NE(refusal(rcc.write(CFGR2, 4, 1U)).find("PREDIV"), std::string::npos);
}

TEST_F(RccTest, AccessesTheModelDoesNotKnowAreRefusedByName) {
  // Values for CR and CSR start from the reset value, so just the bit under test differs. 0x82
  // drops HSION from 0x83, and 0x03 drops the 0x80 that HSITRIM holds at reset.
  const struct {
    std::uint32_t offset;
    std::uint32_t value;
    const char* reason;
  } cases[] = {
      {CR, 0x00000083U | HSERDY, "RCC CR: write of 1 to read-only bit HSERDY"},
      {CR, 0x00000083U | (1U << 20), "RCC CR: write of 1 to reserved bit 20"},
      {CR, 0x00000083U | (1U << 19), "RCC CR: CSSON is not modelled"},
      {CR, 0x00000082U, "RCC CR: HSION is not modelled"},
      {CR, 0x00000003U, "RCC CR: HSITRIM is not modelled"},
      {CFGR, 3U, "RCC CFGR: SW = 11 selects no clock source"},
      {CFGR, 1U << 24, "RCC CFGR: MCO is not modelled"},
      {CFGR, 1U << 15, "RCC CFGR: write of 1 to reserved bit 15"},
      {CIR, 1U << 11, "RCC CIR: HSERDYIE is not modelled"},
      {APB2RSTR, 1U << 14, "RCC APB2RSTR: USART1RST is not modelled"},
      {AHBRSTR, 1U << 17, "RCC AHBRSTR: IOPARST is not modelled"},
      {APB1RSTR, 1U << 26, "RCC APB1RSTR: write of 1 to reserved bit 26"},  // DAC2 has no reset bit
      {APB1RSTR, 1U << 29, "RCC APB1RSTR: DACRST is not modelled"},
      {AHBRSTR, 1U << 0, "RCC AHBRSTR: write of 1 to reserved bit 0"},       // DMA1 cannot be reset
      {AHBRSTR, 1U << 6, "RCC AHBRSTR: write of 1 to reserved bit 6"},
      {BDCR, 1U, "RCC BDCR: LSEON is not modelled"},
      {CSR, 0x0C000001U, "RCC CSR: LSION is not modelled"},
      {CFGR3, 2U, "RCC CFGR3: USART1SW = LSE: the LSE is not modelled"},
      {0x34, 0U, "RCC: no register at offset 0x34"},
  };
  for (const auto& c : cases) {
    // Compares the start of the message only. The write is repeated in the failure text, whose
    // operands gtest evaluates only when the expectation fails.
    EXPECT_EQ(refusal(rcc.write(c.offset, 4, c.value)).rfind(c.reason, 0), 0U)
        << "write 0x" << std::hex << c.value << " at +0x" << c.offset << ": got \""
        << refusal(rcc.write(c.offset, 4, c.value)) << "\"";
  }
  EXPECT_EQ(read32(rcc, CR), 0x83U) << "refused writes change nothing";
  EXPECT_NE(refusal(rcc.read(CR + 1, 2)).find("not an access this register takes"), std::string::npos)
      << "a misaligned halfword";
}

TEST_F(RccTest, ResetFlagsClearWithRmvf) {
  // RMVF is bit 24. The whole register reads 0 afterwards, so the reset flags are gone and RMVF
  // itself does not stay set.
  set_bits(rcc, CSR, 1U << 24);
  EXPECT_EQ(read32(rcc, CSR), 0U);
}

}  // namespace
}  // namespace korvel::emu::testing
