// The FPv4-SP encodings and what each does on State: register fields
// decoded as the manual names them (Sd = Vd:D, Dd = D:Vd, ...), the
// arithmetic from fpu_arith, memory through FpMemory. Loads gather every
// word before writing a register, so a refused access leaves the registers
// as they were; a multiple store may have written words before the one
// refused.
#include "fpu_instructions.hpp"

#include <array>

#include "fpu_arith.hpp"

namespace korvel::emu::cpu {
namespace {

using Arithmetic = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t&);

constexpr std::uint32_t field(std::uint32_t insn, unsigned lsb, unsigned width) {
  return (insn >> lsb) & ((1U << width) - 1U);
}
constexpr bool bit(std::uint32_t insn, unsigned position) { return field(insn, position, 1U) != 0U; }

// Register numbers of the single and double forms.
constexpr std::uint32_t single_d(std::uint32_t insn) { return (field(insn, 12U, 4U) << 1U) | field(insn, 22U, 1U); }
constexpr std::uint32_t single_n(std::uint32_t insn) { return (field(insn, 16U, 4U) << 1U) | field(insn, 7U, 1U); }
constexpr std::uint32_t single_m(std::uint32_t insn) { return (field(insn, 0U, 4U) << 1U) | field(insn, 5U, 1U); }
constexpr std::uint32_t double_d(std::uint32_t insn) { return (field(insn, 22U, 1U) << 4U) | field(insn, 12U, 4U); }
constexpr std::uint32_t double_m(std::uint32_t insn) { return (field(insn, 5U, 1U) << 4U) | field(insn, 0U, 4U); }
// The D register of the scalar transfers (D or N in bit 7, Vd or Vn in [19:16]).
constexpr std::uint32_t double_scalar(std::uint32_t insn) { return (field(insn, 7U, 1U) << 4U) | field(insn, 16U, 4U); }
// Core registers: Rt in [15:12], Rt2 and Rn in [19:16].
constexpr std::uint32_t core_t(std::uint32_t insn) { return field(insn, 12U, 4U); }
constexpr std::uint32_t core_n(std::uint32_t insn) { return field(insn, 16U, 4U); }

// FPv4-SP has D0-D15.
constexpr std::uint32_t kDoubleRegisters = 16U;
constexpr std::uint32_t kSingleRegisters = 32U;

constexpr bool usable_core(std::uint32_t r) { return r != 13U && r != 15U; }

// -- Data processing ---------------------------------------------------------

template <Arithmetic Operation>
FpOutcome binary(FpContext& c, std::uint32_t insn) {
  auto& s = c.state.s;
  s[single_d(insn)] = Operation(s[single_n(insn)], s[single_m(insn)], c.state.fpscr);
  return FpOutcome::Done;
}

FpOutcome vnmul(FpContext& c, std::uint32_t insn) {
  auto& s = c.state.s;
  s[single_d(insn)] = fp::negate(fp::multiply(s[single_n(insn)], s[single_m(insn)], c.state.fpscr));
  return FpOutcome::Done;
}

// VMLA, VMLS, VNMLA, VNMLS: the product rounded, then the sum rounded.
template <bool NegateAccumulator, bool NegateProduct>
FpOutcome multiply_accumulate(FpContext& c, std::uint32_t insn) {
  auto& s = c.state.s;
  const std::uint32_t product = fp::multiply(s[single_n(insn)], s[single_m(insn)], c.state.fpscr);
  const std::uint32_t accumulator = s[single_d(insn)];
  s[single_d(insn)] = fp::add(NegateAccumulator ? fp::negate(accumulator) : accumulator,
                              NegateProduct ? fp::negate(product) : product, c.state.fpscr);
  return FpOutcome::Done;
}

// VFMA, VFMS, VFNMA, VFNMS: one rounding; the negations are of the
// operands, before the NaN rules look at them.
template <bool NegateAccumulator, bool NegateMultiplicand>
FpOutcome fused(FpContext& c, std::uint32_t insn) {
  auto& s = c.state.s;
  const std::uint32_t accumulator = s[single_d(insn)];
  const std::uint32_t multiplicand = s[single_n(insn)];
  s[single_d(insn)] = fp::fused_multiply_add(NegateAccumulator ? fp::negate(accumulator) : accumulator,
                                             NegateMultiplicand ? fp::negate(multiplicand) : multiplicand,
                                             s[single_m(insn)], c.state.fpscr);
  return FpOutcome::Done;
}

FpOutcome vmov_immediate(FpContext& c, std::uint32_t insn) {
  c.state.s[single_d(insn)] = fp::expand_immediate((field(insn, 16U, 4U) << 4U) | field(insn, 0U, 4U));
  return FpOutcome::Done;
}

template <std::uint32_t (*Operation)(std::uint32_t)>
FpOutcome bitwise(FpContext& c, std::uint32_t insn) {
  c.state.s[single_d(insn)] = Operation(c.state.s[single_m(insn)]);
  return FpOutcome::Done;
}

constexpr std::uint32_t copy(std::uint32_t value) { return value; }

FpOutcome vsqrt(FpContext& c, std::uint32_t insn) {
  c.state.s[single_d(insn)] = fp::square_root(c.state.s[single_m(insn)], c.state.fpscr);
  return FpOutcome::Done;
}

// VCVTB, VCVTT: bit 16 set converts to half precision, bit 7 picks the top half.
FpOutcome vcvt_half(FpContext& c, std::uint32_t insn) {
  auto& s = c.state.s;
  const unsigned half_shift = bit(insn, 7U) ? 16U : 0U;
  const std::uint32_t d = single_d(insn);
  if (bit(insn, 16U)) {
    const std::uint32_t half = fp::single_to_half(s[single_m(insn)], c.state.fpscr);
    s[d] = (s[d] & ~(0xFFFFU << half_shift)) | (half << half_shift);
  } else {
    const auto half = static_cast<std::uint16_t>(s[single_m(insn)] >> half_shift);
    s[d] = fp::half_to_single(half, c.state.fpscr);
  }
  return FpOutcome::Done;
}

// VCMP, VCMPE (bit 7): against Sm, or against +0 for the form with zero.
template <bool WithZero>
FpOutcome vcmp(FpContext& c, std::uint32_t insn) {
  std::uint32_t& fpscr = c.state.fpscr;
  const std::uint32_t nzcv =
      fp::compare(c.state.s[single_d(insn)], WithZero ? 0U : c.state.s[single_m(insn)], bit(insn, 7U), fpscr);
  fpscr = (fpscr & ~kFpscrNzcvMask) | (nzcv << 28U);
  return FpOutcome::Done;
}

// VCVT.F32.<S32|U32>: bit 7 set for a signed source; FPSCR's rounding.
FpOutcome vcvt_from_integer(FpContext& c, std::uint32_t insn) {
  std::uint32_t& fpscr = c.state.fpscr;
  c.state.s[single_d(insn)] =
      fp::from_fixed(c.state.s[single_m(insn)], 32U, 0U, !bit(insn, 7U), fp::fpscr_rounding(fpscr), fpscr);
  return FpOutcome::Done;
}

// VCVT{R}.<S32|U32>.F32: bit 16 set for a signed result; bit 7 set rounds
// toward zero, clear (VCVTR) uses FPSCR's rounding.
FpOutcome vcvt_to_integer(FpContext& c, std::uint32_t insn) {
  std::uint32_t& fpscr = c.state.fpscr;
  const fp::Rounding rounding = bit(insn, 7U) ? fp::Rounding::Zero : fp::fpscr_rounding(fpscr);
  c.state.s[single_d(insn)] = fp::to_fixed(c.state.s[single_m(insn)], 32U, 0U, !bit(insn, 16U), rounding, fpscr);
  return FpOutcome::Done;
}

// VCVT between single and fixed point in Sd itself: bit 18 set converts to
// fixed point, bit 16 set for unsigned, bit 7 (sx) picks 32 bits over 16,
// imm4:i is the size minus the fraction bits.
constexpr unsigned fixed_size(std::uint32_t insn) { return bit(insn, 7U) ? 32U : 16U; }
constexpr std::uint32_t fixed_imm5(std::uint32_t insn) { return (field(insn, 0U, 4U) << 1U) | field(insn, 5U, 1U); }

bool vcvt_fixed_defined(std::uint32_t insn) { return fixed_imm5(insn) <= fixed_size(insn); }

// To fixed point rounds toward zero, from fixed point to nearest.
FpOutcome vcvt_fixed(FpContext& c, std::uint32_t insn) {
  const unsigned size = fixed_size(insn);
  const unsigned fraction_bits = size - fixed_imm5(insn);
  const bool is_unsigned = bit(insn, 16U);
  std::uint32_t& sd = c.state.s[single_d(insn)];
  sd = bit(insn, 18U) ? fp::to_fixed(sd, size, fraction_bits, is_unsigned, fp::Rounding::Zero, c.state.fpscr)
                      : fp::from_fixed(sd, size, fraction_bits, is_unsigned, fp::Rounding::Nearest, c.state.fpscr);
  return FpOutcome::Done;
}

// -- Transfers between core and FP registers ----------------------------------

// VMOV Sn, Rt / VMOV Rt, Sn.
bool vmov_single_defined(std::uint32_t insn) { return usable_core(core_t(insn)); }
// One word between a core register and a single; bit 20 set moves to the core.
FpOutcome move_word(std::uint32_t insn, std::uint32_t& core, std::uint32_t& single) {
  if (bit(insn, 20U)) {
    core = single;
  } else {
    single = core;
  }
  return FpOutcome::Done;
}

FpOutcome vmov_single(FpContext& c, std::uint32_t insn) {
  return move_word(insn, c.state.r[core_t(insn)], c.state.s[single_n(insn)]);
}

// VMOV Dd[x], Rt / VMOV Rt, Dn[x]: the 32-bit scalar forms; x in bit 21.
bool vmov_scalar_defined(std::uint32_t insn) {
  return usable_core(core_t(insn)) && double_scalar(insn) < kDoubleRegisters;
}
FpOutcome vmov_scalar(FpContext& c, std::uint32_t insn) {
  return move_word(insn, c.state.r[core_t(insn)], c.state.s[2U * double_scalar(insn) + field(insn, 21U, 1U)]);
}

// VMOV Sm, Sm1, Rt, Rt2 and VMOV Dm, Rt, Rt2 (bit 8) and the reverse
// (bit 20): Rt with the lower single, Rt2 in [19:16] with the upper.
std::uint32_t pair_first_single(std::uint32_t insn) { return bit(insn, 8U) ? 2U * double_m(insn) : single_m(insn); }
bool vmov_pair_defined(std::uint32_t insn) {
  const std::uint32_t t = core_t(insn);
  const std::uint32_t t2 = core_n(insn);
  const bool fits = bit(insn, 8U) ? double_m(insn) < kDoubleRegisters : single_m(insn) + 1U < kSingleRegisters;
  return usable_core(t) && usable_core(t2) && fits && !(bit(insn, 20U) && t == t2);
}
FpOutcome vmov_pair(FpContext& c, std::uint32_t insn) {
  auto& r = c.state.r;
  auto& s = c.state.s;
  const std::uint32_t first = pair_first_single(insn);
  if (bit(insn, 20U)) {
    r[core_t(insn)] = s[first];
    r[core_n(insn)] = s[first + 1U];
  } else {
    s[first] = r[core_t(insn)];
    s[first + 1U] = r[core_n(insn)];
  }
  return FpOutcome::Done;
}

bool vmsr_defined(std::uint32_t insn) { return usable_core(core_t(insn)); }
FpOutcome vmsr(FpContext& c, std::uint32_t insn) {
  c.state.fpscr = c.state.r[core_t(insn)] & kFpscrWritable;
  return FpOutcome::Done;
}

// VMRS Rt, FPSCR; Rt = 15 is VMRS APSR_nzcv, FPSCR.
bool vmrs_defined(std::uint32_t insn) { return core_t(insn) != 13U; }
FpOutcome vmrs(FpContext& c, std::uint32_t insn) {
  State& state = c.state;
  if (core_t(insn) == 15U) {
    state.apsr = (state.apsr & ~kFpscrNzcvMask) | (state.fpscr & kFpscrNzcvMask);
  } else {
    state.r[core_t(insn)] = state.fpscr;
  }
  return FpOutcome::Done;
}

// -- Loads and stores -----------------------------------------------------------

// The S register a load or store starts at: Sd, or the lower half of Dd (bit 8).
std::uint32_t transfer_first_single(std::uint32_t insn) { return bit(insn, 8U) ? 2U * double_d(insn) : single_d(insn); }

// VLDR, VSTR: Rn plus or minus (bit 23) imm8 words; Rn = 15 is the
// instruction's address + 4, word aligned (VLDR only).
bool vldr_defined(std::uint32_t insn) { return !bit(insn, 8U) || double_d(insn) < kDoubleRegisters; }
bool vstr_defined(std::uint32_t insn) { return vldr_defined(insn) && core_n(insn) != 15U; }

std::uint32_t single_address(const FpContext& c, std::uint32_t insn) {
  const std::uint32_t base = core_n(insn) == 15U ? (c.pc + 4U) & ~3U : c.state.r[core_n(insn)];
  const std::uint32_t offset = field(insn, 0U, 8U) << 2U;
  return bit(insn, 23U) ? base + offset : base - offset;
}

FpOutcome vldr(FpContext& c, std::uint32_t insn) {
  const std::uint32_t address = single_address(c, insn);
  const std::uint32_t count = bit(insn, 8U) ? 2U : 1U;
  std::array<std::uint32_t, 2> words{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!c.memory.load_word(address + 4U * i, words[i])) {
      return FpOutcome::MemoryFault;
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    c.state.s[transfer_first_single(insn) + i] = words[i];
  }
  return FpOutcome::Done;
}

FpOutcome vstr(FpContext& c, std::uint32_t insn) {
  const std::uint32_t address = single_address(c, insn);
  const std::uint32_t count = bit(insn, 8U) ? 2U : 1U;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!c.memory.store_word(address + 4U * i, c.state.s[transfer_first_single(insn) + i])) {
      return FpOutcome::MemoryFault;
    }
  }
  return FpOutcome::Done;
}

// VLDM, VSTM (VPUSH and VPOP are the SP forms): imm8 words from Rn upward
// (bit 23) or from Rn - 4 * imm8, Rn written back when bit 21 is set. The
// double form needs an even imm8 (the odd FLDMX/FSTMX form is not kept).
bool multiple_defined(std::uint32_t insn) {
  const std::uint32_t words = field(insn, 0U, 8U);
  if (core_n(insn) == 15U || words == 0U) {
    return false;
  }
  if (bit(insn, 8U)) {
    return (words & 1U) == 0U && double_d(insn) + words / 2U <= kDoubleRegisters;
  }
  return single_d(insn) + words <= kSingleRegisters;
}

struct Multiple {
  std::uint32_t start;    // the lowest address
  std::uint32_t written;  // Rn after write-back
};

Multiple multiple_addresses(const FpContext& c, std::uint32_t insn) {
  const std::uint32_t base = c.state.r[core_n(insn)];
  const std::uint32_t size = field(insn, 0U, 8U) << 2U;
  return bit(insn, 23U) ? Multiple{base, base + size} : Multiple{base - size, base - size};
}

FpOutcome vldm(FpContext& c, std::uint32_t insn) {
  const Multiple where = multiple_addresses(c, insn);
  const std::uint32_t words = field(insn, 0U, 8U);
  std::array<std::uint32_t, kSingleRegisters> loaded{};
  for (std::uint32_t i = 0; i < words; ++i) {
    if (!c.memory.load_word(where.start + 4U * i, loaded[i])) {
      return FpOutcome::MemoryFault;
    }
  }
  for (std::uint32_t i = 0; i < words; ++i) {
    c.state.s[transfer_first_single(insn) + i] = loaded[i];
  }
  if (bit(insn, 21U)) {
    c.state.r[core_n(insn)] = where.written;
  }
  return FpOutcome::Done;
}

FpOutcome vstm(FpContext& c, std::uint32_t insn) {
  const Multiple where = multiple_addresses(c, insn);
  const std::uint32_t words = field(insn, 0U, 8U);
  for (std::uint32_t i = 0; i < words; ++i) {
    if (!c.memory.store_word(where.start + 4U * i, c.state.s[transfer_first_single(insn) + i])) {
      return FpOutcome::MemoryFault;
    }
  }
  if (bit(insn, 21U)) {
    c.state.r[core_n(insn)] = where.written;
  }
  return FpOutcome::Done;
}

// -- The table ----------------------------------------------------------------------
//
// Data processing: 1110 1110 opc1(23,21:20) opc2(19:16) Vd 101 sz(8) N op(6)
// M 0 Vm, with D in bit 22; sz = 1 (double precision) is UNDEFINED, so it
// is part of every mask. The transfers have bit 4 set; the loads and
// stores are 1110 110P UDWL Rn Vd 101 S imm8. The bits the manual marks
// (0) are in the masks as zeros: set, they make the encoding
// UNPREDICTABLE, which is UNDEFINSTR here.
constexpr std::uint32_t kArith = 0xFFB00F50U;     // opc1, sz, op, bit 4
constexpr std::uint32_t kOther = 0xFFBF0FD0U;     // opc1 = 1x11: and opc2, opc3
constexpr std::uint32_t kOtherPair = 0xFFBE0F50U; // opc2 with its lowest bit free, opc3<1> free
constexpr std::uint32_t kOtherOne = 0xFFBF0F50U;  // opc2, opc3<1> free

constexpr std::array kEncodings{
    FpEncoding{kArith, 0xEE000A00U, "vmla.f32", nullptr, multiply_accumulate<false, false>},
    FpEncoding{kArith, 0xEE000A40U, "vmls.f32", nullptr, multiply_accumulate<false, true>},
    FpEncoding{kArith, 0xEE100A40U, "vnmla.f32", nullptr, multiply_accumulate<true, true>},
    FpEncoding{kArith, 0xEE100A00U, "vnmls.f32", nullptr, multiply_accumulate<true, false>},
    FpEncoding{kArith, 0xEE200A00U, "vmul.f32", nullptr, binary<fp::multiply>},
    FpEncoding{kArith, 0xEE200A40U, "vnmul.f32", nullptr, vnmul},
    FpEncoding{kArith, 0xEE300A00U, "vadd.f32", nullptr, binary<fp::add>},
    FpEncoding{kArith, 0xEE300A40U, "vsub.f32", nullptr, binary<fp::subtract>},
    FpEncoding{kArith, 0xEE800A00U, "vdiv.f32", nullptr, binary<fp::divide>},
    FpEncoding{kArith, 0xEE900A40U, "vfnma.f32", nullptr, fused<true, true>},
    FpEncoding{kArith, 0xEE900A00U, "vfnms.f32", nullptr, fused<true, false>},
    FpEncoding{kArith, 0xEEA00A00U, "vfma.f32", nullptr, fused<false, false>},
    FpEncoding{kArith, 0xEEA00A40U, "vfms.f32", nullptr, fused<false, true>},
    FpEncoding{kArith | 0xA0U, 0xEEB00A00U, "vmov.f32 (immediate)", nullptr, vmov_immediate},
    FpEncoding{kOther, 0xEEB00A40U, "vmov.f32", nullptr, bitwise<copy>},
    FpEncoding{kOther, 0xEEB00AC0U, "vabs.f32", nullptr, bitwise<fp::absolute>},
    FpEncoding{kOther, 0xEEB10A40U, "vneg.f32", nullptr, bitwise<fp::negate>},
    FpEncoding{kOther, 0xEEB10AC0U, "vsqrt.f32", nullptr, vsqrt},
    FpEncoding{kOtherPair, 0xEEB20A40U, "vcvtb/vcvtt", nullptr, vcvt_half},
    FpEncoding{kOtherOne, 0xEEB40A40U, "vcmp{e}.f32", nullptr, vcmp<false>},
    FpEncoding{kOtherOne | 0x2FU, 0xEEB50A40U, "vcmp{e}.f32 #0", nullptr, vcmp<true>},
    FpEncoding{kOtherOne, 0xEEB80A40U, "vcvt.f32.<s32|u32>", nullptr, vcvt_from_integer},
    FpEncoding{0xFFBA0F50U, 0xEEBA0A40U, "vcvt (fixed point)", vcvt_fixed_defined, vcvt_fixed},
    FpEncoding{kOtherPair, 0xEEBC0A40U, "vcvt{r}.<s32|u32>.f32", nullptr, vcvt_to_integer},
    FpEncoding{0xFFE00F7FU, 0xEE000A10U, "vmov (core and single)", vmov_single_defined, vmov_single},
    FpEncoding{0xFFD00F7FU, 0xEE000B10U, "vmov.32 Dd[x], Rt", vmov_scalar_defined, vmov_scalar},
    FpEncoding{0xFFD00F7FU, 0xEE100B10U, "vmov.32 Rt, Dn[x]", vmov_scalar_defined, vmov_scalar},
    FpEncoding{0xFFFF0FFFU, 0xEEE10A10U, "vmsr fpscr", vmsr_defined, vmsr},
    FpEncoding{0xFFFF0FFFU, 0xEEF10A10U, "vmrs fpscr", vmrs_defined, vmrs},
    FpEncoding{0xFFE00ED0U, 0xEC400A10U, "vmov (two core and two singles or a double)", vmov_pair_defined, vmov_pair},
    FpEncoding{0xFF300E00U, 0xED000A00U, "vstr", vstr_defined, vstr},
    FpEncoding{0xFF300E00U, 0xED100A00U, "vldr", vldr_defined, vldr},
    FpEncoding{0xFF900E00U, 0xEC800A00U, "vstmia", multiple_defined, vstm},
    FpEncoding{0xFF900E00U, 0xEC900A00U, "vldmia", multiple_defined, vldm},
    FpEncoding{0xFFB00E00U, 0xED200A00U, "vstmdb", multiple_defined, vstm},
    FpEncoding{0xFFB00E00U, 0xED300A00U, "vldmdb", multiple_defined, vldm},
};
static_assert(kEncodings.size() < 0xFFU, "the core keeps a row's index in a byte");

// The index: the rows an encoding can match, by the bits that tell most
// rows apart (P U D W L or opc1 in [25:20], sz in 8, op in 6, bit 4). A
// row is a candidate of every key it agrees with on the bits both fix.
constexpr std::uint32_t kKeyBits = 0x03F00150U;
constexpr std::size_t kKeys = 512;
constexpr std::size_t kMaxCandidates = 12;

constexpr std::size_t key_of(std::uint32_t insn) {
  return (((insn >> 20U) & 0x3FU) << 3U) | (((insn >> 8U) & 1U) << 2U) | (((insn >> 6U) & 1U) << 1U) |
         ((insn >> 4U) & 1U);
}

// The encoding bits a key stands for.
constexpr std::uint32_t bits_of(std::size_t key) {
  const auto k = static_cast<std::uint32_t>(key);
  return ((k >> 3U) << 20U) | (((k >> 2U) & 1U) << 8U) | (((k >> 1U) & 1U) << 6U) | ((k & 1U) << 4U);
}

struct Candidates {
  std::array<std::uint8_t, kMaxCandidates> rows{};  // indexes into kEncodings, in table order
  std::uint8_t count = 0;
};

constexpr std::array<Candidates, kKeys> make_index() {
  std::array<Candidates, kKeys> index{};
  for (std::size_t key = 0; key < kKeys; ++key) {
    for (std::size_t row = 0; row < kEncodings.size(); ++row) {
      const std::uint32_t both = kEncodings[row].mask & kKeyBits;
      if ((kEncodings[row].value & both) == (bits_of(key) & both)) {
        Candidates& c = index[key];
        if (c.count == kMaxCandidates) {
          throw "more candidates than kMaxCandidates";  // stops the constant evaluation
        }
        c.rows[c.count++] = static_cast<std::uint8_t>(row);
      }
    }
  }
  return index;
}

constexpr std::array<Candidates, kKeys> kIndex = make_index();

}  // namespace

std::span<const FpEncoding> fp_encodings() { return kEncodings; }

const FpEncoding* find_fp_encoding(std::uint32_t insn) {
  const Candidates& candidates = kIndex[key_of(insn)];
  for (std::size_t i = 0; i < candidates.count; ++i) {
    const FpEncoding& encoding = kEncodings[candidates.rows[i]];
    if ((insn & encoding.mask) == encoding.value) {
      return encoding.defined == nullptr || encoding.defined(insn) ? &encoding : nullptr;
    }
  }
  return nullptr;
}

}  // namespace korvel::emu::cpu
