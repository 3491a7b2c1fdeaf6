// The generator's table of encoding forms, their UNPREDICTABLE cases, and
// the random programs and states built from them.
#include "instruction_generator.hpp"

#include <array>
#include <bit>

#include "cpu/dsp_encodings.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Draws random Thumb programs, each with a starting state and memory, from a table of bit
// patterns. instruction() picks a weighted row or a DSP encoding, from_form() fills the row's free
// bits and draws again until the predicate and register rules accept them, and program() joins the
// results, aims the branches and places the code. Randomness comes first from the caller's bytes,
// then from a stream mix() scrambles out of them, so the order of draws is part of the result:
// moving one changes what the same bytes produce. exclusive_bytes_ carries a choice of program()'s
// to instruction().
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31U);
}

// The width must stay below 32, because the mask is made by shifting 1U by it. field(0x4588, 3, 4)
// is 0x8B1 & 0xF = 1.
constexpr std::uint32_t field(std::uint32_t insn, unsigned low, unsigned width) {
  return (insn >> low) & ((1U << width) - 1U);
}
// SP and PC, the two registers most 32-bit Thumb encodings do not allow as an operand.
constexpr bool bad(unsigned reg) { return reg == 13U || reg == 15U; }

// --- further UNPREDICTABLE cases, by form ----------------------------------

bool cmp_high(std::uint32_t i) {
  const unsigned n = field(i, 0, 3) | (field(i, 7, 1) << 3U);
  const unsigned m = field(i, 3, 4);
  return !(n < 8U && m < 8U) && n != 15U && m != 15U;
}
bool add_mov_high(std::uint32_t i) {
  const unsigned d = field(i, 0, 3) | (field(i, 7, 1) << 3U);
  return d != 13U && d != 15U;  // SP written from any register could lose its alignment; PC: a branch
}
bool nonzero_list8(std::uint32_t i) { return field(i, 0, 8) != 0U; }
// Stricter than the architecture, which allows the base in the list when it is the lowest register
// there; refusing it outright keeps the check to one bit.
bool stm16(std::uint32_t i) {
  const unsigned n = field(i, 8, 3);
  const std::uint32_t list = field(i, 0, 8);
  return list != 0U && ((list >> n) & 1U) == 0U;  // the base in the list would be stored UNKNOWN
}
bool cps(std::uint32_t i) { return field(i, 0, 2) != 0U; }
// Hints 0 to 4 are NOP, YIELD, WFE, WFI and SEV; the higher numbers are not drawn.
bool hint16(std::uint32_t i) { return field(i, 4, 4) <= 4U; }
// Of the four opcodes 0, 1 and 3 are REV, REV16 and REVSH; 2 is none of them.
bool rev16(std::uint32_t i) { return field(i, 6, 2) != 2U; }
// Opcode 3 is the add/sub group, which has a row of its own with five fixed bits.
bool shift16(std::uint32_t i) { return field(i, 11, 2) != 3U; }

// The list needs two registers or more and never SP. A store may not name the PC, a load may name
// the PC or LR but not both, and a base that is written back may not be in the list. A load of the
// PC passes here; instruction() decides where in an IT block it may stand.
bool ldm_stm32(std::uint32_t i) {
  const unsigned n = field(i, 16, 4);
  const std::uint32_t list = field(i, 0, 16);
  const bool load = field(i, 20, 1) != 0U;
  const bool writeback = field(i, 21, 1) != 0U;
  const unsigned mode = field(i, 23, 2);  // 01 IA, 10 DB (00 and 11 are SRS/RFE)
  if (mode == 0U || mode == 3U) return false;
  if (n == 15U || std::popcount(list) < 2 || ((list >> 13U) & 1U) != 0U) return false;
  if (!load && ((list >> 15U) & 1U) != 0U) return false;
  if (load && ((list >> 14U) & 3U) == 3U) return false;  // PC and LR
  if (writeback && ((list >> n) & 1U) != 0U) return false;
  return true;
}
// P and W both 0 is not LDRD/STRD: that space holds the exclusives and table branches. A load may
// use the PC as base, the literal form, as long as nothing is written back to it; a store may not.
bool ldrd_strd(std::uint32_t i) {
  const unsigned n = field(i, 16, 4);
  const unsigned t = field(i, 12, 4);
  const unsigned t2 = field(i, 8, 4);
  const bool load = field(i, 20, 1) != 0U;
  const bool writeback = field(i, 21, 1) != 0U;
  if ((field(i, 24, 1) | field(i, 21, 1)) == 0U || bad(t) || bad(t2)) return false;
  if (load && t == t2) return false;
  if (writeback && (n == t || n == t2 || n == 15U)) return false;
  return load || n != 15U;
}
// The status register may be neither the base nor the stored register. SP and PC as status or data
// register are refused through the row's "td" letters, not here.
bool strex(std::uint32_t i) {
  const unsigned n = field(i, 16, 4);
  const unsigned d = field(i, 8, 4);
  const unsigned t = field(i, 12, 4);
  return n != 15U && d != n && d != t;
}
// Unlike STREX, the status register sits in bits 3 to 0, and the row's letters name only t, so
// this predicate checks it for SP and PC itself.
bool strexbh(std::uint32_t i) {
  const unsigned n = field(i, 16, 4);
  const unsigned d = field(i, 0, 4);
  const unsigned t = field(i, 12, 4);
  return n != 15U && !bad(d) && d != n && d != t;
}
bool base_not_pc(std::uint32_t i) { return field(i, 16, 4) != 15U; }

// Data processing with a shifted register or a modified immediate: the
// operation, and where Rd/Rn may be 15 (the compare and move forms).
bool dp32(std::uint32_t i, bool immediate) {
  const unsigned op = field(i, 21, 4);
  const bool s = field(i, 20, 1) != 0U;
  const unsigned n = field(i, 16, 4);
  const unsigned d = field(i, 8, 4);
  switch (op) {
    case 0: case 4: case 8: case 13:  // AND, EOR, ADD, SUB: Rd 15 with S is TST, TEQ, CMN, CMP
      if (d == 15U && !s) return false;
      break;
    case 2: case 3:  // ORR, ORN: Rn 15 is MOV, MVN
    case 1: case 10: case 11: case 14:
      if (d == 15U) return false;
      break;
    default:
      return false;
  }
  if (n == 15U && op != 2U && op != 3U) return false;
  if (d == 13U || n == 13U) return false;
  return immediate || !bad(field(i, 0, 4));
}
bool dp_shifted(std::uint32_t i) { return dp32(i, false); }
bool dp_immediate(std::uint32_t i) {
  // ThumbExpandImm: a repeated pattern of a zero byte (i:imm3 = 0001 to
  // 0011, imm8 = 0) is UNPREDICTABLE
  const unsigned i_imm3 = (field(i, 26, 1) << 3U) | field(i, 12, 3);
  return dp32(i, true) && !(i_imm3 >= 1U && i_imm3 <= 3U && field(i, 0, 8) == 0U);
}

// The low five bits mean two things. For SBFX/UBFX they are the width minus 1, so lsb 8 accepts up
// to 23 (8 + 23 = 31) and refuses 24. For BFI/BFC they are the top bit, so lsb 8 refuses 7 and
// accepts 8, a field of one bit.
bool bitfield(std::uint32_t i) {
  const unsigned lsb = (field(i, 12, 3) << 2U) | field(i, 6, 2);
  const unsigned width_or_msb = field(i, 0, 5);
  const bool insert = (field(i, 20, 4) & 0xEU) == 0x6U;  // BFI/BFC: msb
  if (insert && field(i, 16, 4) == 13U) return false;      // BFI from SP (Rn 15 is BFC)
  return insert ? width_or_msb >= lsb : lsb + width_or_msb <= 31U;
}
bool saturate(std::uint32_t i) {
  // SSAT16/USAT16 (sh set, shift 0) belong to the DSP table
  const bool sh = field(i, 21, 1) != 0U;
  return !(sh && field(i, 12, 3) == 0U && field(i, 6, 2) == 0U);
}

// The special registers other than the APSR accept no mask but 2. SYSm 4 and 10 to 15 name no
// register and are refused.
bool msr(std::uint32_t i) {
  const unsigned sysm = field(i, 0, 8);
  const unsigned mask = field(i, 10, 2);
  if (sysm <= 3U) return mask != 0U;  // the APSR forms: NZCVQ (mask bit 1), GE (bit 0)
  return ((sysm >= 5U && sysm <= 9U) || (sysm >= 16U && sysm <= 20U)) && mask == 2U;
}
bool mrs(std::uint32_t i) {
  const unsigned sysm = field(i, 0, 8);
  return (sysm <= 7U && sysm != 4U) || sysm == 8U || sysm == 9U || (sysm >= 16U && sysm <= 20U);
}

// P and W both 0 is no valid encoding. With writeback the base may not also be the transferred
// register, and an SP base needs an offset that is a multiple of 4: 8 passes and 6 does not. P =
// 1, U = 1, W = 0 passes and is the unprivileged form.
bool load_store_imm8(std::uint32_t i) {
  const unsigned n = field(i, 16, 4);
  const unsigned t = field(i, 12, 4);
  const bool p = field(i, 10, 1) != 0U;
  const bool w = field(i, 8, 1) != 0U;
  if (!p && !w) return false;
  if (w && n == t) return false;
  if (w && n == 13U && field(i, 0, 2) != 0U) return false;  // SP written back with bits [1:0] set
  return n != 15U && !bad(t);
}
// A load may use the PC as its base, which makes it the literal form; a store may not.
bool load_store_rt(std::uint32_t i) {
  const unsigned t = field(i, 12, 4);
  const bool store = field(i, 20, 1) == 0U;
  return !bad(t) && (!store || field(i, 16, 4) != 15U);
}

// The first register number has its lowest bit at bit 22, and the run must end by s31: starting at
// s30, a count of 2 passes (32) and 3 is refused (33).
bool fp_multiple(std::uint32_t i) {
  const unsigned count = field(i, 0, 8);
  const unsigned first = (field(i, 12, 4) << 1U) | field(i, 22, 1);
  return count != 0U && first + count <= 32U && field(i, 16, 4) != 15U;  // Rn = PC: UNPREDICTABLE in Thumb
}
bool fp_store_single(std::uint32_t i) { return field(i, 16, 4) != 15U; }
// The two singles are m and m + 1, so m = 31 would run past s31. Moving both into the same core
// register is refused, while moving one core register into both singles is allowed.
bool vmov_two(std::uint32_t i) {
  const unsigned t = field(i, 12, 4);
  const unsigned t2 = field(i, 16, 4);
  const unsigned m = (field(i, 0, 4) << 1U) | field(i, 5, 1);
  const bool to_core = field(i, 20, 1) != 0U;
  return !bad(t) && !bad(t2) && m != 31U && !(to_core && t == t2);
}
// Register 15 is allowed: there it means that the FPSCR flags go to the APSR.
bool vmrs(std::uint32_t i) { return field(i, 12, 4) != 13U; }
// 0 converts from an integer, 4 and 5 to an unsigned and a signed one; the other values belong to
// other rows or to nothing.
bool vcvt_integer(std::uint32_t i) {
  const unsigned opc2 = field(i, 16, 3);
  return opc2 == 0U || opc2 == 4U || opc2 == 5U;
}
bool vcvt_fixed(std::uint32_t i) {
  // 16-bit fixed point: frac bits = 16 - imm; 32-bit: 32 - imm, which must be >= 0
  const bool sx = field(i, 7, 1) != 0U;
  const unsigned imm = (field(i, 0, 4) << 1U) | field(i, 5, 1);
  // For 16 bits an imm of 17 would mean -1 fraction bits. For 32 bits the five-bit imm is at most
  // 31, so no check is needed.
  return sx || imm <= 16U;
}

// --- the table ---------------------------------------------------------------

using enum EncodingClass;
// Patterns read from the top bit down: 0 and 1 are fixed, z is fixed at 0, spaces are skipped and
// other letters are free bits. After the class come the letters whose 4-bit register may not be SP
// or PC, whether the form can write the PC, whether it may stand in an IT block, the predicate for
// what the pattern cannot say, and the weight. Some names are compared as strings below (the
// branches, rev.w, clz, pop, ldrex, strex), so renaming such a row changes how it is treated.
constexpr std::array kForms = {
    // 16-bit (ARMv7-M A5.2)
    Form{"lsl/lsr/asr #imm", "000ppiiiiimmmddd", Thumb16, "", false, true, shift16, 6},
    Form{"add/sub register or imm3", "00011pommmnnnddd", Thumb16, "", false, true, nullptr, 6},
    Form{"mov/cmp/add/sub #imm8", "001ppdddiiiiiiii", Thumb16, "", false, true, nullptr, 6},
    Form{"data processing register", "010000ppppmmmddd", Thumb16, "", false, true, nullptr, 8},
    Form{"add high registers", "01000100dmmmmddd", Thumb16, "", false, true, add_mov_high, 2},
    Form{"cmp high registers", "01000101nmmmmnnn", Thumb16, "", false, true, cmp_high, 2},
    Form{"mov high registers", "01000110dmmmmddd", Thumb16, "", false, true, add_mov_high, 2},
    Form{"ldr literal", "01001tttiiiiiiii", LoadStore, "", false, true, nullptr, 3},
    Form{"load/store register offset", "0101ooommmnnnttt", LoadStore, "", false, true, nullptr, 6},
    Form{"load/store word or byte #imm5", "011bliiiiinnnttt", LoadStore, "", false, true, nullptr, 6},
    Form{"load/store halfword #imm5", "1000liiiiinnnttt", LoadStore, "", false, true, nullptr, 3},
    Form{"load/store SP relative", "1001ltttiiiiiiii", LoadStore, "", false, true, nullptr, 3},
    Form{"adr", "10100dddiiiiiiii", Thumb16, "", false, true, nullptr, 1},
    Form{"add rd, sp, #imm8", "10101dddiiiiiiii", Thumb16, "", false, true, nullptr, 1},
    Form{"add/sub sp, #imm7", "10110000siiiiiii", Thumb16, "", false, true, nullptr, 1},
    Form{"sxth/sxtb/uxth/uxtb", "10110010ppmmmddd", Thumb16, "", false, true, nullptr, 2},
    Form{"rev/rev16/revsh", "10111010ppmmmddd", Thumb16, "", false, true, rev16, 2},
    Form{"push", "1011010rllllllll", Multiple, "", false, true, nonzero_list8, 2},
    Form{"pop", "1011110rllllllll", Multiple, "", true, true, nonzero_list8, 2},
    Form{"stm", "11000nnnllllllll", Multiple, "", false, true, stm16, 2},
    Form{"ldm", "11001nnnllllllll", Multiple, "", false, true, nonzero_list8, 2},
    Form{"cps", "10110110011ez0if", System, "", false, false, cps, 1},
    Form{"hint", "10111111hhhh0000", System, "", false, true, hint16, 1},
    Form{"svc", "11011111iiiiiiii", System, "", false, true, nullptr, 1},
    Form{"bx/blx", "01000111lmmmmzzz", Branch, "", true, true, nullptr, 1},
    Form{"cbz/cbnz", "1011o0b1bbbbbnnn", Branch, "", true, false, nullptr, 1},
    Form{"b<cond>", "1101ccccbbbbbbbb", Branch, "", true, false, [](std::uint32_t i) { return field(i, 8, 4) < 14U; },
         2},
    Form{"b", "11100bbbbbbbbbbb", Branch, "", true, true, nullptr, 1},
    // 32-bit data processing (A5.3.1 to A5.3.4, A5.3.12, A5.3.16)
    Form{"data processing shifted register", "1110101oooosnnnn ziiiddddiittmmmm", DataProcessing32, "", false, true,
         dp_shifted, 8},
    Form{"data processing modified immediate", "11110i0oooosnnnn 0iiiddddiiiiiiii", DataProcessing32, "", false,
         true, dp_immediate, 8},
    Form{"addw", "11110i100000nnnn 0iiiddddiiiiiiii", DataProcessing32, "d", false, true, base_not_pc, 1},
    Form{"subw", "11110i101010nnnn 0iiiddddiiiiiiii", DataProcessing32, "d", false, true, base_not_pc, 1},
    Form{"movw/movt", "11110i10o100iiii 0iiiddddiiiiiiii", DataProcessing32, "d", false, true, nullptr, 2},
    Form{"ssat/usat", "11110z11u0h0nnnn 0iiiddddiiziiiii", DataProcessing32, "dn", false, true, saturate, 1},
    Form{"sbfx/ubfx", "11110z11u100nnnn 0iiiddddiiziiiii", DataProcessing32, "dn", false, true, bitfield, 2},
    Form{"bfi/bfc", "11110z110110nnnn 0iiiddddiizmmmmm", DataProcessing32, "d", false, true, bitfield, 2},
    Form{"shift register", "111110100ttsnnnn 1111dddd0000mmmm", DataProcessing32, "ndm", false, true, nullptr, 3},
    Form{"rev/rev16/rbit/revsh.w", "111110101001mmmm 1111dddd10oommmm", DataProcessing32, "dm", false, true,
         nullptr, 2},
    Form{"clz", "111110101011mmmm 1111dddd1000mmmm", DataProcessing32, "dm", false, true, nullptr, 1},
    Form{"mul/mla/mls", "111110110000nnnn aaaadddd000ommmm", DataProcessing32, "ndm", false, true,
         [](std::uint32_t i) { return field(i, 12, 4) != 13U && (field(i, 4, 1) == 0U || field(i, 12, 4) != 15U); },
         3},
    Form{"long multiply", "111110111ou0nnnn llllhhhh0000mmmm", DataProcessing32, "nmlh", false, true,
         [](std::uint32_t i) { return field(i, 12, 4) != field(i, 8, 4); }, 2},
    Form{"sdiv/udiv", "1111101110u1nnnn 1111dddd1111mmmm", DataProcessing32, "ndm", false, true, nullptr, 2},
    // 32-bit loads and stores (A5.3.5, A5.3.7 to A5.3.10)
    Form{"ldm/stm.w", "1110100pp0wlnnnn llllllllllllllll", Multiple, "", true, true, ldm_stm32, 4},
    Form{"ldrd/strd", "1110100pu1wlnnnn ttttssssiiiiiiii", LoadStore, "", false, true, ldrd_strd, 3},
    Form{"ldrex", "111010000101nnnn tttt1111iiiiiiii", Exclusive, "t", false, true, base_not_pc, 2},
    Form{"strex", "111010000100nnnn ttttddddiiiiiiii", Exclusive, "td", false, true, strex, 2},
    Form{"ldrexb/h", "111010001101nnnn tttt1111010h1111", Exclusive, "t", false, true, base_not_pc, 1},
    Form{"strexb/h", "111010001100nnnn tttt1111010hdddd", Exclusive, "t", false, true, strexbh, 1},
    Form{"clrex/dsb/dmb/isb", "1111001110111111 10001111oooooooo", System, "", false, true,
         [](std::uint32_t i) {
           const unsigned op = field(i, 4, 4);
           return (op == 2U && field(i, 0, 4) == 0xFU) || op == 4U || op == 5U || op == 6U;
         },
         1},
    Form{"load/store #imm12", "111110001sslnnnn ttttiiiiiiiiiiii", LoadStore, "", false, true,
         [](std::uint32_t i) { return field(i, 21, 2) != 3U && load_store_rt(i); }, 5},
    Form{"load signed #imm12", "1111100110s1nnnn ttttiiiiiiiiiiii", LoadStore, "t", false, true, base_not_pc, 2},
    Form{"load/store #imm8 indexed", "111110000ssynnnn tttt1puwiiiiiiii", LoadStore, "", false, true,
         [](std::uint32_t i) { return field(i, 21, 2) != 3U && load_store_imm8(i); }, 4},
    Form{"load/store register", "111110000sslnnnn tttt000000iimmmm", LoadStore, "m", false, true,
         [](std::uint32_t i) { return field(i, 21, 2) != 3U && base_not_pc(i) && load_store_rt(i); }, 4},
    Form{"pld", "111110001001nnnn 1111iiiiiiiiiiii", LoadStore, "", false, true, nullptr, 1},
    Form{"msr", "11110011100znnnn 10z0kk00ssssssss", System, "n", false, true, msr, 2},
    Form{"mrs", "11110011111z1111 10z0ddddssssssss", System, "d", false, true, mrs, 2},
    Form{"b.w", "11110sbbbbbbbbbb 10j1jbbbbbbbbbbb", Branch, "", true, true, nullptr, 1},
    Form{"b<cond>.w", "11110scccc bbbbbb 10j0jbbbbbbbbbbb", Branch, "", true, false,
         [](std::uint32_t i) { return field(i, 23, 3) != 7U; }, 1},
    Form{"bl", "11110sbbbbbbbbbb 11j1jbbbbbbbbbbb", Branch, "", true, true, nullptr, 1},
    // FPv4-SP (A5.3.18, A6)
    Form{"vmla/vmls/vnmla/vnmls", "111011100d0onnnn dddd1010noM0mmmm", Fp, "", false, true, nullptr, 2},
    Form{"vmul/vnmul/vadd/vsub", "111011100d1onnnn dddd1010noM0mmmm", Fp, "", false, true, nullptr, 4},
    Form{"vdiv", "111011101d00nnnn dddd1010n0M0mmmm", Fp, "", false, true, nullptr, 1},
    Form{"vfma/vfms/vfnma/vfnms", "111011101dppnnnn dddd1010noM0mmmm", Fp, "", false, true,
         [](std::uint32_t i) { return field(i, 20, 2) == 1U || field(i, 20, 2) == 2U; }, 2},
    Form{"vmov #imm", "111011101d11iiii dddd1010z0z0iiii", Fp, "", false, true, nullptr, 1},
    Form{"vmov/vabs/vneg/vsqrt", "111011101d11000o dddd1010o1M0mmmm", Fp, "", false, true, nullptr, 2},
    Form{"vcvtb/vcvtt", "111011101d11001o dddd1010t1M0mmmm", Fp, "", false, true, nullptr, 1},
    Form{"vcmp/vcmpe", "111011101d110100 dddd1010e1M0mmmm", Fp, "", false, true, nullptr, 2},
    Form{"vcmp #0", "111011101d110101 dddd1010e1z0zzzz", Fp, "", false, true, nullptr, 1},
    Form{"vcvt integer", "111011101d111ooo dddd1010o1M0mmmm", Fp, "", false, true, vcvt_integer, 2},
    Form{"vcvt fixed point", "111011101d111o1u dddd1010x1i0iiii", Fp, "", false, true, vcvt_fixed, 1},
    Form{"vmov core and single", "11101110000onnnn tttt1010nzz1zzzz", Fp, "t", false, true, nullptr, 3},
    Form{"vmov two cores and two singles", "11101100010onnnn tttt101000m1mmmm", Fp, "", false, true, vmov_two,
         1},
    Form{"vmrs", "1110111011110001 tttt101000010000", Fp, "", false, true, vmrs, 1},
    Form{"vmsr", "1110111011100001 tttt101000010000", Fp, "t", false, true, nullptr, 1},
    Form{"vldr/vstr", "11101101ud0lnnnn dddd1010iiiiiiii", Fp, "", false, true,
         [](std::uint32_t i) { return field(i, 20, 1) != 0U || fp_store_single(i); }, 3},
    // UNDEFINED on ARMv7-M (outside IT blocks: there a failed condition
    // may or may not refuse them)
    Form{"blx (immediate)", "11110xxxxxxxxxxx 11x0xxxxxxxxxxxx", Undefined, "", false, false, nullptr, 1},
    Form{"coprocessor op1 00000x", "111x1100000xxxxx xxxxxxxxxxxxxxxx", Undefined, "", false, false, nullptr, 1},
    Form{"vmrs/vmsr of a register other than FPSCR", "11101110111xrrrr xxxx101000010000", Undefined, "", false,
         false, [](std::uint32_t i) { return field(i, 16, 4) != 1U; }, 1},
    Form{"vldm/vstm", "1110110pudwlnnnn dddd1010iiiiiiii", Fp, "", false, true,
         [](std::uint32_t i) {
           const unsigned puw = (field(i, 24, 1) << 2U) | (field(i, 23, 1) << 1U) | field(i, 21, 1);
           return (puw == 2U || puw == 3U || puw == 5U) && fp_multiple(i);
         },
         2},
};

// Pattern letters that name a register field (4 bits in a 32-bit form).
unsigned letter_field(std::string_view pattern, char letter, unsigned& low) {
  unsigned position = 0;
  for (char c : pattern) {
    if (c != ' ') ++position;
  }
  unsigned width = 0;
  unsigned bit = position;
  for (char c : pattern) {
    if (c == ' ') continue;
    --bit;
    if (c == letter) {
      ++width;
      low = bit;
    }
  }
  return width;
}

// The branch `insn` of `form` with its offset replaced by `halfwords`
// from the instruction's PC (its address + 4); for CBZ/CBNZ 0 to 63.
std::uint32_t with_branch_offset(const Form& form, std::uint32_t insn, std::int32_t halfwords) {
  const auto v = static_cast<std::uint32_t>(halfwords);
  if (form.name == "b.w" || form.name == "bl" || form.name == "b<cond>.w") {
    const std::uint32_t s = halfwords < 0 ? 1U : 0U;
    // T4 and BL: I1 = NOT(J1 EOR S), so J1 = J2 = 1 sign-extends; T3 takes J1 and J2 as they are.
    const std::uint32_t j = form.name == "b<cond>.w" ? s : 1U;
    // Clears S, J1, J2 and both offset parts. The conditional form has only six upper offset bits;
    // its mask also preserves bits 25 to 22, the condition.
    insn &= form.name == "b<cond>.w" ? 0xFBC0D000U : 0xF800D000U;
    insn |= (s << 26U) | (j << 13U) | (j << 11U) | (v & 0x7FFU);
    insn |= (form.name == "b<cond>.w" ? ((v >> 11U) & 0x3FU) : ((v >> 11U) & 0x3FFU)) << 16U;
    return insn;
  }
  if (form.name == "cbz/cbnz") {
    // The offset's bit 5 is at bit 9 and the low five at bits 7 to 3: 35 is stored as a set bit 9
    // and a 3.
    return (insn & ~0x02F8U) | ((v & 0x1FU) << 3U) | (((v >> 5U) & 1U) << 9U);
  }
  unsigned low = 0;
  const unsigned width = letter_field(form.pattern, 'b', low);
  const std::uint32_t mask = ((1U << width) - 1U) << low;
  return (insn & ~mask) | ((v << low) & mask);
}

// The reach of the offsets drawn, in halfwords from the PC: a few
// instructions back or forward (CBZ/CBNZ: forward only).
constexpr std::int32_t kBranchBack = 8;
// Must not exceed 63, the reach of CBZ/CBNZ, the shortest of the branches.
constexpr std::int32_t kBranchForward = 15;

// BX and BLX take their target from a register, so they have no offset to rewrite. The undefined
// immediate BLX is not of the Branch class and keeps its random bits.
bool has_branch_offset(const Form& form) { return form.kind == EncodingClass::Branch && form.name != "bx/blx"; }

// r4-r7 and SP start as pointers into RAM (and the peripherals): most
// loads and stores address through them, and most other instructions leave
// them alone, so that a program gets far before an access faults.
bool keeps_pointers(const Form& form, std::uint32_t insn) {
  const bool wide = form.pattern.size() > 16U;
  const auto is_pointer = [&](unsigned reg) { return (reg >= 4U && reg <= 7U) || reg == 13U; };
  const bool memory = form.kind == EncodingClass::LoadStore || form.kind == EncodingClass::Multiple ||
                      form.kind == EncodingClass::Exclusive || form.name.starts_with("vld") ||
                      form.name == "vldr/vstr" || form.name == "vldm/vstm";
  for (char letter : std::string_view("ndtlha")) {
    unsigned low = 0;
    const unsigned width = letter_field(form.pattern, letter, low);
    if (width != (wide ? 4U : 3U)) {
      continue;
    }
    const unsigned reg = field(insn, low, width);
    if (letter == 'n' && memory && form.name != "ldr literal") {
      if (!is_pointer(reg)) return false;
    } else if (letter != 'n' && is_pointer(reg)) {
      return false;  // a destination (or a stored register: harmless, but simpler)
    }
  }
  return true;
}

}  // namespace

// The span refers to the static table, so it and pointers to its rows stay valid.
std::span<const Form> forms() { return kForms; }

// These cases depend on register contents, so no row predicate can refuse them. program() hands
// this function over with the program, to be asked with the state before each instruction.
bool unpredictable_for_operands(const Instruction& insn, const State& before) {
  if (!insn.wide) {
    return false;
  }
  // The checks below are on 32-bit encodings, which is why a narrow instruction has already
  // returned.
  const std::uint32_t i = insn.bits();
  // MSR MSP or MSR PSP (SYSm 8, 9, mask 10) of a value not word aligned
  const bool msr_sp = (i & 0xFFF0FFFEU) == 0xF3808808U && (before.r[field(i, 16, 4)] & 3U) != 0U;
  // STREX (Rn + imm8 * 4), STREXB, STREXH (Rn) to the peripheral region
  const std::uint32_t base = before.r[field(i, 16, 4)];
  const bool strex_word = (i & 0xFFF00000U) == 0xE8400000U;
  // The mask leaves bit 4 open, the bit that tells STREXH from STREXB.
  const bool strex_narrow = (i & 0xFFF00FE0U) == 0xE8C00F40U;
  const bool strex_to_peripheral = (strex_word && in_peripheral(base + field(i, 0, 8) * 4U)) ||
                                   (strex_narrow && in_peripheral(base));
  return msr_sp || strex_to_peripheral;
}

// Every byte is folded into the state, so the stream used after the bytes run out still depends on
// all of them. With no bytes the state is the constant, and each such object gives the same
// stream.
Entropy::Entropy(std::span<const std::uint8_t> bytes) : bytes_(bytes), state_(0x6B6F7276656CULL) {
  for (std::uint8_t b : bytes) {
    state_ = mix(state_ ^ b);
  }
}

std::uint32_t Entropy::next() {
  // Whole words are taken from the bytes in little-endian order: 01 02 03 04 gives 0x04030201. A
  // tail of one to three bytes is not handed out; it counts only through the state. Six bytes give
  // one word, then the stream.
  if (used_ + 4U <= bytes_.size()) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      v |= std::uint32_t{bytes_[used_ + i]} << (8U * i);
    }
    used_ += 4U;
    return v;
  }
  // The stream has no end, which the draw-until-accepted loops below rely on.
  state_ = mix(state_);
  return static_cast<std::uint32_t>(state_ >> 16U);
}

// Turns the pattern into a mask and value of fixed bits, then draws until a candidate passes. A
// row whose predicate refused all its bit combinations would loop here forever.
InstructionGenerator::Drawn InstructionGenerator::from_form(const Form& form) {
  std::uint32_t fixed_mask = 0;
  std::uint32_t fixed_value = 0;
  unsigned bits = 0;
  for (char c : form.pattern) {
    if (c == ' ') continue;
    ++bits;
    fixed_mask <<= 1U;
    fixed_value <<= 1U;
    if (c == '0' || c == '1' || c == 'z') {
      fixed_mask |= 1U;
      fixed_value |= c == '1' ? 1U : 0U;
    }
  }
  // A shift by 32 would be undefined, so the wide case has its own branch; a narrow form gets
  // 0xFFFF.
  const std::uint32_t width_mask = bits == 32U ? ~0U : (1U << bits) - 1U;
  for (;;) {
    std::uint32_t insn = (fixed_value | (entropy_.next() & ~fixed_mask)) & width_mask;
    if (has_branch_offset(form)) {
      // The reach is 8 + 15 + 1 = 24, so a draw of 0 to 23 becomes -8 to 15. This offset is
      // provisional: program() aims the branch again once the layout is known.
      const auto reach = static_cast<std::uint32_t>(kBranchBack + kBranchForward + 1);
      const std::int32_t drawn = static_cast<std::int32_t>(entropy_.below(reach)) - kBranchBack;
      // CBZ/CBNZ cannot go back, so -5 becomes 5 instead of being drawn again.
      insn = with_branch_offset(form, insn, form.name == "cbz/cbnz" && drawn < 0 ? -drawn : drawn);
    }
    bool ok = form.valid == nullptr || form.valid(insn);
    for (char letter : form.no_sp_pc) {
      unsigned low = 0;
      if (letter_field(form.pattern, letter, low) == 4U && bad(field(insn, low, 4))) {
        ok = false;
      }
    }
    if (form.name == "rev/rev16/rbit/revsh.w" || form.name == "clz") {
      // Both copies of Rm have to agree or the instruction is UNPREDICTABLE, so the upper copy
      // overwrites the lower.
      insn = (insn & ~0xFU) | field(insn, 16, 4);  // Rm is written twice
      ok = ok && !bad(field(insn, 16, 4));          // (so the 4-bit check above does not see it)
    }
    if (form.name == "bx/blx" && field(insn, 7, 1) != 0U && field(insn, 3, 4) == 15U) {
      ok = false;  // BLX pc
    }
    // Enforced in 85 of 100 cases only, so that instructions which overwrite a pointer or use
    // another base still turn up.
    if (ok && entropy_.chance(85U) && !keeps_pointers(form, insn)) {
      ok = false;
    }
    if (ok) {
      return Drawn{insn, bits == 32U, form.kind, &form};
    }
  }
}

InstructionGenerator::Drawn InstructionGenerator::dsp_instruction() {
  const std::span<const dsp::Encoding> table = dsp::encodings();
  for (;;) {
    const dsp::Encoding& e = table[entropy_.below(static_cast<std::uint32_t>(table.size()))];
    const std::uint32_t insn = (e.fixed_value | (entropy_.next() & ~e.fixed_mask)) & ~e.should_be_zero;
    // The random bits can turn one encoding into another, more specific one. Such a draw is
    // refused, as the register rules of this entry would not fit it.
    bool ok = dsp::find_encoding(insn) == &e;
    // Goes through the word one nibble at a time and checks those the entry marks as register
    // fields.
    for (unsigned low = 0; low < 32U; low += 4U) {
      if (((e.register_fields >> low) & 0xFU) == 0xFU && bad(field(insn, low, 4))) {
        ok = false;
      }
    }
    if (e.distinct_lo_hi && dsp::ra(insn) == dsp::rd(insn)) {
      ok = false;
    }
    if (ok) {
      // No form is given, and that makes program() pass over this instruction when it aims
      // branches.
      return Drawn{insn, true, EncodingClass::Dsp};
    }
  }
}

// A candidate that breaks a placement rule is dropped and a new row picked, so the weights hold
// only among the rows allowed at this place.
InstructionGenerator::Drawn InstructionGenerator::instruction(bool inside_it, bool last_in_it) {
  static const unsigned kTotalWeight = [] {
    unsigned total = 0;
    for (const Form& f : kForms) total += f.weight;
    return total;
  }();
  if (entropy_.chance(9U)) {
    return dsp_instruction();
  }
  for (;;) {
    unsigned pick = entropy_.below(kTotalWeight);
    const Form* form = kForms.data();
    // Subtracts weights until the rest falls inside a row. The first three weigh 6 each, so a pick
    // of 13 leaves 7, then 1, and lands on the third. It cannot run off the table because the pick
    // is below the total.
    while (pick >= form->weight) {
      pick -= form->weight;
      ++form;
    }
    if (inside_it && !form->in_it) continue;
    // In an IT block, only the last instruction may write the PC.
    if (inside_it && form->writes_pc && !last_in_it) continue;
    Drawn d = from_form(*form);
    if (form->kind == EncodingClass::Exclusive && exclusive_bytes_ != 0U) {
      // Only exclusives of the program's one size are kept, so that a store exclusive is not
      // paired with a load of another size. Bit 4 tells halfword from byte; 0 in exclusive_bytes_
      // lifts the rule.
      const unsigned bytes = form->name == "ldrex" || form->name == "strex" ? 4U : field(d.bits, 4, 1) != 0U ? 2U : 1U;
      if (bytes != exclusive_bytes_) continue;
    }
    // A PC load in the middle of an IT block, or a POP/LDM of the PC there.
    if (inside_it && !last_in_it && form->kind == EncodingClass::Multiple &&
        ((d.wide && field(d.bits, 15, 1) != 0U) || (!d.wide && form->name == "pop" && field(d.bits, 8, 1) != 0U))) {
      continue;
    }
    return d;
  }
}

// Of 100 draws about 45 point into SRAM, 10 into CCM RAM, 7 at peripherals and 5 into flash; 15
// are small numbers, 4 arithmetic edges and 14 anything. The limits are cumulative, so changing
// one also changes the share of the next. The room left at the top of each region lets a small
// positive offset stay inside it.
std::uint32_t InstructionGenerator::register_value() {
  const std::uint32_t kind = entropy_.below(100U);
  const std::uint32_t align = entropy_.chance(85U) ? ~3U : ~0U;
  if (kind < 45U) return (kSramBase + entropy_.below(kSramSize - 0x400U)) & align;
  if (kind < 55U) return (kCcmBase + entropy_.below(kCcmSize - 0x200U)) & align;
  if (kind < 62U) return (kPeripheralBase + entropy_.below(kPeripheralSize - 0x100U)) & (entropy_.chance(95U) ? ~3U : ~0U);
  if (kind < 67U) return (kFlashBase + entropy_.below(0x10000U)) & align;
  if (kind < 82U) return entropy_.below(64U);
  if (kind < 86U) {
    // the edges of the saturating and the parallel arithmetic
    static constexpr std::array<std::uint32_t, 8> kEdges = {0x80000000U, 0x7FFFFFFFU, 0xFFFFFFFFU, 0x80008000U,
                                                            0x7FFF7FFFU, 0x80808080U, 0x7F7F7F7FU, 0xFFFF8000U};
    return kEdges[entropy_.below(static_cast<std::uint32_t>(kEdges.size()))];
  }
  return entropy_.next();
}

// The order is fixed by need: instructions are drawn, then laid out, then branches aimed, then the
// bytes written. The count is a minimum, since an IT block is never cut: with 20 asked for and 19
// emitted, a block of four still goes in and makes 24. The code must fit between its base and the
// end of its region.
Program InstructionGenerator::program(unsigned instructions) {
  Program p;
  static constexpr std::array<unsigned, 3> kExclusiveSizes = {1U, 2U, 4U};
  exclusive_bytes_ = kExclusiveSizes[entropy_.below(3U)];
  // r4-r7: pointers (see keeps_pointers); the others anything.
  // Memory: random RAM, the code in flash, SRAM or CCM RAM.
  Program::Segment sram{kSramBase, std::vector<std::uint8_t>(kSramSize)};
  Program::Segment ccm{kCcmBase, std::vector<std::uint8_t>(kCcmSize)};
  for (auto* segment : {&sram, &ccm}) {
    // Writes four bytes per draw, so the region sizes must be multiples of 4.
    for (std::size_t i = 0; i < segment->bytes.size(); i += 4) {
      const std::uint32_t v = entropy_.next();
      for (std::size_t k = 0; k < 4; ++k) {
        segment->bytes[i + k] = static_cast<std::uint8_t>(v >> (8U * k));
      }
    }
  }
  const std::uint32_t where = entropy_.below(100U);
  std::uint32_t code_base = 0;
  if (where < 75U) {
    code_base = kFlashBase + (entropy_.below(0x30000U) & ~1U);
  } else if (where < 95U) {
    // Code in SRAM starts at 0x8000 or above, clear of the initial stacks, which are set below
    // 0x7000.
    code_base = kSramBase + 0x8000U + (entropy_.below(0x1000U) & ~1U);
  } else {
    code_base = kCcmBase + 0x1000U + (entropy_.below(0x800U) & ~1U);
  }
  // Laid out first, then every branch offset drawn again to land on an
  // instruction of the program (or just past its end), never inside one.
  std::vector<Drawn> drawn;
  unsigned emitted = 0;
  while (emitted < instructions) {
    if (entropy_.chance(10U)) {
      unsigned cond = entropy_.below(15U);  // 0-13, and 14 (AL)
      std::uint32_t mask = 1U + entropy_.below(15U);
      // The lowest set bit of the mask ends the block: 1000 covers one instruction, 0110 three and
      // 0001 four. The mask is drawn from 1 to 15 because 0 would be a hint, not an IT.
      const unsigned length = 4U - static_cast<unsigned>(std::countr_zero(mask));
      if (cond == 14U) {
        mask = 1U << (4U - length);  // AL: every slot "then" (the x bits equal firstcond[0] = 0)
      }
      // Condition 1 with mask 8 gives 0xBF18, IT NE.
      drawn.push_back(Drawn{0xBF00U | (cond << 4U) | mask, false, EncodingClass::It, nullptr});
      for (unsigned k = 0; k < length; ++k) {
        drawn.push_back(instruction(true, k + 1U == length));
      }
      emitted += length + 1U;
    } else {
      drawn.push_back(instruction(false, false));
      ++emitted;
    }
  }
  std::vector<std::uint32_t> starts;
  std::uint32_t end = code_base;
  for (const Drawn& d : drawn) {
    starts.push_back(end);
    end += d.wide ? 4U : 2U;
  }
  // The end counts as a target too, so a branch may leave the program.
  starts.push_back(end);
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    Drawn& d = drawn[k];
    if (d.form == nullptr || !has_branch_offset(*d.form)) {
      continue;
    }
    // Thumb offsets count from the instruction's address plus 4, whatever its own size.
    const std::uint32_t pc = starts[k] + 4U;
    const std::int32_t back = d.form->name == "cbz/cbnz" ? 0 : kBranchBack;
    std::vector<std::int32_t> offsets;
    for (std::uint32_t target : starts) {
      // Taken relative to the code base to keep the signed values small. A branch at offset 4 to
      // the first instruction gives (0 - 8) / 2 = -4 halfwords.
      const std::int32_t halfwords = (static_cast<std::int32_t>(target - code_base) -
                                      static_cast<std::int32_t>(pc - code_base)) / 2;
      if (halfwords >= -back && halfwords <= kBranchForward) {
        offsets.push_back(halfwords);
      }
    }
    // Only a CBZ/CBNZ at the very end finds no target, as the program's end is then at -1
    // halfword. It keeps the offset from_form() gave it.
    if (!offsets.empty()) {
      d.bits = with_branch_offset(*d.form, d.bits,
                                  offsets[entropy_.below(static_cast<std::uint32_t>(offsets.size()))]);
    }
  }
  std::vector<std::uint8_t> code;
  const auto put16 = [&](std::uint32_t h) {
    code.push_back(static_cast<std::uint8_t>(h));
    code.push_back(static_cast<std::uint8_t>(h >> 8U));
  };
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const Drawn& d = drawn[k];
    // A wide instruction is stored upper halfword first, each halfword little-endian.
    const auto first = static_cast<std::uint16_t>(d.wide ? d.bits >> 16U : d.bits);
    const auto second = static_cast<std::uint16_t>(d.wide ? d.bits & 0xFFFFU : 0U);
    put16(first);
    if (d.wide) {
      put16(second);
    }
    p.code.push_back(Instruction{starts[k], first, second, d.wide});
  }
  // RAM already has a segment, so code placed there overwrites part of its random fill; only flash
  // code gets a segment of its own. This has to come before the two segments are moved into the
  // program.
  if (code_base >= kSramBase && code_base < kSramBase + kSramSize) {
    std::copy(code.begin(), code.end(), sram.bytes.begin() + (code_base - kSramBase));
  } else if (code_base >= kCcmBase && code_base < kCcmBase + kCcmSize) {
    std::copy(code.begin(), code.end(), ccm.bytes.begin() + (code_base - kCcmBase));
  } else {
    p.memory.push_back({code_base, code});
  }
  p.memory.push_back(std::move(sram));
  p.memory.push_back(std::move(ccm));

  // State.
  State& s = p.initial;
  for (std::size_t i = 0; i < 13; ++i) {
    s.r[i] = register_value();
  }
  // Draws again until the value lies in RAM. A peripheral address is accepted 30 times in 100 and
  // a flash address never, so stores through these registers mostly succeed.
  for (std::size_t i = 4; i <= 7; ++i) {
    while (!in_ram(s.r[i]) && !(in_peripheral(s.r[i]) && entropy_.chance(30U))) {
      s.r[i] = register_value();
    }
  }
  // Half the time a flash address with bit 0 set, the Thumb state bit that BX LR needs.
  s.r[14] = entropy_.chance(50U) ? (kFlashBase + (entropy_.below(0x30000U) & ~1U)) | 1U : register_value();
  s.r[15] = code_base;
  s.apsr = entropy_.next() & kApsrMask;
  // One program in five starts in Handler mode. CONTROL then gets at most FPCA: SPSEL stays 0
  // because handlers run on the main stack.
  if (entropy_.chance(20U)) {
    static constexpr std::array<std::uint32_t, 8> kHandlers = {2, 3, 4, 11, 14, 15, 16, 53};
    s.ipsr = kHandlers[entropy_.below(8U)];
    s.control = entropy_.chance(30U) ? kControlFpca : 0U;
    static constexpr std::array<std::uint32_t, 6> kExcReturns = {0xFFFFFFF1U, 0xFFFFFFF9U, 0xFFFFFFFDU,
                                                                 0xFFFFFFE1U, 0xFFFFFFE9U, 0xFFFFFFEDU};
    // Gives BX LR and POP-like returns a real exception return value to meet; the three with bit 4
    // clear stand for a frame with FP registers.
    if (entropy_.chance(40U)) {
      s.r[14] = kExcReturns[entropy_.below(6U)];
    }
  } else {
    s.control = entropy_.next() & (kControlNpriv | kControlSpsel | kControlFpca);
    // Makes privileged code the common case: nPRIV is drawn set half the time and survives 40
    // times in 100, so about one Thread mode program in five is unprivileged.
    if (entropy_.chance(60U)) s.control &= ~kControlNpriv;
  }
  // Replaces whatever r13 could have held with an address aligned to 8. The banked SP is drawn
  // from a lower range, so the two stacks start apart.
  s.r[13] = (kSramBase + 0x4000U + entropy_.below(0x3000U)) & ~7U;
  s.banked_sp = (kSramBase + 0x2000U + entropy_.below(0x1000U)) & ~7U;
  s.primask = entropy_.chance(20U) ? 1U : 0U;
  s.faultmask = entropy_.chance(10U) ? 1U : 0U;
  // Sixteen priority levels in the upper four bits; a level of 0 masks nothing.
  s.basepri = entropy_.chance(20U) ? (entropy_.below(16U) << 4U) : 0U;
  for (std::uint32_t& v : s.s) {
    const std::uint32_t kind = entropy_.below(4U);
    // A quarter are raw bits, which bring in NaNs, infinities and subnormals.
    if (kind == 0U) {
      v = entropy_.next();
    } else {
      // a float of modest size: sign, exponent near the bias, random mantissa
      v = (entropy_.next() & 0x807FFFFFU) | ((120U + entropy_.below(16U)) << 23U);
    }
  }
  s.fpscr = entropy_.next() & 0x07C0009FU;  // AHP DN FZ RMode, and the cumulative flags
  // The condition flags N, Z, C and V; the reserved bits stay 0.
  s.fpscr |= entropy_.next() & 0xF0000000U;
  // Decides whether a first WFE falls through or waits.
  s.event_register = entropy_.chance(50U);
  // About 3 programs in 100 run with FP access off, so that the refusal of FP instructions is
  // exercised as well.
  p.settings.fp_access = !entropy_.chance(3U);
  p.peripheral_seed = (std::uint64_t{entropy_.next()} << 32U) | entropy_.next();
  p.unpredictable = unpredictable_for_operands;
  return p;
}

}  // namespace korvel::emu::cpu::lockstep
