// PWR at 0x40007000 and SYSCFG at 0x40010000. The firmware only switches
// their clocks on (RCC APB1ENR PWREN, APB2ENR SYSCFGEN) and never touches
// their registers, so neither model implements any: every access is
// refused. With the block's clock off the refusal says so ("clock of PWR is
// off"); with it on it names the register ("PWR CR: read of a register
// that is not modelled") or the offset.
//
//   korvel::emu::Pwr pwr(rcc);
//   korvel::emu::Syscfg syscfg(rcc);
#pragma once

#include <cstdint>
#include <span>

#include "korvel/emu/peripherals/register_block.hpp"

namespace korvel::emu {

class Rcc;

// A block whose clock the firmware switches on but whose registers it
// never touches: every register is in the table, none is modelled.
class UntouchedBlock : public RegisterBlock {
 public:
  void reset() override {}

 protected:
  UntouchedBlock(const char* name, std::uint32_t base, std::span<const RegisterInfo> registers, const Rcc& rcc,
                 bool (Rcc::*clock_on)() const, const char* clock_off);
  const char* clock_off_reason() const override;
  std::uint32_t read_register(unsigned) override { return 0; }
  std::uint32_t peek_register(unsigned) const override { return 0; }
  WriteResult write_register(unsigned, std::uint32_t, std::uint32_t) override { return std::nullopt; }

 private:
  const Rcc& rcc_;
  bool (Rcc::*clock_on_)() const;
  const char* clock_off_;
};

class Pwr final : public UntouchedBlock {
 public:
  static constexpr std::uint32_t kBase = 0x40007000U;
  explicit Pwr(const Rcc& rcc);
};

class Syscfg final : public UntouchedBlock {
 public:
  static constexpr std::uint32_t kBase = 0x40010000U;
  explicit Syscfg(const Rcc& rcc);
};

}  // namespace korvel::emu
