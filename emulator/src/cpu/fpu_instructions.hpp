// The FPv4-SP instruction set as a table: one row per encoding (the
// fixed bits as mask and value, the checks that make a matching encoding
// UNDEFINED or UNPREDICTABLE, the semantics), to be read next to the
// architecture manual's encoding diagrams. Encodings are the 32-bit Thumb
// form, first halfword in bits [31:16].
#pragma once

#include <cstdint>
#include <span>

#include "fpu.hpp"

namespace korvel::emu::cpu {

// What an instruction works on once the FP checks have passed.
struct FpContext {
  State& state;
  FpMemory& memory;
  std::uint32_t pc;  // the instruction's address
};

struct FpEncoding {
  std::uint32_t mask = 0;
  std::uint32_t value = 0;  // insn & mask == value
  const char* mnemonic = "";
  // false where the encoding-specific checks find the instruction UNDEFINED
  // or UNPREDICTABLE (unusable registers, a register list past S31); the
  // Cortex-M4 model treats both as UNDEFINSTR. nullptr: always defined.
  bool (*defined)(std::uint32_t insn) = nullptr;
  // Executes a defined instruction: Done, or MemoryFault with no register
  // changed.
  FpOutcome (*execute)(FpContext& context, std::uint32_t insn) = nullptr;
};

// Every row; no encoding matches two of them.
std::span<const FpEncoding> fp_encodings();

// The row `insn` matches when it is defined there, else nullptr (the
// encoding is UNDEFINED: double-precision arithmetic, the unconditional
// coprocessor space, Advanced SIMD transfers, ...).
const FpEncoding* find_fp_encoding(std::uint32_t insn);

}  // namespace korvel::emu::cpu
