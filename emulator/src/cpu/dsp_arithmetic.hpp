// The arithmetic of the DSP instructions on plain values, as the ARMv7-M
// pseudocode states it: saturation, halfword and byte lanes, and the
// parallel add and subtract with their GE bits. Nothing here knows
// registers or encodings.
#pragma once

#include <bit>
#include <cstdint>

namespace korvel::emu::cpu::dsp {

// A saturated value and whether the input lay outside the range (the
// instruction then sets Q).
struct Saturation {
  std::int64_t value = 0;
  bool saturated = false;
};

// SignedSatQ: `value` clamped to the signed range of `bits` bits (1 to 32).
constexpr Saturation signed_saturate(std::int64_t value, unsigned bits) {
  const std::int64_t largest = (std::int64_t{1} << (bits - 1U)) - 1;
  const std::int64_t smallest = -largest - 1;
  if (value > largest) return {largest, true};
  if (value < smallest) return {smallest, true};
  return {value, false};
}

// UnsignedSatQ: `value` clamped to [0, 2^bits - 1] (bits 0 to 31).
constexpr Saturation unsigned_saturate(std::int64_t value, unsigned bits) {
  const std::int64_t largest = (std::int64_t{1} << bits) - 1;
  if (value > largest) return {largest, true};
  if (value < 0) return {0, true};
  return {value, false};
}

// The halfword `index` (0: bits [15:0], 1: bits [31:16]) of `word`.
constexpr std::int32_t signed_half(std::uint32_t word, unsigned index) {
  return static_cast<std::int16_t>(word >> (16U * index));
}
constexpr std::uint32_t unsigned_half(std::uint32_t word, unsigned index) {
  return (word >> (16U * index)) & 0xFFFFU;
}

// The byte `index` (0 to 3, from bits [7:0] up) of `word`.
constexpr std::int32_t signed_byte(std::uint32_t word, unsigned index) {
  return static_cast<std::int8_t>(word >> (8U * index));
}
constexpr std::uint32_t unsigned_byte(std::uint32_t word, unsigned index) {
  return (word >> (8U * index)) & 0xFFU;
}

// The bits [31:0] of an exact result (two's complement).
constexpr std::uint32_t low_word(std::int64_t value) { return static_cast<std::uint32_t>(value); }
constexpr std::uint32_t low_word(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// The lanes of a parallel add or subtract and what each does.
enum class Lanes : std::uint8_t {
  Add16,  // ADD16: both halves add
  Asx,    // ASX: bottom = Rn.bottom - Rm.top, top = Rn.top + Rm.bottom
  Sax,    // SAX: bottom = Rn.bottom + Rm.top, top = Rn.top - Rm.bottom
  Sub16,  // SUB16: both halves subtract
  Add8,   // ADD8: four bytes add
  Sub8,   // SUB8: four bytes subtract
};

// How the exact result of each lane becomes the lane of Rd. Only Signed
// and Unsigned set GE.
enum class LaneKind : std::uint8_t {
  Signed,              // S: the low bits; GE where the result is >= 0
  Unsigned,            // U: the low bits; GE where a sum carries out, or a difference is >= 0
  SignedSaturating,    // Q
  UnsignedSaturating,  // UQ
  SignedHalving,       // SH: the result shifted right by one
  UnsignedHalving,     // UH
};

constexpr bool sets_ge(LaneKind kind) { return kind == LaneKind::Signed || kind == LaneKind::Unsigned; }

struct LaneResult {
  std::uint32_t value = 0;
  std::uint32_t ge = 0;  // GE[3:0]: one bit per byte, both bits of a halfword lane alike
};

// Bit 7 of each byte of `word`, as GE[3:0] (byte i to bit i).
constexpr std::uint32_t byte_tops(std::uint32_t word) {
  return ((((word >> 7U) & 0x01010101U) * 0x00204081U) >> 21U) & 0xFU;
}

// UADD8 and USUB8, the bytes of a word at once: the low seven bits of each
// byte add (or subtract, from a borrowed 0x80) without reaching the next
// byte, then bit 7 and the carry (or borrow) out of it follow from the
// operands' bits 7.
template <Lanes lanes>
constexpr LaneResult unsigned_bytes(std::uint32_t n, std::uint32_t m) {
  constexpr std::uint32_t kTops = 0x80808080U;
  constexpr std::uint32_t kLows = 0x7F7F7F7FU;
  if constexpr (lanes == Lanes::Add8) {
    const std::uint32_t sum = ((n & kLows) + (m & kLows)) ^ ((n ^ m) & kTops);
    const std::uint32_t carries = (n & m) | ((n | m) & ~sum);
    return {sum, byte_tops(carries)};
  } else {
    const std::uint32_t difference = ((n | kTops) - (m & kLows)) ^ (~(n ^ m) & kTops);
    const std::uint32_t borrows = (~n & m) | ((~n | m) & difference);
    return {difference, byte_tops(~borrows)};
  }
}

// One parallel add or subtract of Rn and Rm.
template <Lanes lanes, LaneKind kind>
constexpr LaneResult parallel_add_subtract(std::uint32_t n, std::uint32_t m) {
  constexpr bool bytes = lanes == Lanes::Add8 || lanes == Lanes::Sub8;
  if constexpr (bytes && kind == LaneKind::Unsigned) {
    return unsigned_bytes<lanes>(n, m);
  }
  constexpr bool exchange = lanes == Lanes::Asx || lanes == Lanes::Sax;
  constexpr bool is_signed =
      kind == LaneKind::Signed || kind == LaneKind::SignedSaturating || kind == LaneKind::SignedHalving;
  constexpr unsigned width = bytes ? 8U : 16U;
  constexpr unsigned count = 32U / width;
  constexpr std::int32_t modulus = std::int32_t{1} << width;
  constexpr std::uint32_t lane_mask = static_cast<std::uint32_t>(modulus - 1);
  constexpr std::uint32_t ge_per_lane = bytes ? 0x1U : 0x3U;

  const auto lane_of = [](std::uint32_t word, unsigned index) -> std::int32_t {
    if constexpr (bytes) {
      return is_signed ? signed_byte(word, index) : static_cast<std::int32_t>(unsigned_byte(word, index));
    } else {
      return is_signed ? signed_half(word, index) : static_cast<std::int32_t>(unsigned_half(word, index));
    }
  };
  const auto subtracts = [](unsigned index) {
    switch (lanes) {
      case Lanes::Add16:
      case Lanes::Add8:
        return false;
      case Lanes::Sub16:
      case Lanes::Sub8:
        return true;
      case Lanes::Asx:
        return index == 0U;
      case Lanes::Sax:
        return index == 1U;
    }
    return false;
  };

  LaneResult result;
  for (unsigned index = 0; index < count; ++index) {
    const std::int32_t a = lane_of(n, index);
    const std::int32_t b = lane_of(m, exchange ? 1U - index : index);
    const bool subtract = subtracts(index);
    const std::int32_t exact = subtract ? a - b : a + b;
    std::int32_t lane = exact;
    bool ge = false;
    switch (kind) {
      case LaneKind::Signed:
        ge = exact >= 0;
        break;
      case LaneKind::Unsigned:
        ge = subtract ? exact >= 0 : exact >= modulus;
        break;
      case LaneKind::SignedSaturating:
        lane = static_cast<std::int32_t>(signed_saturate(exact, width).value);
        break;
      case LaneKind::UnsignedSaturating:
        lane = static_cast<std::int32_t>(unsigned_saturate(exact, width).value);
        break;
      case LaneKind::SignedHalving:
      case LaneKind::UnsignedHalving:
        lane = exact >> 1;
        break;
    }
    result.value |= (static_cast<std::uint32_t>(lane) & lane_mask) << (width * index);
    if (ge) result.ge |= ge_per_lane << ((width / 8U) * index);
  }
  return result;
}

// Rm rotated right by `bytes` whole bytes (0 to 3), as the extends take it.
constexpr std::uint32_t rotate_bytes(std::uint32_t word, unsigned bytes) {
  return std::rotr(word, static_cast<int>(8U * bytes));
}

}  // namespace korvel::emu::cpu::dsp
