// The system control block: its register table and the SCB's own state
// (vector table offset, configuration, fault enables and status, the
// coprocessor access, the FP context registers).
#include "korvel/emu/scs/scb.hpp"

#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu::scs {

using namespace exception;

namespace {

// clang-format off
constexpr ScsRegister<Scb> kRegisters[] = {
  // name     offset  words widths     reset        read            write             pure
  {"CPUID",   0xD00U, 1,    kWordOnly, Scb::kCpuid, &Scb::cpuid,    nullptr,          true},
  {"ICSR",    0xD04U, 1,    kWordOnly, 0U,          &Scb::icsr,     &Scb::set_icsr,   true},
  {"VTOR",    0xD08U, 1,    kWordOnly, 0U,          &Scb::vtor_word, &Scb::set_vtor,  true},
  {"AIRCR",   0xD0CU, 1,    kWordOnly, 0xFA050000U, &Scb::aircr,    &Scb::set_aircr,  true},
  {"SCR",     0xD10U, 1,    kWordOnly, 0U,          &Scb::scr,      &Scb::set_scr,    true},
  {"CCR",     0xD14U, 1,    kWordOnly, 0x200U,      &Scb::ccr_word, &Scb::set_ccr,    true},
  {"SHPR",    0xD18U, 3,    kAnyWidth, 0U,          &Scb::shpr,     nullptr,          true, &Scb::write_shpr},
  {"SHCSR",   0xD24U, 1,    kWordOnly, 0U,          &Scb::shcsr,    &Scb::set_shcsr,  true},
  {"CFSR",    0xD28U, 1,    kWordOnly, 0U,          &Scb::cfsr,     &Scb::clear_cfsr, true},
  {"HFSR",    0xD2CU, 1,    kWordOnly, 0U,          &Scb::hfsr,     &Scb::clear_hfsr, true},
  {"CPACR",   0xD88U, 1,    kWordOnly, 0U,          &Scb::cpacr,    &Scb::set_cpacr,  true},
  {"FPCCR",   0xF34U, 1,    kWordOnly, 0xC0000000U, &Scb::fpccr,    &Scb::set_fpccr,  true},  // ASPEN, LSPEN
  {"FPCAR",   0xF38U, 1,    kWordOnly, 0U,          &Scb::fpcar,    &Scb::set_fpcar,  true},
  {"FPDSCR",  0xF3CU, 1,    kWordOnly, 0U,          &Scb::fpdscr,   &Scb::set_fpdscr, true},
};
// clang-format on

enum Index : unsigned { CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR, SHCSR, CFSR, HFSR, CPACR, FPCCR, FPCAR, FPDSCR };

// Offset of the byte for exception 4, from which write_shpr() works out the exception number.
constexpr std::uint32_t kShprFirst = 0xD18U;

constexpr std::uint32_t kIcsrNmiPendSet = 1U << 31U;
constexpr std::uint32_t kIcsrPendSvSet = 1U << 28U;
constexpr std::uint32_t kIcsrPendSvClr = 1U << 27U;
constexpr std::uint32_t kIcsrPendStSet = 1U << 26U;
constexpr std::uint32_t kIcsrPendStClr = 1U << 25U;
// These bits may be 1 in a write and are ignored, so software can write back a value it has read
// from ICSR.
constexpr std::uint32_t kIcsrReadOnly = (1U << 23U) | (1U << 22U) | (0x1FFU << 12U) | (1U << 11U) | 0x1FFU;

// CCR: the traps a program may turn on; the other bits keep their reset value.
constexpr std::uint32_t kCcrTraps = (1U << 3U) | (1U << 4U);  // UNALIGN_TRP, DIV_0_TRP
// FPCCR: ASPEN, LSPEN, MONRDY, BFRDY, MMRDY, HFRDY, THREAD, USER, LSPACT.
constexpr std::uint32_t kFpccrWritable = 0xC000017BU;
// Clears the low three bits, which keeps the address 8-byte aligned.
constexpr std::uint32_t kFpcarWritable = 0xFFFFFFF8U;
constexpr std::uint32_t kFpdscrWritable = 0x07C00000U;  // AHP, DN, FZ, RMode

// SHCSR: the fault enables; the other bits show active and pended exceptions.
constexpr std::uint32_t kShcsrEnables = (1U << 16U) | (1U << 17U) | (1U << 18U);

// Exceptions whose priority byte exists. The other bytes in SHPR read as zero and accept nothing
// but zero.
bool is_system_configurable(unsigned e) {
  return e == kMemManage || e == kBusFault || e == kUsageFault || e == kSvCall || e == kDebugMonitor ||
         e == kPendSv || e == kSysTick;
}

}  // namespace

const std::span<const ScsRegister<Scb>> Scb::registers{kRegisters};

// The table drives the access: a matching row supplies the permitted widths and the member
// function to call, so a new register needs a row, an Index entry and its accessors.
ReadResult Scb::read(std::uint32_t offset, unsigned width) {
  return read_register(*this, registers, scs_base_, offset, width);
}

WriteResult Scb::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return write_register(*this, registers, scs_base_, offset, width, value);
}

bool Scb::read_is_pure(std::uint32_t /*offset*/) const {
  return true;  // its registers change only by writes, events and exception entry or return
}

// Restores the SCB's own registers from the table's reset column. Pending, active and priority
// state belongs to nvic_ and is not reset here, although ICSR, AIRCR, SHPR and SHCSR show it. The
// three FP context registers are written through pointers, so the pointers must be set before the
// call.
void Scb::reset() {
  vtor_ = kRegisters[VTOR].reset;
  scr_ = kRegisters[SCR].reset;
  ccr_ = kRegisters[CCR].reset;
  shcsr_enables_ = kRegisters[SHCSR].reset;
  cfsr_ = kRegisters[CFSR].reset;
  hfsr_ = kRegisters[HFSR].reset;
  cpacr_ = kRegisters[CPACR].reset;
  *fpccr_ = kRegisters[FPCCR].reset;
  *fpcar_ = kRegisters[FPCAR].reset;
  *fpdscr_ = kRegisters[FPDSCR].reset;
}

std::uint32_t Scb::cpuid(unsigned /*word*/) { return kRegisters[CPUID].reset; }

// Built from nvic_ on each read, so there is no stored copy to keep in step. With SysTick (15) as
// the one active exception and PendSV (14) pending, the result is 0xF, 0x800 for RETTOBASE, 14 <<
// 12 and bit 28, together 0x1000E80F.
std::uint32_t Scb::icsr(unsigned /*word*/) {
  std::uint32_t v = nvic_.current() & 0x1FFU;
  // Also true when nothing is active, so the bit reads as 1 outside handlers too.
  if (nvic_.active_count() <= 1U) {
    v |= 1U << 11U;  // RETTOBASE
  }
  v |= (nvic_.highest_pending() & 0x1FFU) << 12U;
  if (nvic_.any_irq_pending()) {
    v |= 1U << 22U;  // ISRPENDING
  }
  if (nvic_.pending(kNmi)) {
    v |= kIcsrNmiPendSet;
  }
  if (nvic_.pending(kPendSv)) {
    v |= kIcsrPendSvSet;
  }
  if (nvic_.pending(kSysTick)) {
    v |= kIcsrPendStSet;
  }
  return v;
}

// The checks come before the first call to nvic_, so a refused write leaves every pending bit as
// it was. A 0 in a set or clear bit means no change, which is why each bit is tested on its own.
WriteResult Scb::set_icsr(unsigned /*word*/, std::uint32_t value) {
  const std::uint32_t known =
      kIcsrNmiPendSet | kIcsrPendSvSet | kIcsrPendSvClr | kIcsrPendStSet | kIcsrPendStClr | kIcsrReadOnly;
  if ((value & ~known) != 0U) {
    return refuse("ICSR", "write of 1 to reserved bits " + format_hex(value & ~known));
  }
  if (((value & kIcsrPendSvSet) != 0U && (value & kIcsrPendSvClr) != 0U) ||
      ((value & kIcsrPendStSet) != 0U && (value & kIcsrPendStClr) != 0U)) {
    return refuse("ICSR", "write of " + format_hex(value) + " both sets and clears one pending bit");
  }
  if ((value & kIcsrNmiPendSet) != 0U) {
    nvic_.set_system_pending(kNmi, true);
  }
  if ((value & kIcsrPendSvSet) != 0U) {
    nvic_.set_system_pending(kPendSv, true);
  }
  if ((value & kIcsrPendSvClr) != 0U) {
    nvic_.set_system_pending(kPendSv, false);
  }
  if ((value & kIcsrPendStSet) != 0U) {
    nvic_.set_system_pending(kSysTick, true);
  }
  if ((value & kIcsrPendStClr) != 0U) {
    nvic_.set_system_pending(kSysTick, false);
  }
  // Told once, after all pending bits of this write are in place, so it sees the combined result.
  nvic_.changed();
  return std::nullopt;
}

std::uint32_t Scb::vtor_word(unsigned /*word*/) { return vtor_; }

WriteResult Scb::set_vtor(unsigned /*word*/, std::uint32_t value) {
  // Bits 0 to 6, 30 and 31 must be zero: 0x08004000 is accepted, while 0x20000040 is refused
  // because bit 6 is set.
  if ((value & ~0x3FFFFF80U) != 0U) {
    return refuse("VTOR", "write of " + format_hex(value) + ": TBLOFF is bits 29:7, the table is 128-byte aligned");
  }
  vtor_ = value;
  return std::nullopt;
}

// Reads carry 0xFA05 in the upper half, whereas writes need 0x05FA there, so software must replace
// the key before writing a value back. With a priority group of 3 this reads 0xFA050300.
std::uint32_t Scb::aircr(unsigned /*word*/) { return kRegisters[AIRCR].reset | (nvic_.prigroup() << 8U); }

WriteResult Scb::set_aircr(unsigned /*word*/, std::uint32_t value) {
  if ((value >> 16U) != 0x05FAU) {
    return refuse("AIRCR", "write of " + format_hex(value) + " without the key 0x05FA in VECTKEY (the chip ignores it)");
  }
  const std::uint32_t rest = value & 0xFFFFU;
  if ((rest & 0x7U) != 0U) {
    return refuse("AIRCR", "write of " + format_hex(value) +
                               " requests a reset (VECTRESET, VECTCLRACTIVE or SYSRESETREQ), which this board does "
                               "not model");
  }
  if ((rest & ~0x700U) != 0U) {
    return refuse("AIRCR", "write of 1 to read-only or reserved bits " + format_hex(rest & ~0x700U));
  }
  // After the checks above only bits 8 to 10 can be set: 0x05FA0300 selects group 3.
  nvic_.set_prigroup((rest >> 8U) & 7U);
  nvic_.changed();
  return std::nullopt;
}

std::uint32_t Scb::scr(unsigned /*word*/) { return scr_; }

WriteResult Scb::set_scr(unsigned /*word*/, std::uint32_t value) {
  // Bits 1, 2 and 4 exist. Bit 1 is turned down separately below, so that its message names the
  // feature.
  if ((value & ~0x16U) != 0U) {
    return refuse("SCR", "write of 1 to reserved bits " + format_hex(value & ~0x16U));
  }
  if ((value & 0x2U) != 0U) {
    return refuse("SCR", "SLEEPONEXIT is not modelled");
  }
  scr_ = value;
  return std::nullopt;
}

std::uint32_t Scb::ccr_word(unsigned /*word*/) { return ccr_; }

WriteResult Scb::set_ccr(unsigned /*word*/, std::uint32_t value) {
  // Compares the remaining bits with the current value, so they have to be written back unchanged.
  // From 0x200, a write of 0x218 turns on both traps, but 0x18 is refused because it drops bit 9.
  if ((value & ~kCcrTraps) != (ccr_ & ~kCcrTraps)) {
    return refuse("CCR", "write of " + format_hex(value) + " changes the configuration (" + format_hex(ccr_) +
                             " at reset) beyond UNALIGN_TRP and DIV_0_TRP, which this board does not model");
  }
  ccr_ = value;
  nvic_.changed();
  return std::nullopt;
}

// Word 0 covers exceptions 4 to 7, word 1 covers 8 to 11 and word 2 covers 12 to 15. SVCall (11)
// is thus the top byte of word 1: 4 + 4 * 1 + 3.
std::uint32_t Scb::shpr(unsigned word) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4U; ++i) {
    const unsigned e = 4U + 4U * word + i;
    if (is_system_configurable(e)) {
      v |= static_cast<std::uint32_t>(nvic_.priority_byte(e)) << (8U * i);
    }
  }
  return v;
}

// Works byte by byte, because software may set one priority or several at once. A halfword at
// 0xD22 starts at exception 4 + (0xD22 - 0xD18) = 14, so its low byte goes to PendSV and its high
// byte to SysTick.
WriteResult Scb::write_shpr(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned e = 4U + (offset + i - kShprFirst);
    const std::uint32_t byte = (value >> (8U * i)) & 0xFFU;
    const std::string reg = "SHPR byte of exception " + std::to_string(e);
    if (!is_system_configurable(e)) {
      if (byte != 0U) {
        return refuse(reg, "write of " + format_hex(byte) + " to a priority that does not exist");
      }
      // A zero is let through, so a word write can span bytes that have no priority behind them.
      continue;
    }
    if ((byte & 0x0FU) != 0U) {
      return refuse(reg, "write of " + format_hex(byte) + ": only the top 4 priority bits are implemented");
    }
    nvic_.set_priority_byte(e, static_cast<std::uint8_t>(byte));
  }
  nvic_.changed();
  return std::nullopt;
}

// The enables are stored here; the active and pended bits are read from nvic_ each time.
std::uint32_t Scb::shcsr(unsigned /*word*/) {
  std::uint32_t v = shcsr_enables_;
  v |= nvic_.active(kMemManage) ? 1U << 0U : 0U;
  v |= nvic_.active(kBusFault) ? 1U << 1U : 0U;
  v |= nvic_.active(kUsageFault) ? 1U << 3U : 0U;
  v |= nvic_.active(kSvCall) ? 1U << 7U : 0U;
  v |= nvic_.active(kDebugMonitor) ? 1U << 8U : 0U;
  v |= nvic_.active(kPendSv) ? 1U << 10U : 0U;
  v |= nvic_.active(kSysTick) ? 1U << 11U : 0U;
  v |= nvic_.pending(kUsageFault) ? 1U << 12U : 0U;
  v |= nvic_.pending(kMemManage) ? 1U << 13U : 0U;
  v |= nvic_.pending(kBusFault) ? 1U << 14U : 0U;
  v |= nvic_.pending(kSvCall) ? 1U << 15U : 0U;
  return v;
}

WriteResult Scb::set_shcsr(unsigned word, std::uint32_t value) {
  // The active and pended bits must come back exactly as they read now, which suits a
  // read-modify-write. Inside an SVCall handler the register reads 0x80: writing 0x40080 enables
  // UsageFault, while 0x40000 is refused because it would clear the active bit.
  const std::uint32_t state = shcsr(word) & ~kShcsrEnables;
  if ((value & ~kShcsrEnables) != state) {
    return refuse("SHCSR", "write of " + format_hex(value) +
                               " changes active or pended bits (only the fault enables may be written)");
  }
  shcsr_enables_ = value & kShcsrEnables;
  nvic_.changed();
  return std::nullopt;
}

std::uint32_t Scb::cfsr(unsigned /*word*/) { return cfsr_; }

// Writing 1 clears a bit and writing 0 leaves it, so software can write back the value it read to
// acknowledge exactly those faults.
WriteResult Scb::clear_cfsr(unsigned /*word*/, std::uint32_t value) {
  cfsr_ &= ~value;
  return std::nullopt;
}

std::uint32_t Scb::hfsr(unsigned /*word*/) { return hfsr_; }

// Clears by writing 1, as for CFSR: 0x40000000 removes the forced hard fault flag.
WriteResult Scb::clear_hfsr(unsigned /*word*/, std::uint32_t value) {
  hfsr_ &= ~value;
  return std::nullopt;
}

std::uint32_t Scb::cpacr(unsigned /*word*/) { return cpacr_; }

WriteResult Scb::set_cpacr(unsigned /*word*/, std::uint32_t value) {
  // Two bits each for CP10 and CP11, at 20 to 23. The usual 0x00F00000 gives full access to the
  // floating point unit.
  if ((value & ~(0xFU << 20U)) != 0U) {
    return refuse("CPACR",
                  "write of 1 to reserved bits " + format_hex(value & ~(0xFU << 20U)) + " (only CP10 and CP11 exist)");
  }
  cpacr_ = value;
  nvic_.changed();
  return std::nullopt;
}

std::uint32_t Scb::fpccr(unsigned /*word*/) { return *fpccr_; }

// Bits outside the mask are dropped silently here and in the two setters below, whereas setters
// such as set_cpacr() refuse them.
WriteResult Scb::set_fpccr(unsigned /*word*/, std::uint32_t value) {
  *fpccr_ = value & kFpccrWritable;
  return std::nullopt;
}

std::uint32_t Scb::fpcar(unsigned /*word*/) { return *fpcar_; }

// The address is rounded down to a multiple of 8: 0x20001004 is stored as 0x20001000.
WriteResult Scb::set_fpcar(unsigned /*word*/, std::uint32_t value) {
  *fpcar_ = value & kFpcarWritable;
  return std::nullopt;
}

std::uint32_t Scb::fpdscr(unsigned /*word*/) { return *fpdscr_; }

WriteResult Scb::set_fpdscr(unsigned /*word*/, std::uint32_t value) {
  *fpdscr_ = value & kFpdscrWritable;
  return std::nullopt;
}

// The bit positions match kShcsrEnables. An exception without an enable bit in SHCSR gives false,
// so callers must not read that as "disabled" for HardFault or NMI.
bool Scb::fault_enabled(unsigned e) const {
  switch (e) {
    case kMemManage:
      return (shcsr_enables_ & (1U << 16U)) != 0U;
    case kBusFault:
      return (shcsr_enables_ & (1U << 17U)) != 0U;
    case kUsageFault:
      return (shcsr_enables_ & (1U << 18U)) != 0U;
    default:
      return false;
  }
}

// CFSR packs three status fields, with the usage faults in the upper half: a UFSR bit of 0x200
// becomes 0x02000000. Bits add up across faults until software clears them.
void Scb::record_usage_fault(std::uint32_t ufsr_bits) { cfsr_ |= ufsr_bits << 16U; }
// Bus faults take bits 8 to 15; the mask keeps larger values from spilling into the usage fault
// half.
void Scb::record_bus_fault(std::uint32_t bfsr_bits) { cfsr_ |= (bfsr_bits & 0xFFU) << 8U; }
// Bit 30 is FORCED, the mark of a fault that was escalated to a HardFault.
void Scb::record_forced_hard_fault() { hfsr_ |= 1U << 30U; }

}  // namespace korvel::emu::scs
