// What each DSP instruction does to the registers: the handlers the rows
// of the encoding table name, each as the manual's Operation section
// states it. A handler takes an instruction whose operands passed the
// table's checks (no r13 or r15 where the manual forbids them).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "core.hpp"
#include "dsp_arithmetic.hpp"
#include "dsp_encodings.hpp"

namespace korvel::emu::cpu::dsp::handlers {

constexpr bool bit(std::uint32_t insn, unsigned position) { return ((insn >> position) & 1U) != 0U; }

inline void set_q(State& state) { state.apsr |= kApsrQ; }

inline void set_ge(State& state, std::uint32_t ge) { state.apsr = (state.apsr & ~kApsrGeMask) | (ge << 16U); }

inline std::uint32_t ge_bits(const State& state) { return (state.apsr & kApsrGeMask) >> 16U; }

// The 32-bit result of a signed sum, with Q set where it does not fit.
inline std::uint32_t word_setting_q(State& state, std::int64_t exact) {
  if (exact != static_cast<std::int32_t>(exact)) set_q(state);
  return low_word(exact);
}

inline std::int64_t signed_word(std::uint32_t word) { return static_cast<std::int32_t>(word); }

// SADD16 ... UHSUB8.
template <Lanes lanes, LaneKind kind>
void parallel(State& s, std::uint32_t insn) {
  const LaneResult result = parallel_add_subtract<lanes, kind>(s.r[rn(insn)], s.r[rm(insn)]);
  s.r[rd(insn)] = result.value;
  if constexpr (sets_ge(kind)) set_ge(s, result.ge);
}

// SEL: each byte from Rn where its GE bit is set, else from Rm.
inline void sel(State& s, std::uint32_t insn) {
  constexpr std::array<std::uint32_t, 16> kByteMasks = [] {
    std::array<std::uint32_t, 16> masks{};
    for (std::uint32_t ge = 0; ge < 16U; ++ge) {
      for (unsigned index = 0; index < 4U; ++index) {
        if (((ge >> index) & 1U) != 0U) masks[ge] |= 0xFFU << (8U * index);
      }
    }
    return masks;
  }();
  const std::uint32_t from_n = kByteMasks[ge_bits(s)];
  s.r[rd(insn)] = (s.r[rn(insn)] & from_n) | (s.r[rm(insn)] & ~from_n);
}

// QADD, QSUB, QDADD, QDSUB: Rm plus or minus Rn (doubled with saturation
// first for the D forms), saturated to 32 bits.
template <bool doubled, bool subtract>
void saturating_add(State& s, std::uint32_t insn) {
  std::int64_t operand = signed_word(s.r[rn(insn)]);
  if constexpr (doubled) {
    const Saturation twice = signed_saturate(2 * operand, 32U);
    if (twice.saturated) set_q(s);
    operand = twice.value;
  }
  const std::int64_t m = signed_word(s.r[rm(insn)]);
  const Saturation result = signed_saturate(subtract ? m - operand : m + operand, 32U);
  if (result.saturated) set_q(s);
  s.r[rd(insn)] = low_word(result.value);
}

// SSAT16 (to sat_imm + 1 signed bits) and USAT16 (to sat_imm unsigned bits).
template <bool is_signed>
void saturate_halves(State& s, std::uint32_t insn) {
  const unsigned sat_imm = insn & 0xFU;
  const std::uint32_t n = s.r[rn(insn)];
  std::uint32_t value = 0;
  for (unsigned index = 0; index < 2U; ++index) {
    const std::int64_t half = signed_half(n, index);
    const Saturation lane = is_signed ? signed_saturate(half, sat_imm + 1U) : unsigned_saturate(half, sat_imm);
    if (lane.saturated) set_q(s);
    value |= (low_word(lane.value) & 0xFFFFU) << (16U * index);
  }
  s.r[rd(insn)] = value;
}

// The rotation of the extends: Rm ROR (8 * rotate).
inline std::uint32_t rotated_rm(const State& s, std::uint32_t insn) {
  return rotate_bytes(s.r[rm(insn)], (insn >> 4U) & 3U);
}

// SXTAB, SXTAH, UXTAB, UXTAH: Rn + the extended low byte or halfword.
template <unsigned width, bool is_signed>
void extend_add(State& s, std::uint32_t insn) {
  const std::uint32_t rotated = rotated_rm(s, insn);
  std::uint32_t operand = 0;
  if constexpr (width == 8U) {
    operand = is_signed ? static_cast<std::uint32_t>(signed_byte(rotated, 0U)) : unsigned_byte(rotated, 0U);
  } else {
    operand = is_signed ? static_cast<std::uint32_t>(signed_half(rotated, 0U)) : unsigned_half(rotated, 0U);
  }
  s.r[rd(insn)] = s.r[rn(insn)] + operand;
}

// SXTB16, UXTB16 (add = false) and SXTAB16, UXTAB16: bytes 0 and 2,
// extended to halfwords (and added to Rn's halves, each wrapping).
template <bool is_signed, bool add>
void extend_bytes_to_halves(State& s, std::uint32_t insn) {
  const std::uint32_t rotated = rotated_rm(s, insn);
  std::uint32_t value = 0;
  for (unsigned index = 0; index < 2U; ++index) {
    std::uint32_t half = is_signed ? static_cast<std::uint32_t>(signed_byte(rotated, 2U * index))
                                   : unsigned_byte(rotated, 2U * index);
    if constexpr (add) half += unsigned_half(s.r[rn(insn)], index);
    value |= (half & 0xFFFFU) << (16U * index);
  }
  s.r[rd(insn)] = value;
}

// PKHBT: bottom of Rn, top of Rm LSL imm. PKHTB: top of Rn, bottom of Rm
// ASR imm, where imm 0 means 32.
template <bool top_bottom>
void pack_halves(State& s, std::uint32_t insn) {
  const unsigned shift = (((insn >> 12U) & 7U) << 2U) | ((insn >> 6U) & 3U);
  const std::uint32_t n = s.r[rn(insn)];
  const std::uint32_t m = s.r[rm(insn)];
  if constexpr (top_bottom) {
    // ASR by 32 leaves the same bits as ASR by 31.
    const unsigned amount = shift == 0U ? 31U : shift;
    const auto shifted = static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> amount);
    s.r[rd(insn)] = (n & 0xFFFF0000U) | (shifted & 0xFFFFU);
  } else {
    s.r[rd(insn)] = ((m << shift) & 0xFFFF0000U) | (n & 0xFFFFU);
  }
}

// SMULxy (accumulate = false) and SMLAxy: N (bit 5) picks Rn's top half,
// M (bit 4) Rm's.
template <bool accumulate>
void multiply_halves(State& s, std::uint32_t insn) {
  const std::int64_t product = std::int64_t{signed_half(s.r[rn(insn)], bit(insn, 5U) ? 1U : 0U)} *
                               signed_half(s.r[rm(insn)], bit(insn, 4U) ? 1U : 0U);
  if constexpr (accumulate) {
    s.r[rd(insn)] = word_setting_q(s, product + signed_word(s.r[ra(insn)]));
  } else {
    s.r[rd(insn)] = low_word(product);
  }
}

// SMULWy and SMLAWy: the top 32 bits of the 48-bit Rn * (a half of Rm),
// M (bit 4) picking the top half.
template <bool accumulate>
void multiply_word_by_half(State& s, std::uint32_t insn) {
  std::int64_t exact = signed_word(s.r[rn(insn)]) * signed_half(s.r[rm(insn)], bit(insn, 4U) ? 1U : 0U);
  if constexpr (accumulate) exact += signed_word(s.r[ra(insn)]) * 65536;
  s.r[rd(insn)] = accumulate ? word_setting_q(s, exact >> 16U) : low_word(exact >> 16U);
}

// The two products of the dual multiplies: Rn's halves times Rm's, Rm's
// halves swapped by X (bit 4).
struct DualProducts {
  std::int64_t bottom = 0;
  std::int64_t top = 0;
};
inline DualProducts dual_products(const State& s, std::uint32_t insn) {
  const std::uint32_t n = s.r[rn(insn)];
  const std::uint32_t m = bit(insn, 4U) ? std::rotr(s.r[rm(insn)], 16) : s.r[rm(insn)];
  return {std::int64_t{signed_half(n, 0U)} * signed_half(m, 0U), std::int64_t{signed_half(n, 1U)} * signed_half(m, 1U)};
}

// SMUAD, SMUSD, SMLAD, SMLSD. Q where the sum does not fit 32 bits (SMUSD's
// difference always fits).
template <bool subtract, bool accumulate>
void dual_multiply(State& s, std::uint32_t insn) {
  const DualProducts p = dual_products(s, insn);
  std::int64_t exact = subtract ? p.bottom - p.top : p.bottom + p.top;
  if constexpr (accumulate) exact += signed_word(s.r[ra(insn)]);
  s.r[rd(insn)] = word_setting_q(s, exact);
}

// SMLALD, SMLSLD: the dual products' sum or difference added to RdHi:RdLo.
template <bool subtract>
void dual_multiply_long(State& s, std::uint32_t insn) {
  const DualProducts p = dual_products(s, insn);
  const auto sum = static_cast<std::uint64_t>(subtract ? p.bottom - p.top : p.bottom + p.top);
  const std::uint64_t result = sum + (std::uint64_t{s.r[rd(insn)]} << 32U | s.r[ra(insn)]);
  s.r[ra(insn)] = low_word(result);
  s.r[rd(insn)] = low_word(result >> 32U);
}

// SMMUL, SMMLA, SMMLS: the top word of (Ra << 32) +/- Rn * Rm, rounded
// by R (bit 4). `accumulate`: 0 none, +1 adds the product, -1 subtracts it.
template <int accumulate>
void multiply_most_significant(State& s, std::uint32_t insn) {
  const auto product = static_cast<std::uint64_t>(signed_word(s.r[rn(insn)]) * signed_word(s.r[rm(insn)]));
  std::uint64_t result = product;
  if constexpr (accumulate != 0) {
    const std::uint64_t high = std::uint64_t{s.r[ra(insn)]} << 32U;
    result = accumulate > 0 ? high + product : high - product;
  }
  if (bit(insn, 4U)) result += 0x80000000U;
  s.r[rd(insn)] = low_word(result >> 32U);
}

// USAD8, USADA8: the sum of the four bytes' absolute differences (plus Ra).
template <bool accumulate>
void sum_absolute_differences(State& s, std::uint32_t insn) {
  const std::uint32_t n = s.r[rn(insn)];
  const std::uint32_t m = s.r[rm(insn)];
  std::uint32_t sum = accumulate ? s.r[ra(insn)] : 0U;
  for (unsigned index = 0; index < 4U; ++index) {
    const std::uint32_t a = unsigned_byte(n, index);
    const std::uint32_t b = unsigned_byte(m, index);
    sum += a > b ? a - b : b - a;
  }
  s.r[rd(insn)] = sum;
}

// SMLALxy: a product of halves (N bit 5, M bit 4) added to RdHi:RdLo.
inline void multiply_halves_long(State& s, std::uint32_t insn) {
  const std::int64_t product = std::int64_t{signed_half(s.r[rn(insn)], bit(insn, 5U) ? 1U : 0U)} *
                               signed_half(s.r[rm(insn)], bit(insn, 4U) ? 1U : 0U);
  const std::uint64_t result =
      static_cast<std::uint64_t>(product) + (std::uint64_t{s.r[rd(insn)]} << 32U | s.r[ra(insn)]);
  s.r[ra(insn)] = low_word(result);
  s.r[rd(insn)] = low_word(result >> 32U);
}

// UMAAL: Rn * Rm + RdHi + RdLo, unsigned; it always fits 64 bits.
inline void multiply_accumulate_accumulate(State& s, std::uint32_t insn) {
  const std::uint64_t result =
      std::uint64_t{s.r[rn(insn)]} * s.r[rm(insn)] + s.r[rd(insn)] + s.r[ra(insn)];
  s.r[ra(insn)] = low_word(result);
  s.r[rd(insn)] = low_word(result >> 32U);
}

}  // namespace korvel::emu::cpu::dsp::handlers
