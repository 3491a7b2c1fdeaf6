// IEEE 754 single-precision arithmetic as FPv4-SP performs it, on raw
// bit patterns: the architecture's FPAdd, FPSub, FPMul, FPDiv, FPSqrt,
// FPMulAdd, FPCompare, FPToFixed, FixedToFP, FPHalfToSingle and
// FPSingleToHalf.
//
// Every operation takes the FPSCR it runs under by reference: it obeys
// the controls (AHP, DN, FZ, RMode) and ORs the cumulative exception
// flags it raises (IOC, DZC, OFC, UFC, IXC, IDC) into it; nothing else of
// the FPSCR changes. Results are exact as the architecture defines them:
// one rounding per operation (the fused multiply-add rounds once),
// tininess detected before rounding, flush-to-zero of denormal inputs
// (IDC) and of results tiny before rounding (UFC, no IXC), NaN operands
// chosen in the architecture's order and quietened, the default NaN under
// DN. The arithmetic is integer only; it never depends on the host's
// floating-point environment.
#pragma once

#include <cstdint>

#include "fpu.hpp"

namespace korvel::emu::cpu::fp {

inline constexpr std::uint32_t kDefaultNan = 0x7FC00000U;
inline constexpr std::uint16_t kDefaultNanHalf = 0x7E00U;

// FPSCR.RMode's encoding.
enum class Rounding : std::uint8_t { Nearest = 0, PlusInfinity = 1, MinusInfinity = 2, Zero = 3 };

constexpr Rounding fpscr_rounding(std::uint32_t fpscr) {
  return static_cast<Rounding>((fpscr & kFpscrRmodeMask) >> kFpscrRmodeShift);
}

// The sign bit flipped or cleared; no exception, no flush, NaNs included
// (FPNeg, FPAbs).
constexpr std::uint32_t negate(std::uint32_t value) { return value ^ 0x80000000U; }
constexpr std::uint32_t absolute(std::uint32_t value) { return value & 0x7FFFFFFFU; }

// VMOV's 8-bit immediate expanded to a single (VFPExpandImm).
constexpr std::uint32_t expand_immediate(std::uint32_t imm8) {
  const std::uint32_t sign = (imm8 >> 7U) & 1U;
  const std::uint32_t exponent = ((imm8 & 0x40U) != 0U ? 0x7CU : 0x80U) | ((imm8 >> 4U) & 3U);
  return (sign << 31U) | (exponent << 23U) | ((imm8 & 0xFU) << 19U);
}

std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t subtract(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t multiply(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t divide(std::uint32_t dividend, std::uint32_t divisor, std::uint32_t& fpscr);
std::uint32_t square_root(std::uint32_t a, std::uint32_t& fpscr);
// addend + a * b with a single rounding. A quiet NaN addend with a
// product of zero and infinity gives the default NaN and IOC.
std::uint32_t fused_multiply_add(std::uint32_t addend, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);

// The comparison's N, Z, C, V in bits [3:0]: 1000 less, 0110 equal,
// 0010 greater, 0011 unordered. A signalling NaN raises IOC, and so does a
// quiet NaN when `quiet_nan_is_invalid` (VCMPE).
std::uint32_t compare(std::uint32_t a, std::uint32_t b, bool quiet_nan_is_invalid, std::uint32_t& fpscr);

// a * 2^fraction_bits rounded to an integer of `size_bits` (16 or 32),
// saturated (with IOC, no IXC); a NaN gives 0 and IOC. The result is
// sign- or zero-extended to 32 bits.
std::uint32_t to_fixed(std::uint32_t a, unsigned size_bits, unsigned fraction_bits, bool is_unsigned, Rounding rounding,
                       std::uint32_t& fpscr);
// The low `size_bits` (16 or 32) of `fixed`, signed or not, divided by
// 2^fraction_bits and rounded to a single.
std::uint32_t from_fixed(std::uint32_t fixed, unsigned size_bits, unsigned fraction_bits, bool is_unsigned,
                         Rounding rounding, std::uint32_t& fpscr);

// Half precision in IEEE format, or in the alternative format (no
// infinities or NaNs, exponent 31 normal) under FPSCR.AHP.
std::uint32_t half_to_single(std::uint16_t half, std::uint32_t& fpscr);
std::uint16_t single_to_half(std::uint32_t single, std::uint32_t& fpscr);

}  // namespace korvel::emu::cpu::fp
