// Start-up: the clock tree, the time base, USART1 and the LED as the
// firmware leaves them once reception is armed.
#include "board_fixture.hpp"

#include "korvel/emu/peripherals/gpio.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::board_test {
namespace {

// Boots an image and compares the emulated registers, the firmware's own variables and the pin
// history with fixed values. Each test calls boot() first, because board() dereferences the
// pointer boot() fills. Since boot() stops as soon as RXNEIE is set, the values are those of that
// moment unless the test runs the board further.
constexpr std::uint32_t kSysTickLoad = 0xE000E014U;
constexpr std::uint32_t kFlashAcr = 0x40022000U;
constexpr std::uint32_t kNvicIser1 = 0xE000E104U;
// Exception entries are keyed by exception number, which on a Cortex-M is 16 plus the interrupt
// number: 53 for interrupt 37.
constexpr unsigned kUsart1Exception = emu::exception::irq(emu::Usart::kIrq);

using BootTest = BoardTest;

TEST_P(BootTest, RunsFromThePllAt72MHzWithTheUsartOnPclk2) {
  boot();
  Board& b = board();
  EXPECT_EQ(b.rcc().sysclk_hz(), 72'000'000U) << "SYSCLK must be the PLL at 72 MHz";
  EXPECT_EQ(b.rcc().hclk_hz(), 72'000'000U) << "HCLK must be SYSCLK / 1";
  EXPECT_EQ(b.rcc().pclk1_hz(), 36'000'000U) << "PCLK1 must be HCLK / 2";
  EXPECT_EQ(b.rcc().pclk2_hz(), 72'000'000U) << "PCLK2 must be HCLK / 1";
  EXPECT_EQ(b.rcc().usart1_kernel_hz(), 72'000'000U) << "the USART1 kernel clock must be PCLK2";
  EXPECT_EQ(b.read_u32("SystemCoreClock"), 72'000'000U);
  EXPECT_EQ(b.read_u32(kFlashAcr) & 7U, 2U) << "flash must run with 2 wait states at 72 MHz";
  // SysTick counts from the reload value down through 0, so 71999 gives 72000 cycles.
  EXPECT_EQ(b.read_u32(kSysTickLoad), 71'999U) << "SysTick must reload 72000 cycles: one tick per millisecond";
  EXPECT_EQ(b.read_u32("uwTickPrio"), 15U);
  EXPECT_EQ(b.read_u8("uwTickFreq"), 1U);
}

TEST_P(BootTest, TheTickAdvancesOncePerMillisecond) {
  boot();
  Board& b = board();
  const std::uint32_t before = b.read_u32("uwTick");
  ASSERT_EQ(b.run_for(milliseconds(50)).reason, StopReason::TimeReached);
  // A window of 50 whole periods holds 50 ticks wherever in a millisecond boot() happened to stop.
  EXPECT_EQ(b.read_u32("uwTick") - before, 50U) << "uwTick must advance by 1 per millisecond";
}

TEST_P(BootTest, Usart1RunsAt115200BaudWithBrr625) {
  boot();
  Board& b = board();
  EXPECT_EQ(b.usart1().brr(), 625U) << "USART1 BRR must be 625 (72 MHz / 115200)";
  // The exchange also supplies the characters timed below; without a reply the loop would check
  // nothing.
  ASSERT_EQ(exchange("S,1,0A,4D\r\n"), "A,1,4D\r\n");
  // 10 bit times of 625 kernel clock cycles each, exactly.
  for (const TxByte& t : b.transmitted()) {
    // Start bit, eight data bits and stop bit: 6250 cycles, converted to the emulator's time unit.
    EXPECT_EQ(t.end - t.start, 10U * 625U * ticks_per_cycle(72'000'000U))
        << "each character must take 10 bit times of 1/115200 s";
  }
}

TEST_P(BootTest, TheLedIsAnOutputDrivenLowWithNoPulse) {
  boot();
  Board& b = board();
  EXPECT_EQ(b.gpio('B').mode(6), PinMode::Output) << "PB6 must be a push-pull output";
  EXPECT_FALSE(b.gpio('B').open_drain(6));
  EXPECT_FALSE(b.led()) << "the LED must be low after start-up";
  // The level alone would miss a pulse that had ended before reception was armed.
  EXPECT_TRUE(b.led_history().empty()) << "the LED pin must show no pulse during start-up";
}

TEST_P(BootTest, Usart1InterruptIsEnabledButSilentUntilBytesArrive) {
  boot();
  Board& b = board();
  // ISER1 starts at interrupt 32, so interrupt 37 is bit 5.
  EXPECT_NE(b.read_u32(kNvicIser1) & (1U << 5U), 0U) << "interrupt 37 must be enabled in the NVIC";
  // One priority byte per interrupt, with the priority in its upper four bits: 2 reads as 0x20.
  EXPECT_EQ(b.read_u8(0xE000E400U + 37U), 2U << 4U) << "USART1 must have pre-emption priority 2";
  ASSERT_EQ(b.run_for(milliseconds(20)).reason, StopReason::TimeReached);
  const auto& entries = b.exception_entries();
  EXPECT_EQ(entries.count(kUsart1Exception), 0U) << "no USART1 interrupt may be taken before a byte arrives";
  // The 20 ms run gives about 20 entries; exceeding 20 relies on the ticks already taken during
  // boot.
  EXPECT_GT(entries.at(15), 20U) << "SysTick must run";
}

TEST_P(BootTest, EveryLinkWordIsZeroAfterStartUp) {
  boot();
  const LinkWords w = read_link_words(board());
  // Other tests compare these counters with absolute numbers after boot(), which works only from
  // zero.
  for (const auto& [name, value] : w.words) {
    EXPECT_EQ(value, 0U) << name << " must be 0 after reset";
  }
}

// The cycle-approximate images stay out because these tests pin times.
INSTANTIATE_TEST_SUITE_P(Images, BootTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
