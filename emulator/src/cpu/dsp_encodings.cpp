// The DSP encodings: the table a reviewer reads beside the manual's Thumb
// encoding tables (A5.3.3, A5.3.11 to A5.3.17), and the index
// find_encoding() looks instructions up in.
#include "dsp_encodings.hpp"

#include <array>
#include <cstddef>

#include "dsp_arithmetic.hpp"
#include "dsp_handlers.hpp"

namespace korvel::emu::cpu::dsp {

namespace {

// ---------------------------------------------------------------------------
// The table. A pattern draws the 32 bits first halfword first, spaces
// for legibility: 0 and 1 are fixed, z is "(0)", n d m a are Rn Rd Rm Ra,
// l h are RdLo RdHi; any other letter is an operand bit the handler reads.

struct ParsedPattern {
  std::uint32_t fixed_mask = 0;
  std::uint32_t fixed_value = 0;
  std::uint32_t should_be_zero = 0;
  std::uint32_t register_fields = 0;
  bool has_lo = false;
  bool has_hi = false;
};

consteval ParsedPattern parse(std::string_view pattern) {
  ParsedPattern parsed;
  unsigned position = 32U;
  for (const char c : pattern) {
    if (c == ' ') continue;
    if (position == 0U) throw "a pattern has more than 32 bits";
    --position;
    const std::uint32_t at = 1U << position;
    switch (c) {
      case '0':
        parsed.fixed_mask |= at;
        break;
      case '1':
        parsed.fixed_mask |= at;
        parsed.fixed_value |= at;
        break;
      case 'z':
        parsed.should_be_zero |= at;
        break;
      case 'l':
        parsed.has_lo = true;
        parsed.register_fields |= at;
        break;
      case 'h':
        parsed.has_hi = true;
        parsed.register_fields |= at;
        break;
      case 'n':
      case 'd':
      case 'm':
      case 'a':
        parsed.register_fields |= at;
        break;
      default:
        break;
    }
  }
  if (position != 0U) throw "a pattern has fewer than 32 bits";
  return parsed;
}

consteval Encoding row(std::string_view mnemonic, std::string_view pattern, Handler handler) {
  const ParsedPattern p = parse(pattern);
  return {mnemonic, pattern, p.fixed_mask, p.fixed_value, p.should_be_zero, p.register_fields,
          p.has_lo && p.has_hi, handler};
}

using enum Lanes;
using enum LaneKind;
using namespace handlers;

constexpr std::array kEncodings = {
    // Data processing (register), A5.3.12: the extends with add. Rn = 15
    // is the plain extend: ARMv7-M base for SXTB, SXTH, UXTB, UXTH.
    row("sxth", "11111010 0000 1111  1111 dddd 1zrr mmmm", nullptr),
    row("sxtah", "11111010 0000 nnnn  1111 dddd 1zrr mmmm", extend_add<16, true>),
    row("uxth", "11111010 0001 1111  1111 dddd 1zrr mmmm", nullptr),
    row("uxtah", "11111010 0001 nnnn  1111 dddd 1zrr mmmm", extend_add<16, false>),
    row("sxtb16", "11111010 0010 1111  1111 dddd 1zrr mmmm", extend_bytes_to_halves<true, false>),
    row("sxtab16", "11111010 0010 nnnn  1111 dddd 1zrr mmmm", extend_bytes_to_halves<true, true>),
    row("uxtb16", "11111010 0011 1111  1111 dddd 1zrr mmmm", extend_bytes_to_halves<false, false>),
    row("uxtab16", "11111010 0011 nnnn  1111 dddd 1zrr mmmm", extend_bytes_to_halves<false, true>),
    row("sxtb", "11111010 0100 1111  1111 dddd 1zrr mmmm", nullptr),
    row("sxtab", "11111010 0100 nnnn  1111 dddd 1zrr mmmm", extend_add<8, true>),
    row("uxtb", "11111010 0101 1111  1111 dddd 1zrr mmmm", nullptr),
    row("uxtab", "11111010 0101 nnnn  1111 dddd 1zrr mmmm", extend_add<8, false>),

    // Parallel addition and subtraction, signed (A5.3.13) and unsigned
    // (A5.3.14): op1 in hw1[6:4] picks the lanes, hw2[6:4] the kind.
    row("sadd16", "11111010 1001 nnnn  1111 dddd 0000 mmmm", parallel<Add16, Signed>),
    row("sasx", "11111010 1010 nnnn  1111 dddd 0000 mmmm", parallel<Asx, Signed>),
    row("ssax", "11111010 1110 nnnn  1111 dddd 0000 mmmm", parallel<Sax, Signed>),
    row("ssub16", "11111010 1101 nnnn  1111 dddd 0000 mmmm", parallel<Sub16, Signed>),
    row("sadd8", "11111010 1000 nnnn  1111 dddd 0000 mmmm", parallel<Add8, Signed>),
    row("ssub8", "11111010 1100 nnnn  1111 dddd 0000 mmmm", parallel<Sub8, Signed>),
    row("qadd16", "11111010 1001 nnnn  1111 dddd 0001 mmmm", parallel<Add16, SignedSaturating>),
    row("qasx", "11111010 1010 nnnn  1111 dddd 0001 mmmm", parallel<Asx, SignedSaturating>),
    row("qsax", "11111010 1110 nnnn  1111 dddd 0001 mmmm", parallel<Sax, SignedSaturating>),
    row("qsub16", "11111010 1101 nnnn  1111 dddd 0001 mmmm", parallel<Sub16, SignedSaturating>),
    row("qadd8", "11111010 1000 nnnn  1111 dddd 0001 mmmm", parallel<Add8, SignedSaturating>),
    row("qsub8", "11111010 1100 nnnn  1111 dddd 0001 mmmm", parallel<Sub8, SignedSaturating>),
    row("shadd16", "11111010 1001 nnnn  1111 dddd 0010 mmmm", parallel<Add16, SignedHalving>),
    row("shasx", "11111010 1010 nnnn  1111 dddd 0010 mmmm", parallel<Asx, SignedHalving>),
    row("shsax", "11111010 1110 nnnn  1111 dddd 0010 mmmm", parallel<Sax, SignedHalving>),
    row("shsub16", "11111010 1101 nnnn  1111 dddd 0010 mmmm", parallel<Sub16, SignedHalving>),
    row("shadd8", "11111010 1000 nnnn  1111 dddd 0010 mmmm", parallel<Add8, SignedHalving>),
    row("shsub8", "11111010 1100 nnnn  1111 dddd 0010 mmmm", parallel<Sub8, SignedHalving>),
    row("uadd16", "11111010 1001 nnnn  1111 dddd 0100 mmmm", parallel<Add16, Unsigned>),
    row("uasx", "11111010 1010 nnnn  1111 dddd 0100 mmmm", parallel<Asx, Unsigned>),
    row("usax", "11111010 1110 nnnn  1111 dddd 0100 mmmm", parallel<Sax, Unsigned>),
    row("usub16", "11111010 1101 nnnn  1111 dddd 0100 mmmm", parallel<Sub16, Unsigned>),
    row("uadd8", "11111010 1000 nnnn  1111 dddd 0100 mmmm", parallel<Add8, Unsigned>),
    row("usub8", "11111010 1100 nnnn  1111 dddd 0100 mmmm", parallel<Sub8, Unsigned>),
    row("uqadd16", "11111010 1001 nnnn  1111 dddd 0101 mmmm", parallel<Add16, UnsignedSaturating>),
    row("uqasx", "11111010 1010 nnnn  1111 dddd 0101 mmmm", parallel<Asx, UnsignedSaturating>),
    row("uqsax", "11111010 1110 nnnn  1111 dddd 0101 mmmm", parallel<Sax, UnsignedSaturating>),
    row("uqsub16", "11111010 1101 nnnn  1111 dddd 0101 mmmm", parallel<Sub16, UnsignedSaturating>),
    row("uqadd8", "11111010 1000 nnnn  1111 dddd 0101 mmmm", parallel<Add8, UnsignedSaturating>),
    row("uqsub8", "11111010 1100 nnnn  1111 dddd 0101 mmmm", parallel<Sub8, UnsignedSaturating>),
    row("uhadd16", "11111010 1001 nnnn  1111 dddd 0110 mmmm", parallel<Add16, UnsignedHalving>),
    row("uhasx", "11111010 1010 nnnn  1111 dddd 0110 mmmm", parallel<Asx, UnsignedHalving>),
    row("uhsax", "11111010 1110 nnnn  1111 dddd 0110 mmmm", parallel<Sax, UnsignedHalving>),
    row("uhsub16", "11111010 1101 nnnn  1111 dddd 0110 mmmm", parallel<Sub16, UnsignedHalving>),
    row("uhadd8", "11111010 1000 nnnn  1111 dddd 0110 mmmm", parallel<Add8, UnsignedHalving>),
    row("uhsub8", "11111010 1100 nnnn  1111 dddd 0110 mmmm", parallel<Sub8, UnsignedHalving>),

    // Miscellaneous operations, A5.3.15 (REV, RBIT, CLZ ... are base).
    row("qadd", "11111010 1000 nnnn  1111 dddd 1000 mmmm", saturating_add<false, false>),
    row("qdadd", "11111010 1000 nnnn  1111 dddd 1001 mmmm", saturating_add<true, false>),
    row("qsub", "11111010 1000 nnnn  1111 dddd 1010 mmmm", saturating_add<false, true>),
    row("qdsub", "11111010 1000 nnnn  1111 dddd 1011 mmmm", saturating_add<true, true>),
    row("sel", "11111010 1010 nnnn  1111 dddd 1000 mmmm", sel),

    // Multiply, multiply accumulate and absolute difference, A5.3.16. Ra =
    // 15 is the form without accumulation (SMMLS has none).
    row("smul<x><y>", "11111011 0001 nnnn  1111 dddd 00NM mmmm", multiply_halves<false>),
    row("smla<x><y>", "11111011 0001 nnnn  aaaa dddd 00NM mmmm", multiply_halves<true>),
    row("smuad{x}", "11111011 0010 nnnn  1111 dddd 000X mmmm", dual_multiply<false, false>),
    row("smlad{x}", "11111011 0010 nnnn  aaaa dddd 000X mmmm", dual_multiply<false, true>),
    row("smulw<y>", "11111011 0011 nnnn  1111 dddd 000M mmmm", multiply_word_by_half<false>),
    row("smlaw<y>", "11111011 0011 nnnn  aaaa dddd 000M mmmm", multiply_word_by_half<true>),
    row("smusd{x}", "11111011 0100 nnnn  1111 dddd 000X mmmm", dual_multiply<true, false>),
    row("smlsd{x}", "11111011 0100 nnnn  aaaa dddd 000X mmmm", dual_multiply<true, true>),
    row("smmul{r}", "11111011 0101 nnnn  1111 dddd 000R mmmm", multiply_most_significant<0>),
    row("smmla{r}", "11111011 0101 nnnn  aaaa dddd 000R mmmm", multiply_most_significant<1>),
    row("smmls{r}", "11111011 0110 nnnn  aaaa dddd 000R mmmm", multiply_most_significant<-1>),
    row("usad8", "11111011 0111 nnnn  1111 dddd 0000 mmmm", sum_absolute_differences<false>),
    row("usada8", "11111011 0111 nnnn  aaaa dddd 0000 mmmm", sum_absolute_differences<true>),

    // Long multiply, long multiply accumulate, A5.3.17.
    row("smlal<x><y>", "11111011 1100 nnnn  llll hhhh 10NM mmmm", multiply_halves_long),
    row("smlald{x}", "11111011 1100 nnnn  llll hhhh 110X mmmm", dual_multiply_long<false>),
    row("smlsld{x}", "11111011 1101 nnnn  llll hhhh 110X mmmm", dual_multiply_long<true>),
    row("umaal", "11111011 1110 nnnn  llll hhhh 0110 mmmm", multiply_accumulate_accumulate),

    // Data processing (plain binary immediate), A5.3.3: SSAT16 and USAT16
    // are SSAT and USAT (base) with a zero shift of the ASR form.
    row("ssat16", "11110z11 0010 nnnn  0000 dddd 00zz iiii", saturate_halves<true>),
    row("usat16", "11110z11 1010 nnnn  0000 dddd 00zz iiii", saturate_halves<false>),

    // Data processing (shifted register), A5.3.11: PKHBT, PKHTB (S = 0, T = 0).
    row("pkhbt", "11101010 1100 nnnn  ziii dddd ii00 mmmm", pack_halves<false>),
    row("pkhtb", "11101010 1100 nnnn  ziii dddd ii10 mmmm", pack_halves<true>),
};

// ---------------------------------------------------------------------------
// The index: the bits of a key tell every row apart but the Ra = 15 and
// Rn = 15 forms from their general ones, so a slot names at most two rows.

// hw1[12:11] (group), hw1[8:4] (op1), hw2[7:4] (op2).
constexpr std::uint32_t key_of(std::uint32_t bits) {
  return (((bits >> 27U) & 0x3U) << 9U) | (((bits >> 20U) & 0x1FU) << 4U) | ((bits >> 4U) & 0xFU);
}
constexpr std::size_t kKeys = std::size_t{1} << 11U;
constexpr std::uint8_t kNoRow = 0xFF;
static_assert(kEncodings.size() < kNoRow);

using Slot = std::array<std::uint8_t, 2>;

consteval std::array<Slot, kKeys> build_index() {
  std::array<Slot, kKeys> index{};
  for (Slot& slot : index) slot = {kNoRow, kNoRow};
  for (std::size_t row_index = 0; row_index < kEncodings.size(); ++row_index) {
    const Encoding& e = kEncodings[row_index];
    const std::uint32_t base = key_of(e.fixed_value);
    const std::uint32_t free = ~key_of(e.fixed_mask) & (kKeys - 1U);
    // Every key the row can produce: `base` with each subset of `free`.
    std::uint32_t subset = free;
    while (true) {
      Slot& slot = index[base | subset];
      if (slot[0] == kNoRow) {
        slot[0] = static_cast<std::uint8_t>(row_index);
      } else if (slot[1] == kNoRow) {
        slot[1] = static_cast<std::uint8_t>(row_index);
      } else {
        throw "three rows share a key";
      }
      if (subset == 0U) break;
      subset = (subset - 1U) & free;
    }
  }
  return index;
}

constexpr std::array<Slot, kKeys> kIndex = build_index();

bool matches(const Encoding& e, std::uint32_t insn) { return (insn & e.fixed_mask) == e.fixed_value; }

}  // namespace

std::span<const Encoding> encodings() { return kEncodings; }

Handler handler_of(std::size_t row) { return kEncodings[row].handler; }

const Encoding* find_encoding(std::uint32_t insn) {
  const Slot& slot = kIndex[key_of(insn)];
  for (const std::uint8_t row_index : slot) {
    if (row_index == kNoRow) break;
    if (matches(kEncodings[row_index], insn)) return &kEncodings[row_index];
  }
  return nullptr;
}

}  // namespace korvel::emu::cpu::dsp
