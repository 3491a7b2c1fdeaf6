// Arithmetic, shifts and condition codes as the ARMv7-M pseudocode defines
// them (AddWithCarry, Shift_C, ThumbExpandImm_C, ConditionPassed), on plain
// integers and the APSR word, and the writes of the condition flags.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "core.hpp"

namespace korvel::emu::cpu {

inline constexpr std::uint32_t kNzcvMask = kApsrN | kApsrZ | kApsrC | kApsrV;

struct AddResult {
  std::uint32_t value;
  bool carry;
  bool overflow;
};

// x + y + carry_in, with the carry out of bit 31 and the signed overflow.
constexpr AddResult add_with_carry(std::uint32_t x, std::uint32_t y, bool carry_in) {
  const std::uint64_t sum = std::uint64_t{x} + y + (carry_in ? 1U : 0U);
  const auto value = static_cast<std::uint32_t>(sum);
  return {value, (sum >> 32U) != 0U, (((x ^ value) & (y ^ value)) >> 31U) != 0U};
}

// x + y and x - y with their N, Z, C and V as APSR bits [31:28] (for
// ADD, CMN, SUB, CMP, RSB): on x86 from the host's own flags, which is what
// keeps a flag-setting instruction cheap; elsewhere as AddWithCarry.
struct Flagged {
  std::uint32_t value;
  std::uint32_t nzcv;
};

#if defined(__x86_64__)
namespace detail {
// NZCV in APSR positions for each value of OF:AH after LAHF and SETO (SF
// bit 7, ZF bit 6, CF bit 0 of AH; OF bit 8); after a subtraction C is the
// inverse of the borrow.
template <bool kSubtract>
inline constexpr std::array<std::uint32_t, 512> kHostNzcv = [] {
  std::array<std::uint32_t, 512> table{};
  for (unsigned index = 0; index < 512U; ++index) {
    const bool carry = ((index & 1U) != 0U) != kSubtract;
    table[index] = ((index & 0x80U) != 0U ? kApsrN : 0U) | ((index & 0x40U) != 0U ? kApsrZ : 0U) |
                   (carry ? kApsrC : 0U) | ((index & 0x100U) != 0U ? kApsrV : 0U);
  }
  return table;
}();
}  // namespace detail

// OF:AH as an index into kHostNzcv, after the arithmetic in `op`.
#define KORVEL_CPU_HOST_FLAGS(op)                                                            \
  asm(op " %[y], %[x]\n\tlahf\n\tseto %%al\n\trolw $8, %%ax\n\tmovzwl %%ax, %%eax" \
      : [x] "+r"(x), "=&a"(index)                                                           \
      : [y] "r"(y)                                                                          \
      : "cc")

inline Flagged add_flagged(std::uint32_t x, std::uint32_t y) {
  std::uint64_t index = 0;
  KORVEL_CPU_HOST_FLAGS("addl");
  return {x, detail::kHostNzcv<false>[index]};
}

inline Flagged sub_flagged(std::uint32_t x, std::uint32_t y) {
  std::uint64_t index = 0;
  KORVEL_CPU_HOST_FLAGS("subl");
  return {x, detail::kHostNzcv<true>[index]};
}
#undef KORVEL_CPU_HOST_FLAGS
#else
inline Flagged flagged(AddResult sum) {
  return {sum.value, (sum.value & kApsrN) | (sum.value == 0U ? kApsrZ : 0U) | (sum.carry ? kApsrC : 0U) |
                         (sum.overflow ? kApsrV : 0U)};
}
inline Flagged add_flagged(std::uint32_t x, std::uint32_t y) { return flagged(add_with_carry(x, y, false)); }
inline Flagged sub_flagged(std::uint32_t x, std::uint32_t y) { return flagged(add_with_carry(x, ~y, true)); }
#endif

enum class Shift : std::uint8_t { Lsl, Lsr, Asr, Ror, Rrx };

struct ShiftResult {
  std::uint32_t value;
  bool carry;
};

// Shift_C: `amount` is 0 to 255 (a register-controlled shift uses Rs[7:0]);
// 0 leaves value and carry as they are (RRX always shifts by one).
constexpr ShiftResult shift_c(std::uint32_t value, Shift type, unsigned amount, bool carry_in) {
  if (type == Shift::Rrx) {
    return {((carry_in ? 1U : 0U) << 31U) | (value >> 1U), (value & 1U) != 0U};
  }
  if (amount == 0U) {
    return {value, carry_in};
  }
  switch (type) {
    case Shift::Lsl:
      if (amount < 32U) {
        return {value << amount, ((value >> (32U - amount)) & 1U) != 0U};
      }
      return {0U, amount == 32U && (value & 1U) != 0U};
    case Shift::Lsr:
      if (amount < 32U) {
        return {value >> amount, ((value >> (amount - 1U)) & 1U) != 0U};
      }
      return {0U, amount == 32U && (value >> 31U) != 0U};
    case Shift::Asr: {
      const bool negative = (value >> 31U) != 0U;
      if (amount < 32U) {
        const std::uint32_t fill = negative ? ~(~0U >> amount) : 0U;
        return {(value >> amount) | fill, ((value >> (amount - 1U)) & 1U) != 0U};
      }
      return {negative ? ~0U : 0U, negative};
    }
    case Shift::Ror: {
      const std::uint32_t result = std::rotr(value, static_cast<int>(amount & 31U));
      return {result, (result >> 31U) != 0U};
    }
    case Shift::Rrx:
      break;
  }
  return {value, carry_in};
}

constexpr std::uint32_t shift(std::uint32_t value, Shift type, unsigned amount, bool carry_in) {
  return shift_c(value, type, amount, carry_in).value;
}

// DecodeImmShift: the type field and imm5 of an encoding as a shift.
struct ImmShift {
  Shift type;
  unsigned amount;
};
constexpr ImmShift decode_imm_shift(unsigned type, unsigned imm5) {
  switch (type & 3U) {
    case 0U: return {Shift::Lsl, imm5};
    case 1U: return {Shift::Lsr, imm5 == 0U ? 32U : imm5};
    case 2U: return {Shift::Asr, imm5 == 0U ? 32U : imm5};
    default: return imm5 == 0U ? ImmShift{Shift::Rrx, 1U} : ImmShift{Shift::Ror, imm5};
  }
}

// ThumbExpandImm_C of imm12 (i:imm3:imm8). `sets_carry`: the rotated forms,
// whose carry out is bit 31 of the value; the others leave C as it is.
// `valid` is false for the replicated forms with imm8 = 0 (UNPREDICTABLE).
struct ExpandedImm {
  std::uint32_t value;
  bool sets_carry;
  bool carry;
  bool valid;
};
constexpr ExpandedImm thumb_expand_imm(unsigned imm12) {
  const std::uint32_t imm8 = imm12 & 0xFFU;
  if ((imm12 >> 10U) == 0U) {
    switch ((imm12 >> 8U) & 3U) {
      case 0U: return {imm8, false, false, true};
      case 1U: return {imm8 * 0x00010001U, false, false, imm8 != 0U};
      case 2U: return {imm8 * 0x01000100U, false, false, imm8 != 0U};
      default: return {imm8 * 0x01010101U, false, false, imm8 != 0U};
    }
  }
  const std::uint32_t value = std::rotr(0x80U | (imm12 & 0x7FU), static_cast<int>((imm12 >> 7U) & 0x1FU));
  return {value, true, (value >> 31U) != 0U, true};
}

// The condition codes, as a bit per NZCV nibble (N in bit 3) for each cond.
constexpr bool condition_holds(unsigned cond, unsigned nzcv) {
  const bool n = (nzcv & 8U) != 0U;
  const bool z = (nzcv & 4U) != 0U;
  const bool c = (nzcv & 2U) != 0U;
  const bool v = (nzcv & 1U) != 0U;
  bool result = false;
  switch (cond >> 1U) {
    case 0U: result = z; break;
    case 1U: result = c; break;
    case 2U: result = n; break;
    case 3U: result = v; break;
    case 4U: result = c && !z; break;
    case 5U: result = n == v; break;
    case 6U: result = n == v && !z; break;
    default: return true;  // AL, and 1111 as AL
  }
  return (cond & 1U) != 0U ? !result : result;
}

inline constexpr std::array<std::uint16_t, 16> kConditionTable = [] {
  std::array<std::uint16_t, 16> table{};
  for (unsigned cond = 0; cond < 16U; ++cond) {
    for (unsigned nzcv = 0; nzcv < 16U; ++nzcv) {
      if (condition_holds(cond, nzcv)) {
        table[cond] = static_cast<std::uint16_t>(table[cond] | (1U << nzcv));
      }
    }
  }
  return table;
}();

inline bool condition_passed(unsigned cond, std::uint32_t apsr) {
  return ((std::uint32_t{kConditionTable[cond & 15U]} >> (apsr >> 28U)) & 1U) != 0U;
}

inline bool carry_flag(const State& s) { return (s.apsr & kApsrC) != 0U; }

// N and Z from a result; C and V kept.
inline void set_nz(State& s, std::uint32_t result) {
  s.apsr = (s.apsr & ~(kApsrN | kApsrZ)) | (result & kApsrN) | (result == 0U ? kApsrZ : 0U);
}
inline void set_nzc(State& s, std::uint32_t result, bool carry) {
  s.apsr = (s.apsr & ~(kApsrN | kApsrZ | kApsrC)) | (result & kApsrN) | (result == 0U ? kApsrZ : 0U) |
           (carry ? kApsrC : 0U);
}
inline void set_nzcv(State& s, std::uint32_t result, bool carry, bool overflow) {
  s.apsr = (s.apsr & ~kNzcvMask) | (result & kApsrN) | (result == 0U ? kApsrZ : 0U) | (carry ? kApsrC : 0U) |
           (overflow ? kApsrV : 0U);
}

}  // namespace korvel::emu::cpu
