// The table of encodings as one list (the families in the order the
// decoder tries them), the lookup of an encoding's row, its timing and its
// disassembly.
#include "encodings.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <vector>

namespace korvel::emu::cpu {
namespace {

// Joins the families' rows into one list, built on first use, and turns encodings into a row index
// and decoded records into text. A row's position in the list is its identity: find_encoding
// returns it, and disassembly uses Decoded::row to get back to the same row. The two index lists
// split the rows by width, so a lookup scans only candidates of the right size and still meets
// them in table order. timing_of needs no list: it works from the row it is given and the encoding
// word. Nothing changes the list once it is built, so spans into it stay valid.
struct Table {
  std::vector<Encoding> rows;
  std::vector<std::uint16_t> narrow;  // indices of the 16-bit rows, in order
  std::vector<std::uint16_t> wide;    // of the 32-bit rows
};

const Table& table() {
  static const Table all = [] {
    Table t;
    // The family order is part of the matching rule: where rows of two families overlap, the one
    // inserted earlier wins. Moving a family also changes every later row index.
    for (const std::span<const Encoding> family :
         {data_processing_encodings(), bit_operation_encodings(), multiply_encodings(), load_store_encodings(),
          load_store_multiple_encodings(), branch_encodings(), system_encodings(), extension_encodings()}) {
      t.rows.insert(t.rows.end(), family.begin(), family.end());
    }
    // The split runs after all rows are in, so the indices are final. They are stored in 16 bits,
    // which limits the table to 65536 rows.
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      (t.rows[i].width == 16U ? t.narrow : t.wide).push_back(static_cast<std::uint16_t>(i));
    }
    return t;
  }();
  return all;
}

std::string register_name(unsigned r) {
  static constexpr std::array<const char*, 16> kNames = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  return kNames[r & 15U];
}

std::string hex(std::uint32_t value, int digits = 0) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
  return text;
}

std::string immediate(std::uint32_t value) { return "#" + (value < 10U ? std::to_string(value) : hex(value)); }

std::string signed_offset(std::uint32_t value) {
  const auto v = static_cast<std::int32_t>(value);
  // The negation is done in 64 bits because the lowest 32-bit value has no positive counterpart:
  // 0xFFFFFFF8 prints as #-0x8 and 0x80000000 as #-0x80000000.
  return v < 0 ? "#-" + hex(static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))) : immediate(value);
}

std::string register_list(std::uint32_t list) {
  std::string text = "{";
  for (unsigned r = 0; r < 16U; ++r) {
    if (((list >> r) & 1U) != 0U) {
      text += text.size() > 1U ? ", " : "";
      text += register_name(r);
    }
  }
  return text + "}";
}

std::string shift_text(const Decoded& d) {
  // Indexed by the numeric value of Shift, so the names must stay in the order of that enum.
  static constexpr std::array<const char*, 5> kShifts = {"lsl", "lsr", "asr", "ror", "rrx"};
  const auto type = static_cast<Shift>(d.x);
  if (type == Shift::Rrx) {
    return ", rrx";
  }
  // LSL by 0 leaves Rm as it is, so the operand is printed without a shift.
  if (type == Shift::Lsl && d.y == 0U) {
    return "";
  }
  return std::string(", ") + kShifts[d.x % 5U] + " #" + std::to_string(d.y);
}

std::string condition_name(unsigned cond) {
  static constexpr std::array<const char*, 16> kNames = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                         "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
  return kNames[cond & 15U];
}

// "itte eq" from the ITSTATEs of the block (imm).
std::string if_then_text(const Decoded& d) {
  std::string name = "it";
  const unsigned first = (d.imm >> 4U) & 15U;
  // Each byte of imm is the ITSTATE of one instruction, the first in the low byte, with its
  // condition in the high nibble; a zero byte ends the block. For imm 0x00180C06 the conditions
  // are 0, 0 and 1, which gives "itte eq".
  for (unsigned k = 1; k < 4U && ((d.imm >> (8U * k)) & 0xFFU) != 0U; ++k) {
    name += ((d.imm >> (8U * k + 4U)) & 15U) == first ? 't' : 'e';
  }
  return name + " " + condition_name(first);
}

}  // namespace

std::span<const Encoding> encodings() { return table().rows; }

std::optional<std::size_t> find_encoding(std::uint16_t first, std::uint16_t second) {
  const Table& t = table();
  const std::uint32_t insn = encoding_word(first, second);
  // The result is an index into the whole table, not into the narrow or wide list. Only the fixed
  // bits are compared here; the row's extract function may still refuse the operands.
  for (const std::uint16_t i : is_wide(first) ? t.wide : t.narrow) {
    const Encoding& e = t.rows[i];
    if ((insn & e.mask) == e.value) {
      return i;
    }
  }
  return std::nullopt;
}

ThumbTiming timing_of(const Encoding& row, std::uint32_t insn) {
  ThumbTiming t;
  t.kind = row.timing;
  t.wide = row.width == 32U;
  const bool load = row.timing == TimingClass::Load || row.timing == TimingClass::LoadMultiple;
  switch (row.rule) {
    case TimingRule::None:
      break;
    case TimingRule::Single:
      t.words = 1;
      // A 16-bit encoding has no register fields at these positions, and its word is zero above
      // bit 15, so Rn and Rt are read only from wide rows.
      if (t.wide) {
        t.pc_relative = bits(insn, 19, 16) == 15U;
        t.writes_pc = load && bits(insn, 15, 12) == 15U;
      }
      break;
    case TimingRule::Literal:
      t.words = 1;
      t.pc_relative = true;
      break;
    case TimingRule::Pair:
      t.words = 2;
      t.pc_relative = bits(insn, 19, 16) == 15U;
      break;
    case TimingRule::Exclusive:
      t.words = 1;
      break;
    case TimingRule::List8:
      t.words = static_cast<std::uint8_t>(std::popcount(insn & 0xFFU));
      break;
    case TimingRule::Push:
    case TimingRule::Pop:
      // Bit 8 stands for LR in PUSH and PC in POP, and counts as one more word: 0xBD10, pop {r4,
      // pc}, has bits 4 and 8 set, so it moves 2 words and writes the PC.
      t.words = static_cast<std::uint8_t>(std::popcount(insn & 0x1FFU));
      t.writes_pc = row.rule == TimingRule::Pop && bit(insn, 8);
      break;
    case TimingRule::List16:
      t.words = static_cast<std::uint8_t>(std::popcount(insn & 0xFFFFU));
      t.writes_pc = load && bit(insn, 15);
      break;
    case TimingRule::Table:
      t.words = 1;
      t.pc_relative = bits(insn, 19, 16) == 15U;
      break;
    case TimingRule::Divide:
      // Only the register numbers can be recorded here; the operand values are not known until the
      // instruction runs.
      t.dividend_register = static_cast<std::uint8_t>(bits(insn, 19, 16));
      t.divisor_register = static_cast<std::uint8_t>(bits(insn, 3, 0));
      t.signed_divide = !bit(insn, 21);
      break;
    case TimingRule::HighToPc:
      // Bit 7 is the top bit of Rd, apart from the low three: 0x4687, mov pc, r0, has it set with
      // 7 in bits [2:0], which makes register 15.
      t.writes_pc = bit(insn, 7) && bits(insn, 2, 0) == 7U;
      break;
    case TimingRule::FpSingle:
      t.words = bit(insn, 8) ? 2U : 1U;
      t.pc_relative = bits(insn, 19, 16) == 15U;
      break;
    case TimingRule::FpMultiple:
      t.words = static_cast<std::uint8_t>(insn & 0xFFU);
      break;
  }
  return t;
}

std::string disassembly(const Decoded& d) {
  if (d.row == kNoRow) {
    return d.size == 4U ? "udf.w " + hex(d.insn, 8) : "udf " + hex(d.insn, 4);
  }
  const Encoding& row = encodings()[d.row];
  if (row.name == "it") {
    return if_then_text(d);
  }
  std::string text(row.name);
  if (row.operands.empty()) {
    return text;
  }
  text += ' ';
  const std::string_view format = row.operands;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A placeholder is exactly three characters, a letter between braces. Anything else is copied
    // as it stands, such as the brackets and commas of "[{n}, {m}]".
    if (format[i] != '{' || i + 2U >= format.size() || format[i + 2U] != '}') {
      text += format[i];
      continue;
    }
    switch (format[i + 1U]) {
      case 'd': text += register_name(d.d); break;
      case 'n': text += register_name(d.n); break;
      case 'm': text += register_name(d.m); break;
      case 'a': text += register_name(d.a); break;
      case 'i': text += immediate(d.imm); break;
      case 'o': text += signed_offset(d.imm); break;
      case 't': text += hex(d.imm, 8); break;
      case 'l': text += register_list(d.imm); break;
      case 's': text += shift_text(d); break;
      case 'r': text += d.y != 0U ? ", ror #" + std::to_string(d.y) : ""; break;
      case 'x': text += std::to_string(d.x); break;
      case 'y': text += std::to_string(d.y); break;
      default: text += format.substr(i, 3); break;
    }
    // Skips the letter and the closing brace; the loop's own increment steps past the opening one.
    i += 2U;
  }
  return text;
}

const Decoded* undefined_instruction(Cpu& cpu, const Decoded* d) { return cpu.undefined(d); }

}  // namespace korvel::emu::cpu
