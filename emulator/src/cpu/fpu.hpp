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

// FPSCR fields of the Cortex-M4 (the trap enables, LEN and STRIDE do not
// exist: they read as zero and ignore writes).
inline constexpr std::uint32_t kFpscrNzcvMask = 0xFU << 28U;
inline constexpr std::uint32_t kFpscrAhp = 1U << 26U;  // alternative half-precision format
inline constexpr std::uint32_t kFpscrDn = 1U << 25U;   // default NaN
inline constexpr std::uint32_t kFpscrFz = 1U << 24U;   // flush-to-zero
inline constexpr unsigned kFpscrRmodeShift = 22U;
inline constexpr std::uint32_t kFpscrRmodeMask = 3U << kFpscrRmodeShift;
inline constexpr std::uint32_t kFpscrIdc = 1U << 7U;   // input denormal (flushed)
inline constexpr std::uint32_t kFpscrIxc = 1U << 4U;   // inexact
inline constexpr std::uint32_t kFpscrUfc = 1U << 3U;   // underflow
inline constexpr std::uint32_t kFpscrOfc = 1U << 2U;   // overflow
inline constexpr std::uint32_t kFpscrDzc = 1U << 1U;   // division by zero
inline constexpr std::uint32_t kFpscrIoc = 1U << 0U;   // invalid operation
inline constexpr std::uint32_t kFpscrFlagsMask = 0x9FU;
// The bits VMSR writes; the others read as zero.
inline constexpr std::uint32_t kFpscrWritable =
    kFpscrNzcvMask | kFpscrAhp | kFpscrDn | kFpscrFz | kFpscrRmodeMask | kFpscrFlagsMask;
// The bits a new FP context takes from FPDSCR.
inline constexpr std::uint32_t kFpscrContextDefaults = kFpscrAhp | kFpscrDn | kFpscrFz | kFpscrRmodeMask;

class FpMemory {
 public:
  virtual ~FpMemory() = default;
  // A word access of the FPU (VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP, and the
  // lazy stacking), in the order the instruction makes them. These are
  // accesses the architecture requires aligned: an address that is not a
  // multiple of 4 is an UNALIGNED UsageFault whatever CCR.UNALIGN_TRP says.
  // false: refused (the core records why: alignment, bus error).
  virtual bool load_word(std::uint32_t address, std::uint32_t& value) = 0;
  virtual bool store_word(std::uint32_t address, std::uint32_t value) = 0;
};

enum class FpOutcome : std::uint8_t {
  Done,                  // executed
  Undefined,             // not an FPv4-SP encoding: UNDEFINSTR
  NoCoprocessor,         // CPACR denies it: NOCP; nothing changed
  MemoryFault,           // a load or store was refused; registers unchanged
  LazyStackingFault,     // the deferred stacking to FPCAR was refused
};

// Executes `insn` (first halfword in bits [31:16], second in [15:0]), an
// instruction whose condition passed, at address `pc`. In order: the CPACR
// check (Settings::fp_access / fp_privileged_only with the privilege of
// State; NoCoprocessor for any encoding of the space), the encoding's own
// checks (Undefined; nothing changed), the deferred stacking when
// FPCCR.LSPACT is set (S0-S15 to FPCAR..FPCAR + 0x3C and FPSCR to
// FPCAR + 0x40, then LSPACT cleared; a refused store: LazyStackingFault,
// LSPACT still set, no register changed), then, when FPCCR.ASPEN is set
// and CONTROL.FPCA clear, a new FP context (FPSCR's AHP, DN, FZ and RMode
// from FPDSCR, CONTROL.FPCA set), then the instruction. r[15] is not
// changed (the caller moves the PC on).
FpOutcome execute_fp(State& state, const Settings& settings, std::uint32_t insn, std::uint32_t pc, FpMemory& memory);

// execute_fp() for a caller that decodes once and runs many times:
// `encoding` is what find_fp_encoding(insn) gave (fpu_instructions.hpp;
// nullptr: UNDEFINED, after the CPACR check as above).
struct FpEncoding;
FpOutcome execute_fp(State& state, const Settings& settings, const FpEncoding* encoding, std::uint32_t insn,
                     std::uint32_t pc, FpMemory& memory);

// Whether `insn` is in the CP10/CP11 space (decided on the encoding alone).
constexpr bool is_fp_space(std::uint32_t insn) {
  return (insn & 0xEC000E00U) == 0xEC000A00U;
}

}  // namespace korvel::emu::cpu
