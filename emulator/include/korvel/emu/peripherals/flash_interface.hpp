// The flash interface of the STM32F303xC at 0x40022000: ACR only (LATENCY,
// PRFTBE, PRFTBS). The flash programming registers (KEYR, OPTKEYR, SR, CR,
// AR, OBR, WRPR) are listed and refuse every access: the firmware never
// programs flash.
//
//   korvel::emu::FlashInterface flash(rcc);   // watches rcc's clock changes
//   flash.on_fault([&](const std::string& why) { core.stop_with(why); });
//   flash.reset();
//
// Wait states. The flash needs LATENCY 0 up to 24 MHz of SYSCLK, 1 up to
// 48 MHz and 2 up to 72 MHz, and cannot follow a faster clock at all. On
// silicon too few wait states make the core read flash wrongly, so the
// model treats it as a fault:
// - an ACR write that leaves too few wait states for the current SYSCLK is
//   refused (AccessError, so the bus reports the PC of that write);
// - a clock change (a switch in RCC, made by a CFGR write or when the
//   selected source gets ready) that leaves too few wait states latches
//   fault() and calls the on_fault listener at once. The listener runs inside
//   the RCC write or scheduled event; the core stops the run at the next
//   instruction boundary. fault() stays set until reset().
// PRFTBE may only be changed while SYSCLK is below 24 MHz and HCLK equals
// SYSCLK, as the chip requires; other changes are refused. PRFTBS follows
// PRFTBE at once. Word accesses only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "korvel/emu/peripherals/register_block.hpp"

namespace korvel::emu {

class Rcc;

class FlashInterface final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x40022000U;

  explicit FlashInterface(Rcc& rcc);
  void reset() override;

  unsigned latency() const { return acr_ & 7U; }
  bool prefetch_enabled() const { return (acr_ & (1U << 4U)) != 0U; }
  const std::optional<std::string>& fault() const { return fault_; }
  void on_fault(std::function<void(const std::string&)> listener) { on_fault_ = std::move(listener); }
  // Called after every accepted ACR write (LATENCY or PRFTBE may have changed).
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  // Wait states the flash needs at `sysclk_hz`; nullopt above 72 MHz.
  static std::optional<unsigned> needed_latency(std::uint32_t sysclk_hz);

 protected:
  std::uint32_t read_register(unsigned index) override { return peek_register(index); }
  std::uint32_t peek_register(unsigned index) const override;
  WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) override;

 private:
  void check_clock();

  Rcc& rcc_;
  std::uint32_t acr_ = 0x30U;
  std::optional<std::string> fault_;
  std::function<void(const std::string&)> on_fault_;
  std::function<void()> on_change_;
};

}  // namespace korvel::emu
