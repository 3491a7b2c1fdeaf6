#include "korvel/emu/peripherals/system_blocks.hpp"

#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu {

namespace {

// clang-format off
constexpr RegisterInfo kPwrRegisters[] = {
  {"CR",  0x00, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"CSR", 0x04, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
};
constexpr RegisterInfo kSyscfgRegisters[] = {
  {"CFGR1",   0x00, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"RCR",     0x04, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"EXTICR1", 0x08, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"EXTICR2", 0x0C, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"EXTICR3", 0x10, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"EXTICR4", 0x14, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"CFGR2",   0x18, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
};
// clang-format on

}  // namespace

Pwr::Pwr(const Rcc& rcc) : RegisterBlock("PWR", kBase, 0x400U, kPwrRegisters), rcc_(rcc) {}

const char* Pwr::clock_off_reason() const { return rcc_.pwr_enabled() ? nullptr : "clock of PWR is off"; }

Syscfg::Syscfg(const Rcc& rcc) : RegisterBlock("SYSCFG", kBase, 0x400U, kSyscfgRegisters), rcc_(rcc) {}

const char* Syscfg::clock_off_reason() const {
  return rcc_.syscfg_enabled() ? nullptr : "clock of SYSCFG is off";
}

}  // namespace korvel::emu
