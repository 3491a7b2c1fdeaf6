// The firmware's clock bring-up, register by register, as its platform
// layer does it: HSE on with PREDIV /1, PLL from HSE/PREDIV times 9,
// 2 wait states, SYSCLK from the PLL with both APB dividers at /16 across
// the switch, then PPRE1 /2 and PPRE2 /1, USART1 from PCLK2.
#pragma once

#include <optional>

#include "fake_board.hpp"
#include "korvel/emu/peripherals/flash_interface.hpp"
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu::testing {

namespace rcc_reg {
inline constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                               AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24,
                               AHBRSTR = 0x28, CFGR2 = 0x2C, CFGR3 = 0x30;
inline constexpr std::uint32_t HSEON = 1U << 16, HSERDY = 1U << 17, PLLON = 1U << 24, PLLRDY = 1U << 25;
inline constexpr std::uint32_t SW = 3U, SWS = 3U << 2, SW_PLL = 2U, SWS_PLL = 2U << 2;
inline constexpr std::uint32_t HPRE = 0xFU << 4, PPRE1 = 7U << 8, PPRE2 = 7U << 11;
inline constexpr std::uint32_t PPRE1_DIV2 = 4U << 8;
inline constexpr std::uint32_t PLLSRC_HSE = 1U << 16, PLLMUL = 0xFU << 18, PLLMUL9 = 7U << 18;
inline constexpr std::uint32_t PREDIV = 0xFU, USART1SW = 3U;
inline constexpr std::uint32_t GPIOAEN = 1U << 17, GPIOBEN = 1U << 18, GPIOCEN = 1U << 19, GPIOFEN = 1U << 22;
inline constexpr std::uint32_t USART1EN = 1U << 14, SYSCFGEN = 1U << 0, PWREN = 1U << 28;
}  // namespace rcc_reg

// Polls `bits` of RCC CR until they read as `set`, for at most `limit`;
// returns the time it took.
inline std::optional<Time> wait_cr(FakeScheduler& s, Rcc& rcc, std::uint32_t bits, bool set, Time limit) {
  const Time start = s.now();
  const auto done = s.run_until_true([&] { return ((read32(rcc, rcc_reg::CR) & bits) == bits) == set; }, limit);
  if (!done) return std::nullopt;
  return *done - start;
}

// Returns false when a wait ran out (the firmware would give up).
inline bool bring_up_72mhz(FakeScheduler& s, Rcc& rcc, FlashInterface& flash) {
  using namespace rcc_reg;
  set_bits(rcc, CR, HSEON);
  modify(rcc, CFGR2, PREDIV, 0U);
  if (!wait_cr(s, rcc, HSERDY, true, 100 * kMs)) return false;
  clear_bits(rcc, CR, PLLON);
  if (!wait_cr(s, rcc, PLLRDY, false, 2 * kMs)) return false;
  modify(rcc, CFGR, PLLSRC_HSE | PLLMUL, PLLSRC_HSE | PLLMUL9);
  set_bits(rcc, CR, PLLON);
  if (!wait_cr(s, rcc, PLLRDY, true, 2 * kMs)) return false;
  modify(flash, 0x00, 7U, 2U);
  modify(rcc, CFGR, HPRE, 0U);
  set_bits(rcc, CFGR, PPRE1 | PPRE2);
  modify(rcc, CFGR, SW, SW_PLL);
  if (!s.run_until_true([&] { return (read32(rcc, CFGR) & SWS) == SWS_PLL; }, 5000 * kMs)) return false;
  modify(rcc, CFGR, PPRE1 | PPRE2, PPRE1_DIV2);
  modify(rcc, CFGR3, USART1SW, 0U);
  return true;
}

}  // namespace korvel::emu::testing
