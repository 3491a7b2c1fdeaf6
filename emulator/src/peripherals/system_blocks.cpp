/*
 * Provides the PWR and SYSCFG blocks as register names and offsets whose contents are not
 * modelled. Both share UntouchedBlock, which adds one thing to RegisterBlock: whether the block's
 * clock is on, asked of Rcc.
 */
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

// clock_on is a pointer to an Rcc member function, so one class serves blocks with different
// enable bits. The register tables have static storage and so outlive the blocks that refer to
// them.
UntouchedBlock::UntouchedBlock(const char* name, std::uint32_t base, std::span<const RegisterInfo> registers,
                               const Rcc& rcc, bool (Rcc::*clock_on)() const, const char* clock_off)
    : RegisterBlock(name, base, 0x400U, registers), rcc_(rcc), clock_on_(clock_on), clock_off_(clock_off) {}

// Null means the clock is on. Rcc is asked at each call, so a change of the enable bit shows at
// once.
const char* UntouchedBlock::clock_off_reason() const { return (rcc_.*clock_on_)() ? nullptr : clock_off_; }

Pwr::Pwr(const Rcc& rcc)
    : UntouchedBlock("PWR", kBase, kPwrRegisters, rcc, &Rcc::pwr_enabled, "clock of PWR is off") {}

Syscfg::Syscfg(const Rcc& rcc)
    : UntouchedBlock("SYSCFG", kBase, kSyscfgRegisters, rcc, &Rcc::syscfg_enabled, "clock of SYSCFG is off") {}

}  // namespace korvel::emu
