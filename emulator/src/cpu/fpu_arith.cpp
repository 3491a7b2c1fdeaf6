// IEEE 754 single-precision arithmetic as FPv4-SP performs it: each
// operation unpacks its operands (FPUnpack), settles NaNs, infinities and
// zeros as the architecture's pseudocode does, and otherwise forms the
// exact result as an integer significand and a power of two, with a
// sticky bit for what an alignment, a quotient or a square root leaves
// over, and rounds it once (FPRound).
#include "fpu_arith.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>
#include <utility>

namespace korvel::emu::cpu::fp {
namespace {

// Finite covers normals and denormals alike. A denormal input flushed under FZ becomes Zero, so
// later code needs no separate case for it.
enum class Kind : std::uint8_t { Zero, Finite, Infinity, QuietNan, SignallingNan };

// An operand as FPUnpack sees it. For Finite: |value| = significand * 2^exponent.
struct Unpacked {
  Kind kind = Kind::Zero;
  bool negative = false;
  // Meaningful for Finite alone, as is the exponent. 1.5 is 0x3FC00000: the biased exponent 127
  // gives exponent -23, and the significand is 0xC00000, that is 12582912 * 2^-23.
  std::uint64_t significand = 0;
  int exponent = 0;

  bool is_nan() const { return kind == Kind::QuietNan || kind == Kind::SignallingNan; }
};

// An exact nonzero magnitude: (significand + sticky * e) * 2^exponent for
// some 0 < e < 1. A sticky value carries far more bits than the format
// keeps, so the bit below its last place is never the rounding bit.
struct Exact {
  bool negative = false;
  // sum() leaves 0 here after an exact cancellation. Its callers test for that before rounding,
  // because round() needs a set bit to find the magnitude.
  std::uint64_t significand = 0;
  int exponent = 0;
  bool sticky = false;
};

struct Format {
  unsigned exponent_bits;
  unsigned fraction_bits;
  int min_exponent;  // of the smallest normal
  // This format has no infinities or NaNs: its top exponent value encodes ordinary numbers, which
  // changes both the overflow limit and the overflow result in round().
  bool alternative_half;
};

// round() takes a format as a reference template argument and recognises kSingle by its address,
// so these must remain distinct objects with static storage.
constexpr Format kSingle{8U, 23U, -126, false};
constexpr Format kHalf{5U, 10U, -14, false};
constexpr Format kAlternativeHalf{5U, 10U, -14, true};

constexpr std::uint32_t kSignBit = 0x80000000U;
constexpr std::uint32_t kQuietBit = 0x00400000U;
constexpr std::uint32_t kInfinity = 0x7F800000U;

std::uint32_t zero(bool negative) { return negative ? kSignBit : 0U; }
std::uint32_t infinity(bool negative) { return zero(negative) | kInfinity; }
// An invalid operation that no NaN operand caused: the default NaN, IOC.
std::uint32_t invalid_operation(std::uint32_t& fpscr) {
  fpscr |= kFpscrIoc;
  return kDefaultNan;
}
// The zero an exact cancellation gives: -0 when rounding toward minus
// infinity, +0 otherwise.
std::uint32_t cancelled_zero(std::uint32_t fpscr) { return zero(fpscr_rounding(fpscr) == Rounding::MinusInfinity); }

// Flags are raised through the reference, so unpacking an operand is itself visible in FPSCR when
// FZ flushes it.
Unpacked unpack(std::uint32_t bits, std::uint32_t& fpscr) {
  Unpacked u;
  u.negative = (bits & kSignBit) != 0U;
  const std::uint32_t biased = (bits >> 23U) & 0xFFU;
  const std::uint32_t fraction = bits & 0x7FFFFFU;
  if (biased == 0U) {
    if (fraction == 0U) {
      u.kind = Kind::Zero;
    } else if ((fpscr & kFpscrFz) != 0U) {
      // The flushed operand keeps its sign: under FZ 0x80000001 is treated as -0 and sets IDC.
      u.kind = Kind::Zero;
      fpscr |= kFpscrIdc;
    } else {
      u.kind = Kind::Finite;
      u.significand = fraction;
      // Denormals have no hidden bit and share the scale of the smallest normals: -126 - 23 =
      // -149, so the pattern 0x00000001 is 1 * 2^-149.
      u.exponent = -149;
    }
  } else if (biased == 0xFFU) {
    u.kind = fraction == 0U ? Kind::Infinity : (fraction & kQuietBit) != 0U ? Kind::QuietNan : Kind::SignallingNan;
  } else {
    u.kind = Kind::Finite;
    // Normals gain the hidden bit 23. The 150 below is the bias 127 plus the 23 fraction places,
    // which makes the significand an integer.
    u.significand = fraction | 0x800000U;
    u.exponent = static_cast<int>(biased) - 150;
  }
  return u;
}

// Half-precision inputs are never flushed.
Unpacked unpack_half(std::uint16_t bits, std::uint32_t fpscr) {
  // FPSCR comes by value because unpacking a half raises no flag; half_to_single reports a
  // signalling NaN itself.
  Unpacked u;
  u.negative = (bits & 0x8000U) != 0U;
  const unsigned biased = (bits >> 10U) & 0x1FU;
  const unsigned fraction = bits & 0x3FFU;
  if (biased == 0U) {
    u.kind = fraction == 0U ? Kind::Zero : Kind::Finite;
    u.significand = fraction;
    // The smallest normal exponent -14 less 10 fraction places gives -24. For a zero the value is
    // set but unused.
    u.exponent = -24;
  } else if (biased == 0x1FU && (fpscr & kFpscrAhp) == 0U) {
    u.kind = fraction == 0U ? Kind::Infinity : (fraction & 0x200U) != 0U ? Kind::QuietNan : Kind::SignallingNan;
  } else {
    // Under AHP the top exponent value also lands here: 0x7C00 becomes 0x400 * 2^(31 - 25), which
    // is 65536 and not infinity.
    u.kind = Kind::Finite;
    u.significand = fraction | 0x400U;
    u.exponent = static_cast<int>(biased) - 25;
  }
  return u;
}

// The index of the highest set bit: 0x800000 gives 23. Zero would give -1, so callers must rule it
// out first.
int top_bit(std::uint64_t nonzero) { return 63 - std::countl_zero(nonzero); }

// Where the discarded part of a value lies against half of the last
// place kept.
enum class Remainder : std::uint8_t { None, BelowHalf, Half, AboveHalf };

// significand >> shift, and what the shift discards (with the sticky
// bit below it).
struct Shifted {
  std::uint64_t kept = 0;
  Remainder remainder = Remainder::None;
};

Shifted shift_right(std::uint64_t significand, int shift, bool sticky) {
  // A left shift drops no bits, so the sticky bit alone can leave a remainder. Calling it
  // BelowHalf relies on sticky values being long enough that rounding shifts them right.
  if (shift <= 0) {
    return {significand << static_cast<unsigned>(-shift), sticky ? Remainder::BelowHalf : Remainder::None};
  }
  // From a shift of 65 up, half of the last place is at least 2^64, more than any significand can
  // hold, so whatever is dropped lies below half.
  if (shift > 64) {
    return {0U, significand != 0U || sticky ? Remainder::BelowHalf : Remainder::None};
  }
  const auto amount = static_cast<unsigned>(shift);
  // Shifting a 64-bit value by 64 is undefined in C++, so that amount is handled apart: nothing is
  // kept and the whole significand is dropped.
  const std::uint64_t kept = amount == 64U ? 0U : significand >> amount;
  const std::uint64_t dropped = amount == 64U ? significand : significand & ((std::uint64_t{1} << amount) - 1U);
  const std::uint64_t half = std::uint64_t{1} << (amount - 1U);
  Remainder remainder = Remainder::None;
  // Shifting 0b1011 by 2 keeps 2 and drops 3, above the half of 2. 0b1010 drops exactly 2, a tie,
  // unless the sticky bit shows that something more lay below it.
  if (dropped > half || (dropped == half && sticky)) {
    remainder = Remainder::AboveHalf;
  } else if (dropped == half) {
    remainder = Remainder::Half;
  } else if (dropped != 0U || sticky) {
    remainder = Remainder::BelowHalf;
  }
  return {kept, remainder};
}

// Whether a magnitude rounds up to the next integer.
bool rounds_up(Rounding rounding, bool negative, std::uint64_t kept, Remainder remainder) {
  switch (rounding) {
    case Rounding::Nearest:
      // Ties go to the even neighbour: with Half, a kept value of 2 stays and 3 becomes 4.
      return remainder == Remainder::AboveHalf || (remainder == Remainder::Half && (kept & 1U) != 0U);
    case Rounding::PlusInfinity:
      // The value being rounded is a magnitude, so a directed mode enlarges it on one side of zero
      // only: toward plus infinity, 2.1 becomes 3 but -2.1 becomes -2.
      return remainder != Remainder::None && !negative;
    case Rounding::MinusInfinity:
      return remainder != Remainder::None && negative;
    case Rounding::Zero:
      return false;
  }
  return false;
}

// FPRound: the exact value to the format, in the given rounding. Output
// flushing to zero applies to singles only, and only under FPSCR.FZ.
template <const Format& format>
std::uint32_t round(const Exact& value, Rounding rounding, std::uint32_t& fpscr) {
  // The sign goes just above exponent and fraction: bit 31 for a single and bit 15 for both half
  // formats.
  const std::uint32_t sign = value.negative ? 1U << (format.exponent_bits + format.fraction_bits) : 0U;
  const int value_exponent = value.exponent + top_bit(value.significand);  // |value| in [2^e, 2^(e+1))
  // Tininess is judged before rounding, so under FZ even a value that would round up to 2^-126
  // becomes a signed zero. This path sets UFC without IXC.
  if (&format == &kSingle && (fpscr & kFpscrFz) != 0U && value_exponent < format.min_exponent) {
    fpscr |= kFpscrUfc;
    return sign;
  }
  // For singles this is the exponent plus 127, and anything below the normal range is clamped to
  // 0, the encoding of denormals.
  int biased = std::max(value_exponent - format.min_exponent + 1, 0);
  // The exponent of the lowest bit the result can hold. A single of value 1.0 has it at -23; below
  // the normal range it stops at -149, so denormals keep fewer bits.
  const int last_place = std::max(value_exponent, format.min_exponent) - static_cast<int>(format.fraction_bits);
  Shifted shifted = shift_right(value.significand, last_place - value.exponent, value.sticky);
  bool inexact = shifted.remainder != Remainder::None;
  // An exactly representable denormal raises no flag. An inexact one sets UFC here, before the
  // increment below, even if it then rounds up to a normal.
  if (biased == 0 && inexact) {
    fpscr |= kFpscrUfc;
  }
  // Tells whether an overflow goes to infinity or stops at the largest finite value; a mode that
  // rounds toward zero for this sign stops there.
  const bool overflow_to_infinity = rounding == Rounding::Nearest ||
                                    (rounding == Rounding::PlusInfinity && !value.negative) ||
                                    (rounding == Rounding::MinusInfinity && value.negative);
  const std::uint64_t hidden = std::uint64_t{1} << format.fraction_bits;
  if (rounds_up(rounding, value.negative, shifted.kept, shifted.remainder)) {
    ++shifted.kept;
    // A normal has at least the hidden value before the increment, so equality here can arise from
    // a denormal alone. A normal 0xFFFFFF becomes 0x1000000 instead, which is halved without loss
    // while the exponent goes up by one.
    if (shifted.kept == hidden) {
      biased = 1;  // a denormal rounded up to the smallest normal
    } else if (shifted.kept == 2U * hidden) {
      ++biased;
      shifted.kept >>= 1U;
    }
  }
  const int all_ones = (1 << format.exponent_bits) - 1;
  std::uint32_t result = 0;
  if (!format.alternative_half && biased >= all_ones) {
    const std::uint32_t max_normal = (static_cast<std::uint32_t>(all_ones - 1) << format.fraction_bits) |
                                     static_cast<std::uint32_t>(hidden - 1U);
    // Infinity directly follows the largest finite pattern, so adding 1 reaches it: 0x7F7FFFFF
    // becomes 0x7F800000 for singles and 0x7BFF becomes 0x7C00 for halves.
    result = sign | (overflow_to_infinity ? max_normal + 1U : max_normal);
    fpscr |= kFpscrOfc;
    inexact = true;
  } else if (format.alternative_half && biased > all_ones) {
    // With no infinity to return, overflow saturates to the largest magnitude in every rounding
    // mode and counts as an invalid operation, without OFC or IXC. 65536 still fits with biased
    // exponent 31; 131072 would need 32.
    result = sign | 0x7FFFU;
    fpscr |= kFpscrIoc;
    inexact = false;
  } else {
    // The mask removes the hidden bit of a normal, whose presence the exponent field already
    // implies. A denormal has biased 0 and no such bit.
    result = sign | (static_cast<std::uint32_t>(biased) << format.fraction_bits) |
             static_cast<std::uint32_t>(shifted.kept & (hidden - 1U));
  }
  if (inexact) {
    fpscr |= kFpscrIxc;
  }
  return result;
}

std::uint32_t round_single(const Exact& value, std::uint32_t& fpscr) {
  return round<kSingle>(value, fpscr_rounding(fpscr), fpscr);
}

Exact exact(const Unpacked& u) { return {u.negative, u.significand, u.exponent, false}; }

// Normal operands (the common case) need no unpacking: no NaN, infinity,
// zero or denormal to settle, nothing for FZ to flush.
bool is_normal(std::uint32_t bits) { return ((bits >> 23U) & 0xFFU) - 1U < 0xFEU; }
// Callers must check is_normal() first, since the hidden bit is added unconditionally. The
// subtraction in that check wraps a zero exponent to a huge value, so one comparison excludes both
// 0 and 255.
Exact normal_value(std::uint32_t bits) {
  return {(bits & kSignBit) != 0U, (bits & 0x7FFFFFU) | 0x800000U, static_cast<int>((bits >> 23U) & 0xFFU) - 150,
          false};
}

// FPProcessNaN: a signalling NaN quietened (with IOC), or the default NaN
// under DN.
std::uint32_t process_nan(const Unpacked& u, std::uint32_t bits, std::uint32_t& fpscr) {
  // IOC is raised for a signalling NaN even when DN replaces the result. Otherwise sign and
  // payload survive: 0x7F800001 becomes 0x7FC00001.
  if (u.kind == Kind::SignallingNan) {
    fpscr |= kFpscrIoc;
  }
  return (fpscr & kFpscrDn) != 0U ? kDefaultNan : bits | kQuietBit;
}

// FPProcessNaNs and FPProcessNaNs3: the first signalling NaN of the
// operands in order, else the first quiet NaN.
struct Operand {
  // A reference, so an Operand must not outlive the unpacked value. The raw bits travel along
  // because the payload to propagate is not part of Unpacked.
  const Unpacked& unpacked;
  std::uint32_t bits;
};

template <std::size_t N>
std::optional<std::uint32_t> process_nans(const Operand (&operands)[N], std::uint32_t& fpscr) {
  // An empty result tells the caller that no operand is a NaN and the arithmetic may go on.
  if (std::none_of(std::begin(operands), std::end(operands), [](const Operand& o) { return o.unpacked.is_nan(); })) {
    return std::nullopt;
  }
  // Two passes give signalling NaNs priority over position: for a quiet first operand and a
  // signalling second, the second is returned, quietened.
  for (const Kind kind : {Kind::SignallingNan, Kind::QuietNan}) {
    for (const Operand& operand : operands) {
      if (operand.unpacked.kind == kind) {
        return process_nan(operand.unpacked, operand.bits, fpscr);
      }
    }
  }
  // Not reached, because the test above established that some operand is a NaN and one of the
  // passes finds it.
  return std::nullopt;
}

// The exact sum of two finite nonzero magnitudes whose significands are
// below 2^48. Both are brought to bit 61; what the smaller loses to its
// alignment (only when it lies 14 or more places lower) goes to the sticky
// bit, so the result keeps at least 60 bits.
Exact sum(Exact a, Exact b) {
  // With both tops at bit 61 the significands are below 2^62, so their sum stays below 2^63 and
  // cannot overflow.
  constexpr int kTop = 61;
  for (Exact* x : {&a, &b}) {
    const int lift = kTop - top_bit(x->significand);
    x->significand <<= static_cast<unsigned>(lift);
    x->exponent -= lift;
  }
  // Once both tops are aligned, exponent and then significand order the magnitudes. Making a the
  // larger keeps the subtraction below from going negative and lets the result take the sign of a.
  if (a.exponent < b.exponent || (a.exponent == b.exponent && a.significand < b.significand)) {
    std::swap(a, b);
  }
  const Shifted aligned = shift_right(b.significand, a.exponent - b.exponent, false);
  const bool sticky = aligned.remainder != Remainder::None;
  Exact result{a.negative, 0U, a.exponent, sticky};
  // With opposite signs, lost bits mean b was slightly larger than the kept part, so one more unit
  // is taken off and the sticky bit stands for the rest. For a = 100 and b = 7.25 the result is 92
  // plus sticky, and the true value is 92.75.
  if (a.negative == b.negative) {
    result.significand = a.significand + aligned.kept;
  } else {
    // a - (kept + e) = (a - kept - 1) + (1 - e)
    result.significand = a.significand - aligned.kept - (sticky ? 1U : 0U);
  }
  return result;
}

// FPAdd once NaNs are settled (FPSub negates the second operand first).
std::uint32_t add_values(const Unpacked& x, const Unpacked& y, std::uint32_t& fpscr) {
  const bool x_inf = x.kind == Kind::Infinity;
  const bool y_inf = y.kind == Kind::Infinity;
  // Infinities of opposite sign have no defined sum; those of equal sign fall through to the next
  // test.
  if (x_inf && y_inf && x.negative != y.negative) {
    return invalid_operation(fpscr);
  }
  if (x_inf || y_inf) {
    return infinity(x_inf ? x.negative : y.negative);
  }
  const bool x_zero = x.kind == Kind::Zero;
  const bool y_zero = y.kind == Kind::Zero;
  if (x_zero && y_zero) {
    // -0 + -0 stays -0, while zeros of opposite sign follow the rounding mode.
    return x.negative == y.negative ? zero(x.negative) : cancelled_zero(fpscr);
  }
  if (x_zero || y_zero) {
    // A finite single is exactly representable, so this returns the operand's own value and raises
    // no flag.
    return round_single(exact(x_zero ? y : x), fpscr);
  }
  const Exact total = sum(exact(x), exact(y));
  // A zero significand means an exact cancellation, since sum() discards bits only when the
  // operands are too far apart to cancel.
  return total.significand == 0U ? cancelled_zero(fpscr) : round_single(total, fpscr);
}

Unpacked negated(Unpacked u) {
  u.negative = !u.negative;
  return u;
}

// The exact root of a finite positive value (FPSqrt's Sqrt): at least 30
// bits, the rest in the sticky bit.
Exact root(const Unpacked& u) {
  std::uint64_t significand = u.significand;
  int exponent = u.exponent;
  // The exponent is halved at the end, so it must be even. An odd one gives a factor of two to the
  // significand, which leaves the value unchanged.
  if ((exponent & 1) != 0) {
    significand <<= 1U;
    --exponent;
  }
  // Bring the radicand to bit 60 or 61 with an even shift.
  const int lift = (61 - top_bit(significand)) & ~1;
  std::uint64_t remainder = significand << static_cast<unsigned>(lift);
  exponent -= lift;
  std::uint64_t result = 0;
  std::uint64_t bit = std::uint64_t{1} << 62U;
  // Starts at the highest power of four not above the radicand. As the radicand has its top at bit
  // 60 or 61, that is 2^60, and the root gets 31 bits.
  while (bit > remainder) {
    bit >>= 2U;
  }
  // Each turn settles one bit of the root by trial subtraction. For a radicand of 10: bit 4 leaves
  // 6 with result 4, then bit 1 subtracts 5, which leaves 1 with result 3.
  while (bit != 0U) {
    if (remainder >= result + bit) {
      remainder -= result + bit;
      result = (result >> 1U) + bit;
    } else {
      result >>= 1U;
    }
    bit >>= 2U;
  }
  // A nonzero remainder means that the root was not exact, which the sticky bit records for
  // rounding.
  return {false, result, exponent / 2, remainder != 0U};
}

// Significand brought to bit 23 (denormals are normalized).
Exact normalized(const Unpacked& u) {
  // quotient() depends on this position for its number of bits. The smallest denormal, 1 * 2^-149,
  // becomes 2^23 * 2^-172.
  const int lift = 23 - top_bit(u.significand);
  return {u.negative, u.significand << static_cast<unsigned>(lift), u.exponent - lift, false};
}

// The exact product; significands below 2^24 give one below 2^48.
Exact product(const Exact& x, const Exact& y) {
  // Nothing is rounded here. That is what lets fused_multiply_add add the full product and round
  // once, and 2^48 is the limit sum() expects.
  return {x.negative != y.negative, x.significand * y.significand, x.exponent + y.exponent, false};
}

// The quotient of two magnitudes whose significands are at bit 23: the
// dividend lifted by 40 leaves 40 or 41 bits.
Exact quotient(bool negative, const Exact& n, const Exact& d) {
  // A significand below 2^24 lifted by 40 still fits in 64 bits. 1.0 / 1.0 gives 2^40, which has
  // 41 bits, and 1.0 / 1.5 gives 40, well beyond the 24 a single keeps.
  const std::uint64_t lifted = n.significand << 40U;
  return {negative, lifted / d.significand, n.exponent - 40 - d.exponent, lifted % d.significand != 0U};
}

}  // namespace

std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
  if (is_normal(a) && is_normal(b)) {
    const Exact total = sum(normal_value(a), normal_value(b));
    return total.significand == 0U ? cancelled_zero(fpscr) : round_single(total, fpscr);
  }
  // Both operands are unpacked before NaNs are considered, so a flushed denormal sets IDC even
  // when the other operand is a NaN.
  const Unpacked x = unpack(a, fpscr);
  const Unpacked y = unpack(b, fpscr);
  if (const auto nan = process_nans({Operand{x, a}, Operand{y, b}}, fpscr)) {
    return *nan;
  }
  return add_values(x, y, fpscr);
}

std::uint32_t subtract(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
  if (is_normal(a) && is_normal(b)) {
    // Flipping the sign bit of b is harmless here because it is known to be a normal number.
    const Exact total = sum(normal_value(a), normal_value(negate(b)));
    return total.significand == 0U ? cancelled_zero(fpscr) : round_single(total, fpscr);
  }
  const Unpacked x = unpack(a, fpscr);
  const Unpacked y = unpack(b, fpscr);
  if (const auto nan = process_nans({Operand{x, a}, Operand{y, b}}, fpscr)) {
    return *nan;
  }
  // The sign changes after NaNs are settled, so a NaN second operand is returned with its own
  // sign.
  return add_values(x, negated(y), fpscr);
}

std::uint32_t multiply(std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
  if (is_normal(a) && is_normal(b)) {
    return round_single(product(normal_value(a), normal_value(b)), fpscr);
  }
  const Unpacked x = unpack(a, fpscr);
  const Unpacked y = unpack(b, fpscr);
  if (const auto nan = process_nans({Operand{x, a}, Operand{y, b}}, fpscr)) {
    return *nan;
  }
  // The sign rule holds for infinite and zero results as well: -0 * 5 gives -0.
  const bool negative = x.negative != y.negative;
  const bool x_inf = x.kind == Kind::Infinity;
  const bool y_inf = y.kind == Kind::Infinity;
  const bool x_zero = x.kind == Kind::Zero;
  const bool y_zero = y.kind == Kind::Zero;
  // Must come before the two tests below, which would otherwise give infinity for infinity times
  // zero.
  if ((x_inf && y_zero) || (x_zero && y_inf)) {
    return invalid_operation(fpscr);
  }
  if (x_inf || y_inf) {
    return infinity(negative);
  }
  if (x_zero || y_zero) {
    return zero(negative);
  }
  return round_single(product(exact(x), exact(y)), fpscr);
}

std::uint32_t divide(std::uint32_t dividend, std::uint32_t divisor, std::uint32_t& fpscr) {
  if (is_normal(dividend) && is_normal(divisor)) {
    const Exact n = normal_value(dividend);
    const Exact d = normal_value(divisor);
    return round_single(quotient(n.negative != d.negative, n, d), fpscr);
  }
  const Unpacked x = unpack(dividend, fpscr);
  const Unpacked y = unpack(divisor, fpscr);
  if (const auto nan = process_nans({Operand{x, dividend}, Operand{y, divisor}}, fpscr)) {
    return *nan;
  }
  const bool negative = x.negative != y.negative;
  const bool x_inf = x.kind == Kind::Infinity;
  const bool y_inf = y.kind == Kind::Infinity;
  const bool x_zero = x.kind == Kind::Zero;
  const bool y_zero = y.kind == Kind::Zero;
  if ((x_inf && y_inf) || (x_zero && y_zero)) {
    return invalid_operation(fpscr);
  }
  if (x_inf || y_zero) {
    // DZC is for a finite nonzero dividend over zero. Infinity over zero is an exact infinity and
    // raises nothing.
    if (!x_inf) {
      fpscr |= kFpscrDzc;
    }
    return infinity(negative);
  }
  if (x_zero || y_inf) {
    return zero(negative);
  }
  // A denormal may reach this point, so both significands are first moved to bit 23; the fast path
  // has them there already.
  return round_single(quotient(negative, normalized(x), normalized(y)), fpscr);
}

std::uint32_t square_root(std::uint32_t a, std::uint32_t& fpscr) {
  const Unpacked x = unpack(a, fpscr);
  if (x.is_nan()) {
    return process_nan(x, a, fpscr);
  }
  // Zero is tested before the sign because the root of -0 is -0, while any other negative value,
  // minus infinity included, is invalid.
  if (x.kind == Kind::Zero) {
    return zero(x.negative);
  }
  if (x.negative) {
    return invalid_operation(fpscr);
  }
  if (x.kind == Kind::Infinity) {
    return infinity(false);
  }
  return round_single(root(x), fpscr);
}

std::uint32_t fused_multiply_add(std::uint32_t addend, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
  if (is_normal(addend) && is_normal(a) && is_normal(b)) {
    const Exact total = sum(normal_value(addend), product(normal_value(a), normal_value(b)));
    return total.significand == 0U ? cancelled_zero(fpscr) : round_single(total, fpscr);
  }
  const Unpacked z = unpack(addend, fpscr);
  const Unpacked x = unpack(a, fpscr);
  const Unpacked y = unpack(b, fpscr);
  const bool x_inf = x.kind == Kind::Infinity;
  const bool y_inf = y.kind == Kind::Infinity;
  const bool x_zero = x.kind == Kind::Zero;
  const bool y_zero = y.kind == Kind::Zero;
  const bool invalid_product = (x_inf && y_zero) || (x_zero && y_inf);
  // The addend comes first in the operand order, so its NaN wins over one of the same kind in a
  // factor.
  if (const auto nan = process_nans({Operand{z, addend}, Operand{x, a}, Operand{y, b}}, fpscr)) {
    // Infinity times zero outranks a quiet NaN addend: the result is the default NaN with IOC. A
    // signalling addend keeps its quietened payload.
    return z.kind == Kind::QuietNan && invalid_product ? invalid_operation(fpscr) : *nan;
  }
  const bool product_negative = x.negative != y.negative;
  const bool product_inf = x_inf || y_inf;
  const bool z_inf = z.kind == Kind::Infinity;
  if (invalid_product || (z_inf && product_inf && z.negative != product_negative)) {
    return invalid_operation(fpscr);
  }
  if (z_inf || product_inf) {
    return infinity(z_inf ? z.negative : product_negative);
  }
  const bool product_zero = x_zero || y_zero;
  const bool z_zero = z.kind == Kind::Zero;
  if (z_zero && product_zero) {
    return z.negative == product_negative ? zero(z.negative) : cancelled_zero(fpscr);
  }
  // Nothing is added to the addend, so it comes back unchanged.
  if (product_zero) {
    return round_single(exact(z), fpscr);
  }
  const Exact exact_product = product(exact(x), exact(y));
  // Without an addend the product still has up to 48 bits and needs its one rounding.
  if (z_zero) {
    return round_single(exact_product, fpscr);
  }
  const Exact total = sum(exact(z), exact_product);
  return total.significand == 0U ? cancelled_zero(fpscr) : round_single(total, fpscr);
}

// Returns the four flags as N, Z, C, V from bit 3 down: 0110 for equal, 1000 for less, 0010 for
// greater and 0011 when a NaN makes the operands unordered.
std::uint32_t compare(std::uint32_t a, std::uint32_t b, bool quiet_nan_is_invalid, std::uint32_t& fpscr) {
  const Unpacked x = unpack(a, fpscr);
  const Unpacked y = unpack(b, fpscr);
  if (x.is_nan() || y.is_nan()) {
    if (x.kind == Kind::SignallingNan || y.kind == Kind::SignallingNan || quiet_nan_is_invalid) {
      fpscr |= kFpscrIoc;
    }
    return 0b0011U;
  }
  // Ordered keys: zeros of both signs equal, flushed denormals as zeros.
  const auto key = [](const Unpacked& u, std::uint32_t bits) {
    // With the sign removed, the bit patterns of singles sort as their values do, infinity last:
    // 1.0 is 0x3F800000 and 2.0 is 0x40000000. Negating the key reverses the order for negative
    // values.
    const std::int64_t magnitude = u.kind == Kind::Zero ? 0 : static_cast<std::int64_t>(bits & 0x7FFFFFFFU);
    return u.negative ? -magnitude : magnitude;
  };
  const std::int64_t x_key = key(x, a);
  const std::int64_t y_key = key(y, b);
  if (x_key == y_key) {
    return 0b0110U;
  }
  return x_key < y_key ? 0b1000U : 0b0010U;
}

// Scales by 2^fraction_bits, rounds to an integer and saturates to the target range. The rounding
// mode is the caller's choice and is not read from FPSCR.
std::uint32_t to_fixed(std::uint32_t a, unsigned size_bits, unsigned fraction_bits, bool is_unsigned, Rounding rounding,
                       std::uint32_t& fpscr) {
  const Unpacked x = unpack(a, fpscr);
  if (x.is_nan()) {
    fpscr |= kFpscrIoc;
    return 0U;
  }
  // The limits are 64-bit so that the unsigned 32-bit maximum 4294967295 and the signed minimum
  // can be compared in one type.
  const std::int64_t max = is_unsigned ? (std::int64_t{1} << size_bits) - 1 : (std::int64_t{1} << (size_bits - 1U)) - 1;
  const std::int64_t min = is_unsigned ? 0 : -(std::int64_t{1} << (size_bits - 1U));
  // Magnitudes from 2^40 up all saturate alike.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40U;
  Shifted magnitude;
  if (x.kind == Kind::Infinity) {
    magnitude.kept = kHuge;
  } else if (x.kind == Kind::Finite) {
    const int scale = x.exponent + static_cast<int>(fraction_bits);
    if (scale >= 0) {
      // The test also keeps the left shift within 64 bits, as the top bit must land below 40.
      magnitude.kept = scale >= 40 - top_bit(x.significand) ? kHuge : x.significand << static_cast<unsigned>(scale);
    } else {
      // 1.5 with 8 fraction bits has scale -23 + 8 = -15, and 0xC00000 >> 15 is 384, that is 1.5 *
      // 256, with no remainder.
      magnitude = shift_right(x.significand, -scale, false);
    }
  }
  if (rounds_up(rounding, x.negative, magnitude.kept, magnitude.remainder)) {
    ++magnitude.kept;
  }
  const auto signed_magnitude = static_cast<std::int64_t>(magnitude.kept);
  const std::int64_t value = x.negative ? -signed_magnitude : signed_magnitude;
  // The range is checked after rounding. For an unsigned target -0.4 rounded to nearest becomes 0
  // and is merely inexact, while -1 saturates to 0 with IOC. Saturation returns before IXC could
  // be set.
  if (value > max || value < min) {
    fpscr |= kFpscrIoc;
    return static_cast<std::uint32_t>(value > max ? max : min);
  }
  if (magnitude.remainder != Remainder::None) {
    fpscr |= kFpscrIxc;
  }
  // A negative result of a narrower size comes out sign-extended to 32 bits: -1 is 0xFFFFFFFF for
  // 16 bits as well.
  return static_cast<std::uint32_t>(value);
}

std::uint32_t from_fixed(std::uint32_t fixed, unsigned size_bits, unsigned fraction_bits, bool is_unsigned,
                         Rounding rounding, std::uint32_t& fpscr) {
  const std::uint32_t sign_bit = 1U << (size_bits - 1U);
  // Bits above the field are ignored. A size of 32 is treated apart because shifting a 32-bit 1 by
  // 32 is undefined.
  const std::uint32_t field = size_bits == 32U ? fixed : fixed & ((1U << size_bits) - 1U);
  // For a signed 16-bit field 0xFFFE the magnitude below is 0x10000 - 0xFFFE = 2, with the sign
  // kept separately.
  const bool negative = !is_unsigned && (field & sign_bit) != 0U;
  // Two's complement magnitude of a negative field.
  const std::uint64_t magnitude = negative ? (std::uint64_t{sign_bit} << 1U) - field : field;
  // round() cannot take a zero significand, so zero returns here, as +0 in every rounding mode.
  if (magnitude == 0U) {
    return 0U;
  }
  // The binary point enters as a negative exponent: 0x180 with 8 fraction bits is 384 * 2^-8 =
  // 1.5.
  return round<kSingle>({negative, magnitude, -static_cast<int>(fraction_bits), false}, rounding, fpscr);
}

std::uint32_t half_to_single(std::uint16_t half, std::uint32_t& fpscr) {
  const Unpacked x = unpack_half(half, fpscr);
  switch (x.kind) {
    case Kind::SignallingNan:
    case Kind::QuietNan:
      if (x.kind == Kind::SignallingNan) {
        fpscr |= kFpscrIoc;
      }
      if ((fpscr & kFpscrDn) != 0U) {
        return kDefaultNan;
      }
      // The nine payload bits below the quiet bit move up 13 places to the same position in the
      // single: 0x7E01 becomes 0x7FC02000.
      return zero(x.negative) | kInfinity | kQuietBit | (static_cast<std::uint32_t>(half & 0x1FFU) << 13U);
    case Kind::Infinity:
      return infinity(x.negative);
    case Kind::Zero:
      return zero(x.negative);
    case Kind::Finite:
      break;
  }
  // A finite half fits a single exactly, and even the smallest, 2^-24, is a normal there, so this
  // step neither rounds nor flushes.
  return round_single(exact(x), fpscr);
}

std::uint16_t single_to_half(std::uint32_t single, std::uint32_t& fpscr) {
  const Unpacked x = unpack(single, fpscr);
  const bool alternative = (fpscr & kFpscrAhp) != 0U;
  const std::uint16_t sign = x.negative ? 0x8000U : 0U;
  switch (x.kind) {
    case Kind::SignallingNan:
    case Kind::QuietNan:
      // The alternative format cannot hold a NaN, so even a quiet one is an invalid operation and
      // becomes a zero with the NaN's sign.
      if (x.kind == Kind::SignallingNan || alternative) {
        fpscr |= kFpscrIoc;
      }
      if (alternative) {
        return sign;
      }
      if ((fpscr & kFpscrDn) != 0U) {
        return kDefaultNanHalf;
      }
      // The upper nine payload bits are kept and the lower 13 are lost. 0x7E00 sets the exponent
      // and the quiet bit, so a signalling NaN leaves quiet.
      return static_cast<std::uint16_t>(sign | 0x7E00U | ((single >> 13U) & 0x1FFU));
    case Kind::Infinity:
      if (alternative) {
        fpscr |= kFpscrIoc;
        // Infinity is replaced by the largest magnitude of the alternative format, the same result
        // round() gives on overflow.
        return static_cast<std::uint16_t>(sign | 0x7FFFU);
      }
      return static_cast<std::uint16_t>(sign | 0x7C00U);
    case Kind::Zero:
      return sign;
    case Kind::Finite:
      break;
  }
  const Rounding rounding = fpscr_rounding(fpscr);
  // The instance decides what overflow means. Rounding to nearest, 65520 lies halfway between
  // 65504 and 65536 and becomes infinity in kHalf, while kAlternativeHalf returns 65536 as a
  // number.
  return static_cast<std::uint16_t>(alternative ? round<kAlternativeHalf>(exact(x), rounding, fpscr)
                                                : round<kHalf>(exact(x), rounding, fpscr));
}

}  // namespace korvel::emu::cpu::fp
