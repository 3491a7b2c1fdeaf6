// Bit operations of ARMv7-M: the sign and zero extends (with rotation),
// the byte reversals, RBIT, CLZ, the bit-field instructions (SBFX, UBFX,
// BFI, BFC) and the saturations SSAT and USAT. The accumulating and 16-bit
// extends and SSAT16/USAT16 belong to the DSP extension.
#include <array>
#include <bit>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// The extraction functions below use this to refuse r13 and r15, which makes the instruction
// execute as UNDEFINSTR.
constexpr bool sp_or_pc(unsigned r) { return r == 13U || r == 15U; }

enum class Extend : std::uint8_t { SignedHalf, SignedByte, UnsignedHalf, UnsignedByte };

// Rd = extend(Rm rotated right by y).
template <Extend kKind, unsigned kBytes>
const Decoded* extend(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  // The 16-bit forms have no rotation and rd_rm16 does not set y, so they rely on it being zero
  // already.
  const std::uint32_t v = std::rotr(s.r[d->m], d->y);
  std::uint32_t result = 0;
  if constexpr (kKind == Extend::SignedHalf) {
    // The casts go through the signed narrow type and then the signed 32-bit one, so the sign bit
    // is copied upwards: 0x8001 becomes 0xFFFF8001.
    result = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v & 0xFFFFU)));
  } else if constexpr (kKind == Extend::SignedByte) {
    result = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v & 0xFFU)));
  } else if constexpr (kKind == Extend::UnsignedHalf) {
    result = v & 0xFFFFU;
  } else {
    result = v & 0xFFU;
  }
  s.r[d->d] = result;
  return next<kBytes>(d);
}

// Moves each byte to its mirrored place: 0x11223344 becomes 0x44332211. The RBIT case of reverse
// also uses it as its last step.
constexpr std::uint32_t byte_reverse(std::uint32_t v) {
  return (v << 24U) | ((v & 0xFF00U) << 8U) | ((v >> 8U) & 0xFF00U) | (v >> 24U);
}

// Selects the operation at compile time, so each table row gets a handler of its own with no test
// of the kind at run time.
enum class Reverse : std::uint8_t { Word, Halves, SignedHalf, Bits, LeadingZeros };

template <Reverse kKind, unsigned kBytes>
const Decoded* reverse(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t v = s.r[d->m];
  std::uint32_t result = 0;
  if constexpr (kKind == Reverse::Word) {
    result = byte_reverse(v);
  } else if constexpr (kKind == Reverse::Halves) {
    // Swaps the two bytes within each halfword, and the halfwords stay in place: 0x11223344
    // becomes 0x22114433.
    result = ((v & 0x00FF00FFU) << 8U) | ((v >> 8U) & 0x00FF00FFU);
  } else if constexpr (kKind == Reverse::SignedHalf) {
    // Only the low halfword of Rm counts. 0x00000080 swaps to 0x8000, and sign extension makes it
    // 0xFFFF8000.
    const auto half = static_cast<std::int16_t>(((v & 0xFFU) << 8U) | ((v >> 8U) & 0xFFU));
    result = static_cast<std::uint32_t>(static_cast<std::int32_t>(half));
  } else if constexpr (kKind == Reverse::Bits) {
    result = v;
    // Swaps neighbouring bits, then pairs, then nibbles, which reverses the bits inside each byte;
    // reversing the bytes afterwards completes the word. 0x00000001 becomes 0x80 after the three
    // swaps and 0x80000000 at the end.
    result = ((result >> 1U) & 0x55555555U) | ((result & 0x55555555U) << 1U);
    result = ((result >> 2U) & 0x33333333U) | ((result & 0x33333333U) << 2U);
    result = ((result >> 4U) & 0x0F0F0F0FU) | ((result & 0x0F0F0F0FU) << 4U);
    result = byte_reverse(result);
  } else {
    // std::countl_zero is defined for zero and gives 32, the result CLZ must have there.
    result = static_cast<std::uint32_t>(std::countl_zero(v));
  }
  s.r[d->d] = result;
  return next<kBytes>(d);
}

// SBFX, UBFX: Rd = Rn[lsb + width - 1 : lsb] (lsb y, width x), extended.
template <bool kSigned>
const Decoded* bit_field_extract(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const unsigned width = d->x;
  // A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined in C++. The
  // extraction admits that width only with lsb 0, so the whole register is the field.
  const std::uint32_t field = width == 32U ? s.r[d->n] : (s.r[d->n] >> d->y) & ((1U << width) - 1U);
  std::uint32_t result = field;
  if constexpr (kSigned) {
    // Fills the bits above the field when its top bit is set. With Rn 0xA0, lsb 4 and width 4, the
    // field is 0xA, its bit 3 is set, and the result is 0xFFFFFFFA. A width of 32 has nothing
    // above it to fill.
    if (width < 32U && ((field >> (width - 1U)) & 1U) != 0U) {
      result |= ~((1U << width) - 1U);
    }
  }
  s.r[d->d] = result;
  return next<4>(d);
}

// BFI (Rn's low bits) and BFC (zeros) into Rd[msb:lsb]; imm: the mask.
template <bool kClear>
const Decoded* bit_field_insert(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t mask = d->imm;
  // BFC must not read a source register, since its Rn field holds 15. For BFI, bits of Rn beyond
  // the field may be shifted in here; the mask removes them on the next line.
  const std::uint32_t source = kClear ? 0U : s.r[d->n] << d->y;
  s.r[d->d] = (s.r[d->d] & ~mask) | (source & mask);
  return next<4>(d);
}

// SSAT, USAT: Rn shifted (LSL or ASR by y, x: ASR), saturated to imm bits.
template <bool kSigned>
const Decoded* saturate(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  // The shifted value is cut to 32 bits and read as signed, for USAT too, so a negative operand
  // saturates to 0 there.
  const std::uint32_t shifted = shift(s.r[d->n], d->x != 0U ? Shift::Asr : Shift::Lsl, d->y, false);
  const auto operand = static_cast<std::int64_t>(static_cast<std::int32_t>(shifted));
  const unsigned n = d->imm;
  std::int64_t low = 0;
  std::int64_t high = 0;
  if constexpr (kSigned) {
    // The limits are 64-bit so that 32 bits also work. For 8 bits they are -128 and 127: an
    // operand of 200 gives 127 and sets Q, while -128 passes unchanged.
    high = (std::int64_t{1} << (n - 1U)) - 1;
    low = -(std::int64_t{1} << (n - 1U));
  } else {
    high = (std::int64_t{1} << n) - 1;
  }
  std::int64_t result = operand;
  if (operand > high) {
    result = high;
  } else if (operand < low) {
    result = low;
  }
  if (result != operand) {
    // Q is sticky: it is set on saturation and is not cleared when the value fits.
    s.apsr |= kApsrQ;
  }
  s.r[d->d] = static_cast<std::uint32_t>(result);
  return next<4>(d);
}

// --- Field extraction -----------------------------------------------------

bool rd_rm16(Decoded& d, std::uint32_t insn) {
  // Three-bit fields reach only r0 to r7, so there is no SP or PC to refuse.
  d.d = reg3(insn, 0);
  d.m = reg3(insn, 3);
  return true;
}

// 1111 1010 0xxx 1111 | 1111 Rd 1 (0) rotate Rm.
bool extend32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.m = reg(insn, 0);
  // The field counts bytes, so the rotation is 0, 8, 16 or 24 bits; a field of 2 gives 16.
  d.y = static_cast<std::uint8_t>(bits(insn, 5, 4) * 8U);
  return !sp_or_pc(d.d) && !sp_or_pc(d.m);
}

// 1111 1010 1001 Rm | 1111 Rd 10xx Rm: the two Rm fields agree.
bool reverse32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.m = reg(insn, 0);
  return reg(insn, 16) == d.m && !sp_or_pc(d.d) && !sp_or_pc(d.m);
}

// The position is split over two fields, with the upper three bits in [14:12] and the lower two in
// [7:6]: 2 and 1 give 9.
constexpr unsigned lsb_of(std::uint32_t insn) { return (bits(insn, 14, 12) << 2U) | bits(insn, 7, 6); }

bool bit_field_extract_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  const unsigned lsb = lsb_of(insn);
  // The encoding holds the width less one, so a width of 0 cannot occur and bit_field_extract can
  // safely shift by width - 1.
  const unsigned width = bits(insn, 4, 0) + 1U;
  d.y = static_cast<std::uint8_t>(lsb);
  d.x = static_cast<std::uint8_t>(width);
  // The handler takes the width from x; imm repeats it for the {i} of the operand text.
  d.imm = width;
  // The field must end within the register: lsb 28 with width 5 would need bit 32 and is refused.
  return lsb + width <= 32U && !sp_or_pc(d.d) && !sp_or_pc(d.n);
}

bool bit_field_insert_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  const unsigned lsb = lsb_of(insn);
  const unsigned msb = bits(insn, 4, 0);
  // Checked before the width is computed, as the unsigned subtraction would wrap.
  if (msb < lsb) {
    return false;
  }
  const unsigned width = msb - lsb + 1U;
  d.y = static_cast<std::uint8_t>(lsb);
  d.x = static_cast<std::uint8_t>(msb);
  // The mask is made once at decode, already in place: lsb 8 and msb 15 give width 8 and mask
  // 0xFF00. The full width is handled apart to avoid a shift by 32.
  d.imm = (width == 32U ? ~0U : ((1U << width) - 1U)) << lsb;
  // An Rn of 15 is let through because BFC shares this extraction and is encoded with that value.
  return !sp_or_pc(d.d) && d.n != 13U;
}

template <bool kSigned>
bool saturate_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  d.x = bit(insn, 21) ? 1U : 0U;
  d.y = static_cast<std::uint8_t>(lsb_of(insn));
  // SSAT stores the bit count less one and USAT stores it as it is, so a field of 7 means 8 bits
  // signed or 7 unsigned. The signed range is thus 1 to 32, which keeps the n - 1 shift in
  // saturate valid.
  d.imm = kSigned ? bits(insn, 4, 0) + 1U : bits(insn, 4, 0);
  return !sp_or_pc(d.d) && !sp_or_pc(d.n);
}

// The order matters where masks overlap. The ssat and usat rows leave bit 21 free and would also
// match ssat16 and usat16, and bfi would match bfc with 15 as its Rn, so the narrower rows must
// stay ahead of them.
constexpr auto kRows = std::to_array<Encoding>({
    row("sxth", 16, 0xFFC0U, 0xB200U, rd_rm16, extend<Extend::SignedHalf, 2>, C::DataProcessing, "{d}, {m}"),
    row("sxtb", 16, 0xFFC0U, 0xB240U, rd_rm16, extend<Extend::SignedByte, 2>, C::DataProcessing, "{d}, {m}"),
    row("uxth", 16, 0xFFC0U, 0xB280U, rd_rm16, extend<Extend::UnsignedHalf, 2>, C::DataProcessing, "{d}, {m}"),
    row("uxtb", 16, 0xFFC0U, 0xB2C0U, rd_rm16, extend<Extend::UnsignedByte, 2>, C::DataProcessing, "{d}, {m}"),
    row("rev", 16, 0xFFC0U, 0xBA00U, rd_rm16, reverse<Reverse::Word, 2>, C::DataProcessing, "{d}, {m}"),
    row("rev16", 16, 0xFFC0U, 0xBA40U, rd_rm16, reverse<Reverse::Halves, 2>, C::DataProcessing, "{d}, {m}"),
    row("revsh", 16, 0xFFC0U, 0xBAC0U, rd_rm16, reverse<Reverse::SignedHalf, 2>, C::DataProcessing, "{d}, {m}"),

    row("sxth", 32, 0xFFFFF0C0U, 0xFA0FF080U, extend32_fields, extend<Extend::SignedHalf, 4>, C::DataProcessing,
        "{d}, {m}{r}"),
    row("uxth", 32, 0xFFFFF0C0U, 0xFA1FF080U, extend32_fields, extend<Extend::UnsignedHalf, 4>, C::DataProcessing,
        "{d}, {m}{r}"),
    row("sxtb", 32, 0xFFFFF0C0U, 0xFA4FF080U, extend32_fields, extend<Extend::SignedByte, 4>, C::DataProcessing,
        "{d}, {m}{r}"),
    row("uxtb", 32, 0xFFFFF0C0U, 0xFA5FF080U, extend32_fields, extend<Extend::UnsignedByte, 4>, C::DataProcessing,
        "{d}, {m}{r}"),
    row("rev", 32, 0xFFF0F0F0U, 0xFA90F080U, reverse32_fields, reverse<Reverse::Word, 4>, C::DataProcessing,
        "{d}, {m}"),
    row("rev16", 32, 0xFFF0F0F0U, 0xFA90F090U, reverse32_fields, reverse<Reverse::Halves, 4>, C::DataProcessing,
        "{d}, {m}"),
    row("rbit", 32, 0xFFF0F0F0U, 0xFA90F0A0U, reverse32_fields, reverse<Reverse::Bits, 4>, C::DataProcessing,
        "{d}, {m}"),
    row("revsh", 32, 0xFFF0F0F0U, 0xFA90F0B0U, reverse32_fields, reverse<Reverse::SignedHalf, 4>, C::DataProcessing,
        "{d}, {m}"),
    row("clz", 32, 0xFFF0F0F0U, 0xFAB0F080U, reverse32_fields, reverse<Reverse::LeadingZeros, 4>, C::DataProcessing,
        "{d}, {m}"),

    // Plain binary immediate: saturate and bit-field. SSAT16 and USAT16
    // (sh = 1 with a zero shift) belong to the DSP extension.
    row("ssat16", 32, 0xFFF0F0F0U, 0xF3200000U, dsp_fields, dsp_instruction, C::DataProcessing, "{d}, {i}, {n}"),
    row("usat16", 32, 0xFFF0F0F0U, 0xF3A00000U, dsp_fields, dsp_instruction, C::DataProcessing, "{d}, {i}, {n}"),
    row("ssat", 32, 0xFFD08020U, 0xF3000000U, saturate_fields<true>, saturate<true>, C::DataProcessing,
        "{d}, {i}, {n}"),
    row("sbfx", 32, 0xFFF08020U, 0xF3400000U, bit_field_extract_fields, bit_field_extract<true>, C::DataProcessing,
        "{d}, {n}, #{y}, {i}"),
    row("bfc", 32, 0xFFFF8020U, 0xF36F0000U, bit_field_insert_fields, bit_field_insert<true>, C::DataProcessing,
        "{d}, #{y}, #{x}"),
    row("bfi", 32, 0xFFF08020U, 0xF3600000U, bit_field_insert_fields, bit_field_insert<false>, C::DataProcessing,
        "{d}, {n}, #{y}, #{x}"),
    row("usat", 32, 0xFFD08020U, 0xF3800000U, saturate_fields<false>, saturate<false>, C::DataProcessing,
        "{d}, {i}, {n}"),
    row("ubfx", 32, 0xFFF08020U, 0xF3C00000U, bit_field_extract_fields, bit_field_extract<false>, C::DataProcessing,
        "{d}, {n}, #{y}, {i}"),
});

}  // namespace

// The rows have static storage, so the span stays valid; table() copies them into the joined list.
std::span<const Encoding> bit_operation_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
