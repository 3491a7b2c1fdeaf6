// FPv4-SP, the Cortex-M4F's floating-point unit, for the core: every VFP
// instruction of the CP10/CP11 space, the CPACR access check, FPSCR, and
// the deferred (lazy) stacking of an exception frame's FP part.
//
// The integer core hands over each 32-bit encoding whose coprocessor field
// is 10 or 11 (including VMRS/VMSR and the FP loads and stores); the FPU
// decodes and executes it on State. Memory goes through FpMemory, which the
// core implements with its own windows, Bus, alignment rules and the idle
// skip's log.
#pragma once

#include <cstdint>

#include "core.hpp"

namespace korvel::emu::cpu {

class FpMemory {
 public:
  virtual ~FpMemory() = default;
  // A word access of the FPU (VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP, and the
  // lazy stacking). false: refused (the core records why).
  virtual bool load_word(std::uint32_t address, std::uint32_t& value) = 0;
  virtual bool store_word(std::uint32_t address, std::uint32_t value) = 0;
};

enum class FpOutcome : std::uint8_t {
  Done,                  // executed (or condition handling is the caller's: see below)
  Undefined,             // not an FPv4-SP encoding: UNDEFINSTR
  NoCoprocessor,         // CPACR denies it: NOCP; nothing changed
  MemoryFault,           // a load or store was refused; registers unchanged
  LazyStackingFault,     // the deferred stacking to FPCAR was refused
};

// Executes `insn` (first halfword in bits [31:16], second in [15:0]), an
// instruction whose condition passed, at address `pc`. In order: the CPACR
// check (Settings::fp_access / fp_privileged_only with the privilege of
// State), the deferred stacking when FPCCR.LSPACT is set (S0-S15 and FPSCR
// to FPCAR, FPCAR + 64, then LSPACT cleared), CONTROL.FPCA set, then the
// instruction. r[15] is not changed (the caller moves the PC on).
FpOutcome execute_fp(State& state, const Settings& settings, std::uint32_t insn, std::uint32_t pc, FpMemory& memory);

// Whether `insn` is in the CP10/CP11 space (decided on the encoding alone).
constexpr bool is_fp_space(std::uint32_t insn) {
  return (insn & 0xEC000E00U) == 0xEC000A00U;
}

}  // namespace korvel::emu::cpu
