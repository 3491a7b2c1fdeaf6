// The table of Thumb encodings the core decodes: a row per encoding of the
// ARMv7E-M Thumb instruction set with FPv4-SP as the Cortex-M4F implements
// it, in the order the decoder tries them (the first row whose fixed bits
// match wins; rows that overlap are ordered on purpose, the more specific
// first). Each row names the encoding, gives its fixed bits, how its fields
// are extracted, the handler that executes it and its timing class. The
// decoder, the cycle model's timing, the disassembly in fault messages and
// the lockstep fuzzer's generator all read this one table.
//
// A 32-bit encoding is matched as one word, the first halfword in [31:16].
// An encoding no row matches is UNDEFINED (UNDEFINSTR); a 32-bit one is
// first offered to the DSP extension (execute_dsp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "interpreter.hpp"
#include "korvel/emu_private/thumb_timing.hpp"

namespace korvel::emu::cpu {

// Pulls the fields of `insn` into `d` (d.pc and d.fn = the row's handler
// are set), possibly choosing another handler for a special form (a
// destination of PC or SP, an operand of PC). false: a form the
// architecture makes UNPREDICTABLE or UNDEFINED; it executes as UNDEFINSTR
// (as the Cortex-M4 takes most of them).
using Extract = bool (*)(Decoded& d, std::uint32_t insn);

// How the fields of ThumbTiming other than the class follow from the
// encoding (thumb_timing.hpp defines them).
enum class TimingRule : std::uint8_t {
  None,
  Single,      // one item: 1 word; PC-relative with Rn = PC (or a 16-bit literal); a 32-bit word load to PC writes it
  Literal,     // a 16-bit literal load: 1 word, PC-relative
  Pair,        // LDRD, STRD: 2 words
  Exclusive,   // 1 word
  List8,       // 16-bit LDM, STM: the registers of bits [7:0]
  Push,        // PUSH: bits [8:0]
  Pop,         // POP: bits [8:0], PC with bit 8
  List16,      // 32-bit LDM, STM: bits [15:0] of the second halfword, a load of PC writes it
  Table,       // TBB, TBH: 1 word, PC-relative with Rn = PC
  Divide,      // SDIV, UDIV: the registers of dividend and divisor
  HighToPc,    // 16-bit ADD, MOV of a high register: writes PC with Rd = PC
  FpSingle,    // VLDR, VSTR: 1 or 2 words, PC-relative with Rn = PC
  FpMultiple,  // VLDM, VSTM, VPUSH, VPOP: imm8 words
};

struct Encoding {
  std::string_view name;  // the mnemonic
  unsigned width = 16;    // bits: 16 or 32
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
  Extract extract = nullptr;
  Handler handler = nullptr;
  // Inside an IT block, where it differs: the 16-bit data-processing forms
  // set the flags only outside one; some forms are UNPREDICTABLE inside.
  Handler in_it = nullptr;
  TimingClass timing = TimingClass::DataProcessing;
  TimingRule rule = TimingRule::None;
  // The operands as the disassembly prints them: {d} {n} {m} {a} registers,
  // {i} the immediate, {o} a signed offset, {t} a target address, {l} a
  // register list, {s} a shift of Rm ("" when none), {r} a rotation.
  std::string_view operands;
  bool unconditional = false;  // executes whatever the IT condition (BKPT)
  // For a branch with its target in imm: the handler to run instead when
  // the target lies in the same window, with imm the distance to the
  // target's record (signed, in records).
  Handler near = nullptr;
};

std::span<const Encoding> encodings();

// A row as the families' tables list one: the fields above in their order;
// the others (in_it, unconditional, near) are set by the family where it
// needs them.
constexpr Encoding row(std::string_view name, unsigned width, std::uint32_t mask, std::uint32_t value, Extract extract,
                       Handler handler, TimingClass timing, TimingRule rule, std::string_view operands) {
  Encoding e;
  e.name = name;
  e.width = width;
  e.mask = mask;
  e.value = value;
  e.extract = extract;
  e.handler = handler;
  e.timing = timing;
  e.rule = rule;
  e.operands = operands;
  return e;
}
constexpr Encoding row(std::string_view name, unsigned width, std::uint32_t mask, std::uint32_t value, Extract extract,
                       Handler handler, TimingClass timing, std::string_view operands) {
  return row(name, width, mask, value, extract, handler, timing, TimingRule::None, operands);
}

// 32-bit encodings start with 11101, 11110 or 11111.
constexpr bool is_wide(std::uint16_t first) { return (first >> 11U) >= 0x1DU; }

// The encoding as the table matches it: a 16-bit one in [15:0]; a 32-bit
// one with `first` in [31:16] and `second` in [15:0].
constexpr std::uint32_t encoding_word(std::uint16_t first, std::uint16_t second) {
  return is_wide(first) ? (std::uint32_t{first} << 16U) | second : first;
}

// The index of the row that decodes the encoding, or none.
std::optional<std::size_t> find_encoding(std::uint16_t first, std::uint16_t second);

// The timing of an encoding of `row` (insn as encoding_word gives it).
ThumbTiming timing_of(const Encoding& row, std::uint32_t insn);

// "adds r0, r1, #1" for a decoded record.
std::string disassembly(const Decoded& d);

// The families of the table, in the order of the table (each in the file
// that executes it).
std::span<const Encoding> data_processing_encodings();
std::span<const Encoding> bit_operation_encodings();
std::span<const Encoding> multiply_encodings();
std::span<const Encoding> load_store_encodings();
std::span<const Encoding> load_store_multiple_encodings();
std::span<const Encoding> branch_encodings();
std::span<const Encoding> system_encodings();
std::span<const Encoding> extension_encodings();

// Field extraction shared by the families.
constexpr unsigned bits(std::uint32_t insn, unsigned high, unsigned low) {
  return (insn >> low) & ((1U << (high - low + 1U)) - 1U);
}
constexpr bool bit(std::uint32_t insn, unsigned n) { return ((insn >> n) & 1U) != 0U; }
constexpr std::uint8_t reg(std::uint32_t insn, unsigned low) { return static_cast<std::uint8_t>((insn >> low) & 15U); }
constexpr std::uint8_t reg3(std::uint32_t insn, unsigned low) { return static_cast<std::uint8_t>((insn >> low) & 7U); }
// The PC as an instruction at `pc` reads it, and Align(PC, 4).
constexpr std::uint32_t pc_value(std::uint32_t pc) { return pc + 4U; }
constexpr std::uint32_t pc_aligned(std::uint32_t pc) { return (pc + 4U) & ~3U; }
// The next record, after an encoding of kBytes.
template <unsigned kBytes>
inline const Decoded* next(const Decoded* d) {
  return d + kBytes / 2U;
}
// Handlers every family uses.
template <unsigned kBytes>
const Decoded* no_operation(Cpu&, const Decoded* d) {
  return next<kBytes>(d);
}
const Decoded* undefined_instruction(Cpu& cpu, const Decoded* d);
// An instruction of the DSP extension (dsp.hpp), decoded once: its fields
// are the encoding's registers for the disassembly, x its row of the DSP
// table. false: not a DSP instruction, or one with UNPREDICTABLE operands.
bool dsp_fields(Decoded& d, std::uint32_t insn);
const Decoded* dsp_instruction(Cpu& cpu, const Decoded* d);
// An extraction that takes no fields.
inline bool no_fields(Decoded&, std::uint32_t) { return true; }

}  // namespace korvel::emu::cpu
