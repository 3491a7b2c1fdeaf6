// The table of DSP encodings: one row per encoding of the ARMv7-M manual's
// Thumb tables that the DSP extension adds, plus the ARMv7-M base
// instructions that share a row's bits and must not be taken for it
// (SXTB beside SXTAB, ...). execute_dsp() decodes through it; tests walk it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core.hpp"

namespace korvel::emu::cpu::dsp {

// Executes a decoded DSP instruction whose operands passed the checks.
using Handler = void (*)(State& state, std::uint32_t insn);

struct Encoding {
  std::string_view mnemonic;       // as the manual names it: "smla<x><y>", "smlad{x}"
  std::string_view pattern;        // the 32 bits as the manual draws them, first halfword first
  std::uint32_t fixed_mask = 0;    // the bits the pattern fixes...
  std::uint32_t fixed_value = 0;   // ...and their values
  std::uint32_t should_be_zero = 0;  // "(0)" bits: one set makes the instruction UNPREDICTABLE
  // The 4-bit register fields (n, d, m, a, and RdLo/RdHi of the long
  // multiplies): r13 or r15 in any of them is UNPREDICTABLE.
  std::uint32_t register_fields = 0;
  bool distinct_lo_hi = false;     // RdLo == RdHi is UNPREDICTABLE
  Handler handler = nullptr;       // nullptr: an ARMv7-M base instruction, not the DSP's
};

// Every row, in decode order: where two rows match one instruction, the
// earlier one holds (an Ra = 15 or Rn = 15 form before its general form).
std::span<const Encoding> encodings();

// The handler of encodings()[row].
Handler handler_of(std::size_t row);

// The first row matching `insn` (first halfword in bits [31:16]), or
// nullptr: a lookup in an index built at compile time and one or two
// comparisons.
const Encoding* find_encoding(std::uint32_t insn);

// Register field positions (the same in every DSP encoding).
constexpr unsigned rn(std::uint32_t insn) { return (insn >> 16U) & 0xFU; }
constexpr unsigned rd(std::uint32_t insn) { return (insn >> 8U) & 0xFU; }  // also RdHi
constexpr unsigned rm(std::uint32_t insn) { return insn & 0xFU; }
constexpr unsigned ra(std::uint32_t insn) { return (insn >> 12U) & 0xFU; }  // also RdLo

}  // namespace korvel::emu::cpu::dsp
