// RCC of the STM32F303xC at 0x40021000: oscillators, PLL, clock switch,
// bus prescalers, peripheral clock enables and the USART1 kernel clock.
//
//   korvel::emu::Rcc rcc(scheduler, {.hse_present = false});  // a board without crystal
//   rcc.on_clock_change([&] { core.set_hclk(rcc.hclk_hz()); });
//   rcc.reset();               // at power-on; also fires on_clock_change
//   bus.map(rcc);              // base() / size(), read() / write()
//
// Behaviour (times are board time, see RccOptions for the delays):
// - HSI is on from reset and stays on (HSION must stay 1; HSITRIM is fixed).
// - HSEON 0 -> 1: HSERDY sets `hse_startup` later, never without a crystal.
//   HSEON 1 -> 0: HSERDY clears at once. As on silicon, HSEON and PLLON
//   cannot be cleared while their clock drives SYSCLK: the bit stays 1.
// - PLLON 0 -> 1: PLLRDY sets `pll_lock` after the PLL input is ready (HSI/2
//   at once; HSE/PREDIV after HSERDY). PLLON 1 -> 0: PLLRDY clears at once.
//   PLLSRC, PLLMUL and PREDIV (and PLLXTPRE, the same bit as PREDIV[0]) may
//   only be changed while PLLON is 0; anything else is refused.
// - CFGR SW: SWS follows when the selected source is ready; a switch to a
//   source that is not ready waits until it is (the chip delays the switch).
//   SW = 11 is refused.
// - Peripheral clock enables are plain storage; the GPIO, USART1, PWR and
//   SYSCFG models ask gpio_enabled()/usart1_enabled()/... before each access.
// - Refused: the reset registers (AHBRSTR, APB1RSTR, APB2RSTR: peripheral
//   resets are not modelled), CSS, HSE bypass, MCO, the LSE/LSI and the
//   backup domain (BDCR), RCC interrupts (CIR enables), USART1SW = LSE.
// Accepted widths: 8, 16 and 32 bits, as on the chip.
//
// on_clock_change listeners run synchronously, inside the register write or
// the scheduled event that changed SYSCLK, HCLK, PCLK1, PCLK2 or the USART1
// kernel clock, and from reset().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "korvel/emu/peripherals/register_block.hpp"

namespace korvel::emu {

struct RccOptions {
  bool hse_present = true;                   // false: no crystal, HSERDY never sets
  std::uint32_t hse_hz = 8'000'000;          // the crystal
  Time hse_startup = kTicksPerSecond / 500;  // 2 ms: typical start-up of an 8 MHz crystal
  Time pll_lock = kTicksPerSecond / 10'000;  // 100 us: PLL lock time (the chip's maximum is 200 us)
};

enum class ClockSource : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

class Rcc final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x40021000U;
  static constexpr std::uint32_t kHsiHz = 8'000'000U;

  explicit Rcc(Scheduler& scheduler, RccOptions options = {});
  Rcc(const Rcc&) = delete;
  Rcc& operator=(const Rcc&) = delete;
  ~Rcc() override;

  void reset() override;
  const RccOptions& options() const { return options_; }
  void set_hse_present(bool present);  // takes effect at the next HSEON 0 -> 1

  // Clocks as the chip has them now, in Hz.
  std::uint32_t sysclk_hz() const { return sysclk_; }
  std::uint32_t hclk_hz() const { return hclk_; }
  std::uint32_t pclk1_hz() const { return pclk1_; }
  std::uint32_t pclk2_hz() const { return pclk2_; }
  std::uint32_t usart1_kernel_hz() const { return usart1_ck_; }
  ClockSource sysclk_source() const { return static_cast<ClockSource>((cfgr_ >> 2U) & 3U); }
  bool hse_ready() const { return (cr_ & kCrHseRdy) != 0U; }
  bool pll_ready() const { return (cr_ & kCrPllRdy) != 0U; }

  // Peripheral clock enables.
  bool gpio_enabled(char port) const;  // 'A'..'H'
  bool usart1_enabled() const { return (apb2enr_ & (1U << 14U)) != 0U; }
  bool syscfg_enabled() const { return (apb2enr_ & 1U) != 0U; }
  bool pwr_enabled() const { return (apb1enr_ & (1U << 28U)) != 0U; }

  void on_clock_change(std::function<void()> listener);

  static constexpr std::uint32_t kCrHseOn = 1U << 16U;
  static constexpr std::uint32_t kCrHseRdy = 1U << 17U;
  static constexpr std::uint32_t kCrPllOn = 1U << 24U;
  static constexpr std::uint32_t kCrPllRdy = 1U << 25U;

 protected:
  std::uint32_t read_register(unsigned index) override { return peek_register(index); }
  std::uint32_t peek_register(unsigned index) const override;
  WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) override;

 private:
  WriteResult write_cr(std::uint32_t value);
  WriteResult write_cfgr(std::uint32_t value);
  WriteResult write_cfgr2(std::uint32_t value);
  WriteResult write_cfgr3(std::uint32_t value);
  bool source_ready(ClockSource s) const;
  bool pll_input_ready() const;
  bool hse_drives_sysclk() const;
  void start_pll_lock();
  void hse_became_ready();
  void pll_locked();
  void try_switch();
  void update_clocks(bool notify = true);
  void cancel(std::optional<Scheduler::Id>& id);

  Scheduler& scheduler_;
  RccOptions options_;
  std::uint32_t cr_ = 0, cfgr_ = 0, ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, csr_ = 0,
                cfgr2_ = 0, cfgr3_ = 0;
  std::optional<Scheduler::Id> hse_event_, pll_event_;
  std::uint32_t sysclk_ = kHsiHz, hclk_ = kHsiHz, pclk1_ = kHsiHz, pclk2_ = kHsiHz, usart1_ck_ = kHsiHz;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace korvel::emu
