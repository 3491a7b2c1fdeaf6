// The table of known oracle differences, and the few decodings its
// predicates need.
#include "known_differences.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

#include "cpu/dsp_encodings.hpp"
#include "cpu/fpu.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Corrects the oracle's result of one step wherever it is known to depart from the architecture,
// so that what still differs from our result is a real mismatch. reconcile_known_differences()
// walks kTable once, in order: each row's predicate decodes the instruction and looks at the state
// before the step, our result and the oracle's, and a row that applies rewrites the oracle's
// result in place. Later rows therefore see what earlier ones left, and the order of the table
// decides which fault wins. The step view is read and not changed, and nothing is carried from one
// step to the next.
bool condition_holds(unsigned cond, std::uint32_t apsr) {
  const bool n = (apsr & kApsrN) != 0U;
  const bool z = (apsr & kApsrZ) != 0U;
  const bool c = (apsr & kApsrC) != 0U;
  const bool v = (apsr & kApsrV) != 0U;
  bool result = true;
  // Bits [3:1] pick a base test and bit 0 inverts it. For cond 0b1011 (LT) the index is 5, the
  // test is n == v, and the set low bit turns it into n != v.
  switch (cond >> 1U) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
    // Returning here skips the inversion below, which would otherwise make 0b1111 a condition that
    // fails every time.
    default: return true;  // AL (and 0b1111, which an IT block treats as AL)
  }
  return (cond & 1U) != 0U ? !result : result;
}

// An access the architecture makes with MemA (alignment checked whatever
// CCR.UNALIGN_TRP says): the base register, and the alignment it needs.
struct AlignedAccess {
  unsigned base = 0;
  std::uint32_t alignment = 0;  // 0: not such an access
};

// Gives the base register rather than the address, which is enough for an alignment test: the
// offsets of these forms are multiples of the alignment (imm8 * 4, or whole words up or down from
// the base), so the low bits of the base are those of the address. A form with another kind of
// offset could not be added here without computing its address.
AlignedAccess aligned_access(const Instruction& insn) {
  const std::uint32_t i = insn.bits();
  if (!insn.wide) {
    if ((i & 0xF000U) == 0xC000U) {
      return {(i >> 8U) & 7U, 4};  // LDM/STM T1
    }
    // Bit 10 set and bit 9 clear mark both instructions; the mask leaves out bit 11 (PUSH or POP)
    // and bit 8 (LR or PC in the list).
    if ((i & 0xF600U) == 0xB400U) {
      return {13, 4};  // PUSH/POP T1
    }
    return {};
  }
  const unsigned rn = (i >> 16U) & 0xFU;
  // Bits [24:23] are 01 for IA and 10 for DB. The two extra tests drop 00 and 11, which are no
  // load or store multiple in this profile.
  if ((i & 0xFE400000U) == 0xE8000000U && (i & 0x01800000U) != 0U && (i & 0x01800000U) != 0x01800000U) {
    return {rn, 4};  // LDM/STM (IA or DB) T2, PUSH/POP T2
  }
  // The same space holds the exclusives and table branches, which have P (bit 24) and W (bit 21)
  // both clear. Requiring one of them leaves just the dual loads and stores, and lets the
  // exclusives fall through to the tests below.
  if ((i & 0xFE400000U) == 0xE8400000U && (i & 0x01200000U) != 0U) {
    return {rn, rn == 15U ? 0U : 4U};  // LDRD/STRD (immediate); the literal form is aligned
  }
  if ((i & 0xFFE00000U) == 0xE8400000U) {
    return {rn, 4};  // LDREX/STREX
  }
  // Bit 20, load or store, is left out of the mask. The byte forms (0x4 in bits [7:4]) are absent
  // because a byte is aligned at any address.
  if ((i & 0xFFE000F0U) == 0xE8C00050U) {
    return {rn, 2};  // STREXH/LDREXH
  }
  // Bits [11:9] = 101 select CP10 and CP11, so single and double register forms both match. Bits
  // [24:21] all zero is not a load or store, hence the second test.
  if ((i & 0xEE000E00U) == 0xEC000A00U && (i & 0x01E00000U) != 0U) {
    // VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP (not VMOV of two core registers)
    if ((i & 0x0FE00000U) == 0x0C400000U) {
      return {};
    }
    return {rn, rn == 15U ? 0U : 4U};
  }
  return {};
}

bool is_fp(const Instruction& insn) { return insn.wide && is_fp_space(insn.bits()); }

// An instruction of the FP extension: CP10/CP11 with T = 0 (bit 28) and
// op1 not 00000x, which the coprocessor space leaves UNDEFINED for every
// coprocessor.
bool is_fp_instruction(const Instruction& insn) {
  const std::uint32_t i = insn.bits();
  return is_fp(insn) && (i & 0x10000000U) == 0U && (i & 0x03E00000U) != 0U;
}

// The instruction is executed: EPSR.T set (with T clear the "EPSR.T clear"
// row has made it an INVSTATE fault) and its condition passing.
bool executes(const StepView& view) { return (view.before.epsr & kEpsrT) != 0U && condition_passes(view.before); }

// Makes the result that of an instruction which faulted before doing anything. The exit is reset
// to its defaults before the fault is set, so that no address, size or value of the oracle's own
// exit survives to be compared.
void as_refused(const StepView& view, StepResult& oracle, Fault fault) {
  oracle.state = view.before;
  oracle.exit = ExitInfo{};
  oracle.exit.exit = Exit::Fault;
  oracle.exit.fault = fault;
  oracle.writes.clear();
  oracle.bus.clear();
}

// An FP load or store faults after ExecuteFPCheck, which has set
// CONTROL.FPCA (the FPSCR defaults of a new context: the "new FP context"
// row).
void as_refused_after_fp_check(const StepView& view, StepResult& oracle, Fault fault) {
  // FPCA has to be read before as_refused() replaces the oracle's whole state. It is ORed back, so
  // a bit that was already set before the step stays set too.
  const std::uint32_t fpca = oracle.state.control & kControlFpca;
  as_refused(view, oracle, fault);
  if (is_fp(view.instruction)) {
    oracle.state.control |= fpca;
  }
}

// Tests the base as it was before the step, since the oracle may have written it back. A base of
// 0x20000002 gives 2 & 3 = 2 for a word form and applies, but 2 & 1 = 0 for LDREXH and does not.
// EPSR.T and FPU access are not looked at: the rows for those come later in the table and replace
// the Unaligned fault with theirs.
bool unaligned_word_access(const StepView& view, const StepResult&) {
  const AlignedAccess a = aligned_access(view.instruction);
  return a.alignment != 0U && condition_passes(view.before) && (view.before.r[a.base] & (a.alignment - 1U)) != 0U;
}

// Both halves are needed: the oracle's refusal alone could be a truly undefined encoding, and our
// completion with EPSR.T clear shows that the instruction was an interworking branch.
bool interworking_branch_to_arm(const StepView& view, const StepResult& oracle) {
  return oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::UndefinedInstruction &&
         view.ours.exit.exit == Exit::Limit && (view.ours.state.epsr & kEpsrT) == 0U;
}

bool executed_with_t_clear(const StepView& view, const StepResult&) { return (view.before.epsr & kEpsrT) == 0U; }

// ORing 1 into both values ignores bit 0 and nothing else: 0xFFFFFFF8 and 0xFFFFFFF9 match, while
// 0xFFFFFFF1 against 0xFFFFFFF9 stays a mismatch.
bool exception_return_bit_0(const StepView& view, const StepResult& oracle) {
  return oracle.exit.exit == Exit::ExceptionReturn && view.ours.exit.exit == Exit::ExceptionReturn &&
         (oracle.exit.value | 1U) == (view.ours.exit.value | 1U);
}

// A WFE whose condition fails is left to failed_sleep(), so the two rows cannot both claim one
// step.
bool is_wfe(const StepView& view, const StepResult&) {
  return !view.instruction.wide && view.instruction.first == 0xBF20U && executes(view);
}

bool sets_faultmask_at_priority_minus_1(const StepView& view, const StepResult&) {
  const std::uint32_t i = view.instruction.bits();
  // The mask ignores bits 2 and 1, so CPSID if (0xB673) matches as well as CPSID f (0xB671). The
  // row restores FAULTMASK alone, which keeps the PRIMASK change of the combined form under
  // comparison.
  const bool cpsid_f = !view.instruction.wide && (i & 0xFFF9U) == 0xB671U;
  // Rn, bits [19:16], is masked out. The rest fixes mask 10 and SYSm 0x13, which is FAULTMASK.
  const bool msr_faultmask = view.instruction.wide && (i & 0xFFF0FFFFU) == 0xF3808813U;
  const bool nmi_or_hardfault = view.before.ipsr == 2U || view.before.ipsr == 3U;
  return (cpsid_f || msr_faultmask) && nmi_or_hardfault && executes(view);
}

// The size - 1 mask relies on sizes being powers of two: a 4-byte access at an address ending in 2
// gives 2 & 3 = 2 and counts as unaligned. One such access on our side is enough, even among
// aligned ones.
bool unaligned_peripheral_access(const StepView& view, const StepResult& oracle) {
  const auto unaligned = [](const BusAccess& a) { return (a.address & (a.size - 1U)) != 0U; };
  bool any = false;
  for (const BusAccess& a : view.ours.bus) {
    any = any || unaligned(a);
  }
  // Unicorn's pieces are aligned; ours must hold the unaligned access.
  bool pieces_aligned = true;
  // An empty oracle list passes too. An unaligned access in the oracle's list rules the row out,
  // because the difference is then not the splitting this row describes.
  for (const BusAccess& a : oracle.bus) {
    pieces_aligned = pieces_aligned && !unaligned(a);
  }
  return any && pieces_aligned;
}

// Uses the narrower is_fp_instruction(), since encodings outside it are UNDEFINED and owe a
// different fault than NOCP. Handler mode is privileged whatever CONTROL.nPRIV says, which matters
// when access is granted to privileged code only.
bool fp_denied(const StepView& view, const StepResult&) {
  const bool privileged = view.before.handler_mode() || (view.before.control & kControlNpriv) == 0U;
  const bool granted = view.settings.fp_access || (view.settings.fp_privileged_only && privileged);
  return is_fp_instruction(view.instruction) && !granted && executes(view);
}

// FPCA is taken from the state before the step, because executing the instruction sets it and the
// later state no longer tells whether the context was new.
bool new_fp_context(const StepView& view, const StepResult&) {
  const bool privileged = view.before.handler_mode() || (view.before.control & kControlNpriv) == 0U;
  const bool granted = view.settings.fp_access || (view.settings.fp_privileged_only && privileged);
  return is_fp(view.instruction) && granted && executes(view) &&
         (view.before.control & kControlFpca) == 0U && (view.before.fpccr & kFpccrAspen) != 0U;
}

constexpr std::uint32_t kFpscrDefaults = 0x07C00000U;  // AHP, DN, FZ, RMode
constexpr std::uint32_t kFpscrCumulative = 0x0000009FU;  // IDC, IXC, UFC, OFC, DZC, IOC
constexpr std::uint32_t kFpscrNzcv = 0xF0000000U;

void as_new_fp_context(const StepView& view, StepResult& oracle) {
  const std::uint32_t i = view.instruction.bits();
  // The FPSCR the instruction should have started from: the old value with its control bits taken
  // from FPDSCR. With FPSCR 0x80000010 and FPDSCR 0x03000000 it is 0x83000010, where the oracle
  // started from 0x03000000.
  const std::uint32_t checked = (view.before.fpscr & ~kFpscrDefaults) | (view.before.fpdscr & kFpscrDefaults);
  const bool vmsr = (i & 0xFFFF0FFFU) == 0xEEE10A10U;
  const bool vmrs = (i & 0xFFFF0FFFU) == 0xEEF10A10U;
  // Left out of the mask are the register fields, bit 16 (compare with #0) and bit 7 (VCMPE), so
  // one pattern covers the four compares.
  const bool compare = (i & 0xFFBE0F50U) == 0xEEB40A40U;  // VCMP, VCMPE (register or #0)
  if (vmrs) {
    const unsigned t = (i >> 12U) & 0xFU;
    // Rt = 15 encodes a transfer of the flags to APSR, not a write of the PC, so only NZCV is
    // replaced and the Q and GE bits stay.
    if (t == 15U) {
      oracle.state.apsr = (oracle.state.apsr & ~kFpscrNzcv) | (checked & kFpscrNzcv);
    } else {
      oracle.state.r[t] = checked;
    }
  }
  // VMSR replaces the whole of FPSCR, so what it started from does not show and the oracle's value
  // stands.
  if (!vmsr) {
    // A compare has just produced its own flags, so those are the oracle's; any other instruction
    // should have left the old flags alone.
    const std::uint32_t nzcv = compare ? (oracle.state.fpscr & kFpscrNzcv) : (checked & kFpscrNzcv);
    // The cumulative flags are sticky, so the old ones are joined with those the instruction
    // raised. Continuing the example of 0x83000010: if the oracle ends with 0x03000001, the result
    // is 0x80000000 | 0x03000000 | 0x11 = 0x83000011.
    oracle.state.fpscr = nzcv | (checked & ~kFpscrNzcv & ~kFpscrCumulative) |
                         ((checked | oracle.state.fpscr) & kFpscrCumulative);
  }
}

// --- the rows added as the campaign found them --------------------------------

// ITAdvance() of the pseudocode on EPSR's IT bits.
std::uint32_t it_advanced(std::uint32_t epsr) {
  // ITSTATE is split in EPSR: its bits [1:0] sit in [26:25] and its bits [7:2] in [15:10]. Both
  // parts are gathered into one byte here and scattered again below.
  const std::uint32_t it = ((epsr >> 25U) & 3U) | ((epsr >> 8U) & 0xFCU);
  // Three clear low bits mean the last instruction of the block, or no block, and give 0.
  // Otherwise the top three bits stay and the low five shift left. For ITE EQ, 0x0C becomes 0x18,
  // whose upper four bits now read NE, and 0x18 then becomes 0.
  const std::uint32_t next = (it & 7U) == 0U ? 0U : ((it & 0xE0U) | ((it << 1U) & 0x1FU));
  return (epsr & ~kEpsrIciItMask) | ((next & 3U) << 25U) | ((next & 0xFCU) << 8U);
}

std::uint32_t with_it_of(std::uint32_t epsr, std::uint32_t source) {
  return (epsr & ~kEpsrIciItMask) | (source & kEpsrIciItMask);
}

bool is_16(const Instruction& insn, std::uint16_t bits) { return !insn.wide && insn.first == bits; }

// The instruction completed as a NOP: the PC past it, ITSTATE advanced.
void as_nop(const StepView& view, StepResult& oracle) {
  oracle.state = view.before;
  oracle.state.r[15] = view.before.r[15] + (view.instruction.wide ? 4U : 2U);
  oracle.state.epsr = it_advanced(view.before.epsr);
  oracle.exit = ExitInfo{};
  // Limit is the exit of a step that ran to its end without a fault, sleep or exception return.
  oracle.exit.exit = Exit::Limit;
  oracle.writes.clear();
  oracle.bus.clear();
}

bool yield_refused(const StepView& view, const StepResult& oracle) {
  return is_16(view.instruction, 0xBF10U) && executes(view) && oracle.exit.exit == Exit::Fault &&
         oracle.exit.fault == Fault::UndefinedInstruction;
}

// executes() cannot be used because the condition has to fail, so EPSR.T is tested by itself. With
// T clear the step is an INVSTATE fault and belongs to the "EPSR.T clear" row.
bool failed_sleep(const StepView& view, const StepResult& oracle) {
  const bool wfi_or_wfe = is_16(view.instruction, 0xBF30U) || is_16(view.instruction, 0xBF20U);
  return wfi_or_wfe && (view.before.epsr & kEpsrT) != 0U && !condition_passes(view.before) &&
         oracle.exit.exit == Exit::Sleep;
}

bool is_isb(const Instruction& insn) { return insn.wide && (insn.bits() & 0xFFFFFFF0U) == 0xF3BF8F60U; }

// Compares the IT bits with the advance they should have made. For the last instruction of a block
// that advance is zero as well, so clearing ITSTATE is then correct and the row stays out.
bool isb_clears_it(const StepView& view, const StepResult& oracle) {
  return is_isb(view.instruction) && view.before.in_it_block() && executes(view) &&
         oracle.exit.exit == Exit::Limit &&
         (oracle.state.epsr & kEpsrIciItMask) != (it_advanced(view.before.epsr) & kEpsrIciItMask);
}

// BLX (immediate): 11110 S imm10H, 11 J1 0 J2 imm10L H.
bool blx_immediate_runs(const StepView& view, const StepResult& oracle) {
  // Bit 12 clear separates this encoding from BL, which has it set; J1 (bit 13), J2 (bit 11) and
  // the offsets are free. If the oracle already reports an undefined instruction, there is nothing
  // to correct.
  return view.instruction.wide && (view.instruction.bits() & 0xF800D000U) == 0xF000C000U && executes(view) &&
         !(oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::UndefinedInstruction);
}

// LDC, STC, MCRR, MRRC, CDP, MCR, MRC: 111x 11 op1[5:0] ...; op1 = 00000x.
bool coprocessor_op1_undefined(const StepView& view, const StepResult& oracle) {
  // Bit 28 is free, so both halves of the coprocessor space match. The oracle has faulted already,
  // and the row changes only which fault it names.
  return view.instruction.wide && (view.instruction.bits() & 0xEFE00000U) == 0xEC000000U && executes(view) &&
         oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::NoCoprocessor;
}

// VCVT.F32.<S|U><16|32> Sd, Sd, #fbits (from fixed point): the value the
// architecture gives, rounded to nearest even: the fixed-point value is
// exact as a double, scaling by a power of two keeps it exact, and the one
// rounding is the conversion to float.
bool is_vcvt_from_fixed(const Instruction& insn) {
  // The mask leaves free the register, the fraction bits, bit 16 (unsigned) and bit 7 (32-bit
  // source), which from_fixed_to_nearest() decodes.
  return insn.wide && (insn.bits() & 0xFFBE0F50U) == 0xEEBA0A40U;
}

// A single-precision register number has its low bit apart from the rest, in D (bit 22): Vd = 3
// with D = 1 is s7.
std::uint32_t single_d(std::uint32_t i) { return (((i >> 12U) & 0xFU) << 1U) | ((i >> 22U) & 1U); }

std::uint32_t from_fixed_to_nearest(std::uint32_t i, std::uint32_t operand) {
  const bool is_unsigned = ((i >> 16U) & 1U) != 0U;
  const unsigned size = ((i >> 7U) & 1U) != 0U ? 32U : 16U;
  // The encoding holds size minus fraction bits, as imm4 followed by bit 5. With a 16-bit source,
  // imm4 = 4 and bit 5 clear, the field is 8 and leaves 8 fraction bits, so operand 0x0180 is 384
  // / 256 = 1.5.
  const unsigned fraction_bits = size - ((((i & 0xFU) << 1U) | ((i >> 5U) & 1U)));
  double value = 0.0;
  if (size == 16U) {
    value = is_unsigned ? static_cast<double>(operand & 0xFFFFU)
                        : static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(operand)));
  } else {
    value = is_unsigned ? static_cast<double>(operand) : static_cast<double>(static_cast<std::int32_t>(operand));
  }
  // The cast uses the host's rounding mode, so this relies on the host being at its default, round
  // to nearest even. With no fraction bits, 16777217 lies halfway between two floats and becomes
  // 16777216, where rounding towards plus infinity would give 16777218.
  return std::bit_cast<std::uint32_t>(static_cast<float>(std::ldexp(value, -static_cast<int>(fraction_bits))));
}

bool vcvt_from_fixed_rounded_by_rmode(const StepView& view, const StepResult& oracle) {
  // The test for Limit also passes over a step that an earlier row has turned into a fault, such
  // as a conversion with the FPU disabled.
  if (!is_vcvt_from_fixed(view.instruction) || !executes(view) || oracle.exit.exit != Exit::Limit) {
    return false;
  }
  // With a new context the rounding mode in force comes from FPDSCR, which ExecuteFPCheck copies
  // before the conversion; the old FPSCR would give the wrong mode.
  const bool new_context = (view.before.control & kControlFpca) == 0U && (view.before.fpccr & kFpccrAspen) != 0U;
  const std::uint32_t fpscr = new_context ? view.before.fpdscr : view.before.fpscr;
  const std::uint32_t i = view.instruction.bits();
  // RMode 0 is round to nearest, where both sides agree. The operand is read from the state before
  // the step, because the destination is the same register and has been overwritten.
  return (fpscr & kFpscrRmodeMask) != 0U &&
         oracle.state.s[single_d(i)] != from_fixed_to_nearest(i, view.before.s[single_d(i)]);
}

// VMRS Rt, <reg> and VMSR <reg>, Rt: 1110 1110 111L reg, Rt 1010 0001 0000.
bool fp_system_register_other_than_fpscr(const StepView& view, const StepResult& oracle) {
  // Bit 20 (VMRS or VMSR) is free in the mask. Requiring Limit keeps the NOCP fault of the "FPU
  // disabled" row, which has run by now, from being replaced by UNDEFINSTR.
  const std::uint32_t i = view.instruction.bits();
  return view.instruction.wide && (i & 0xFFE00FFFU) == 0xEEE00A10U && ((i >> 16U) & 0xFU) != 1U && executes(view) &&
         oracle.exit.exit == Exit::Limit;
}

// SMLAD/SMLADX Rd, Rn, Rm, Ra (Ra not 15: that is SMUAD) with both
// products 2^30 (every halfword -32768, swapped or not) and a negative Ra.
bool smlad_products_overflow(const StepView& view, const StepResult& oracle) {
  const std::uint32_t i = view.instruction.bits();
  const State& b = view.before;
  // This is the one operand pair whose products alone overflow: 2^30 + 2^30 = 2^31, while
  // replacing one halfword by -32767 already lowers the sum by 32768. With Ra = -1 the whole sum
  // is 2^31 - 1 and fits. If Q was set before the step it stays set on both sides, so there is no
  // difference to correct.
  return view.instruction.wide && (i & 0xFFF000E0U) == 0xFB200000U && dsp::ra(i) != 15U && executes(view) &&
         b.r[dsp::rn(i)] == 0x80008000U && b.r[dsp::rm(i)] == 0x80008000U &&
         (b.r[dsp::ra(i)] & 0x80000000U) != 0U && (b.apsr & kApsrQ) == 0U && (oracle.state.apsr & kApsrQ) != 0U;
}

// In handler mode a value 0xFxxxxxxx loaded into the PC is an EXC_RETURN.
bool exception_return_below_page(const StepView& view, const StepResult& oracle) {
  const ExitInfo& ours = view.ours.exit;
  return ours.exit == Exit::ExceptionReturn && ours.value < 0xFFFFFF00U && oracle.exit.exit != Exit::ExceptionReturn &&
         view.before.handler_mode();
}

// The comparison covers r0 to r14 and omits r15, APSR and FPSCR, so a faulting step that differs
// in those is still reported.
bool faulting_instruction_changed_registers(const StepView& view, const StepResult& oracle) {
  if (oracle.exit.exit != Exit::Fault) {
    return false;
  }
  const State& a = oracle.state;
  const State& b = view.before;
  return (a.epsr & kEpsrIciItMask) != (b.epsr & kEpsrIciItMask) || a.banked_sp != b.banked_sp ||
         !std::equal(a.r.begin(), a.r.begin() + 15, b.r.begin()) || a.s != b.s;
}

bool bus_fault_inside_the_access(const StepView& view, const StepResult& oracle) {
  const ExitInfo& ours = view.ours.exit;
  const ExitInfo& theirs = oracle.exit;
  // The unsigned subtraction turns an address below ours into a huge distance, so one comparison
  // checks both ends. Ours at 0x2000FFFE with size 4 and theirs at 0x20010000 are 2 apart, which
  // is inside.
  return ours.exit == Exit::Fault && ours.fault == Fault::BusError && theirs.exit == Exit::Fault &&
         theirs.fault == Fault::BusError && theirs.address != ours.address && theirs.address - ours.address < ours.size;
}

bool stores_past_a_bus_fault(const StepView& view, const StepResult& oracle) {
  // This relies on the "bus fault inside an access" row having run. For an unaligned word store at
  // 0x2000FFFE the oracle may name 0x20010000, which looks like a word of its own; that row has
  // put back 0x2000FFFE, whose low bits are not zero.
  const bool word_of_several = (oracle.exit.address & 3U) == 0U;  // not the bytes of one unaligned store
  const std::uint32_t at = oracle.exit.address;
  return view.before.in_it_block() && oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::BusError &&
         oracle.exit.write && word_of_several &&
         (std::any_of(oracle.writes.begin(), oracle.writes.end(), [&](const ByteWrite& w) { return w.address >= at; }) ||
          std::any_of(oracle.bus.begin(), oracle.bus.end(),
                      [&](const BusAccess& a) { return a.write && a.address >= at; }));
}

// An unaligned access that begins in the peripheral region and runs past
// its end, which our side refused before any access.
bool unaligned_past_the_peripherals(const StepView& view, const StepResult& oracle) {
  const ExitInfo& ours = view.ours.exit;
  // For a size of 0 this wraps around, but refused_whole asks for a size above 1 before the value
  // matters.
  const std::uint32_t last = ours.address + ours.size - 1U;
  const bool refused_whole = ours.exit == Exit::Fault && ours.fault == Fault::BusError && ours.size > 1U &&
                             (ours.address & (ours.size - 1U)) != 0U && in_peripheral(ours.address) &&
                             !in_peripheral(last) && view.ours.bus.empty();
  // Unicorn's pieces: aligned, in the region, in the words the access touches.
  const auto a_piece = [&](const BusAccess& a) {
    // The lower bound is rounded down to a word because a load may read the whole word around its
    // first byte: for an access at an address ending in 0xE, a piece may start at 0xC.
    return a.write == ours.write && in_peripheral(a.address) && in_peripheral(a.address + a.size - 1U) &&
           a.address >= (ours.address & ~3U) && a.address <= last;
  };
  return refused_whole && oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::BusError &&
         oracle.exit.write == ours.write && std::all_of(oracle.bus.begin(), oracle.bus.end(), a_piece);
}

bool store_exclusive_after_a_plain_store(const StepView& view, const StepResult& oracle) {
  // The result may be empty. The lambda below dereferences it only when called, and the return
  // expression tests it first and calls the lambda last, so that order has to stay.
  const std::optional<ExclusiveAccess> a = exclusive_access(view.instruction, view.before);
  // (Unicorn's write hook reports the store's bytes even when it fails.)
  const auto in_store = [&](const ByteWrite& w) { return w.address - a->address < a->bytes; };
  // Asking for a completed step with status 1 confirms that the oracle failed the store. A
  // misaligned STREX is out by now, turned into an Unaligned fault by the first row.
  return a && a->store && executes(view) && view.marked_value_changed && view.before.monitor_open &&
         view.before.monitor_address == a->address && oracle.exit.exit == Exit::Limit &&
         oracle.state.r[a->status] == 1U && std::all_of(oracle.writes.begin(), oracle.writes.end(), in_store);
}

// The store-exclusive made: Rd 0, the bytes of Rt stored.
void as_stored_exclusive(const StepView& view, StepResult& oracle) {
  // Dereferenced without a test, because the row's predicate has already found a store-exclusive
  // in the same instruction and state.
  const ExclusiveAccess a = *exclusive_access(view.instruction, view.before);
  oracle.state.r[a.status] = 0U;
  oracle.writes.clear();
  for (unsigned i = 0; i < a.bytes; ++i) {
    // The lowest byte goes to the lowest address: for STREXH with 0x11223344 in Rt, the writes are
    // 0x44 and then 0x33.
    oracle.writes.push_back({a.address + i, static_cast<std::uint8_t>(view.before.r[a.transfer] >> (8U * i))});
  }
}

// Rows are tried from top to bottom on a result that earlier rows may have rewritten, so a new
// row's place matters. A misaligned VLDR with the FPU disabled first becomes an Unaligned fault
// and then NOCP, the fault that comes first on the processor. Rows that test for Limit or for a
// fault depend on this too.
const std::array kTable = {
    KnownDifference{
        "unaligned word access",
        "LDRD, STRD, LDM, STM, PUSH, POP, LDREX(H), STREX(H), VLDR, VSTR, VLDM, VSTM, VPUSH and VPOP at an address "
        "not aligned to the word (halfword for the H forms): Unicorn makes the access (STREX without an open "
        "monitor returns 1)",
        "the architecture makes these accesses with MemA, which faults on any unaligned address whatever "
        "CCR.UNALIGN_TRP says, and checks the alignment of STREX before the monitor: UsageFault UNALIGNED, "
        "nothing changed",
        unaligned_word_access,
        [](const StepView& view, StepResult& oracle) { as_refused_after_fp_check(view, oracle, Fault::Unaligned); },
    },
    KnownDifference{
        "interworking branch to ARM state",
        "BX, BLX, POP, LDM or LDR into the PC with bit 0 of the target clear: Unicorn refuses the instruction "
        "as undefined",
        "on ARMv7-M the branch completes and clears EPSR.T; the fault (INVSTATE) comes with the next "
        "instruction, at the target",
        interworking_branch_to_arm,
        [](const StepView& view, StepResult& oracle) {
          // The whole result is taken from our side, so no part of the oracle's own remains to
          // compare for such a step.
          oracle.state = view.ours.state;
          oracle.exit = view.ours.exit;
          oracle.writes = view.ours.writes;
          oracle.bus = view.ours.bus;
        },
    },
    KnownDifference{
        "EPSR.T clear",
        "an instruction executed with EPSR.T clear: Unicorn's xPSR has no T bit, so it runs the instruction",
        "with T clear every instruction faults: UsageFault INVSTATE, nothing changed",
        executed_with_t_clear,
        [](const StepView& view, StepResult& oracle) { as_refused(view, oracle, Fault::InvalidState); },
    },
    KnownDifference{
        "bit 0 of EXC_RETURN",
        "an exception return: Unicorn hands over the EXC_RETURN value without its bit 0",
        "the value loaded into the PC is the EXC_RETURN the exception model checks, bit 0 included",
        exception_return_bit_0,
        [](const StepView& view, StepResult& oracle) {
          oracle.exit.value = view.ours.exit.value;
          oracle.state.r[15] = view.ours.state.r[15];
        },
    },
    KnownDifference{
        "WFE",
        "WFE: Unicorn refuses it as undefined",
        "WFE is a hint: with the event register set it clears it and goes on, otherwise the core sleeps until "
        "an event (the core reports the sleep with r15 after the WFE)",
        is_wfe,
        [](const StepView& view, StepResult& oracle) {
          oracle.state = view.before;
          oracle.state.r[15] = view.before.r[15] + 2U;
          oracle.state.epsr = it_advanced(view.before.epsr);  // it completes, asleep or not
          oracle.state.event_register = false;
          oracle.exit = ExitInfo{};
          // The event register is read from the state before the step, since the oracle's copy has
          // just been cleared.
          oracle.exit.exit = view.before.event_register ? Exit::Limit : Exit::Sleep;
          oracle.exit.value = view.before.event_register ? 0U : 1U;
        },
    },
    KnownDifference{
        "FAULTMASK at priority -1",
        "CPSID f or MSR FAULTMASK in NMI or HardFault: Unicorn sets FAULTMASK",
        "FAULTMASK is set only while the execution priority is above -1; in NMI (-2) and HardFault (-1) the "
        "write is ignored",
        sets_faultmask_at_priority_minus_1,
        [](const StepView& view, StepResult& oracle) { oracle.state.faultmask = view.before.faultmask; },
    },
    KnownDifference{
        "unaligned peripheral access",
        "a load or store to the peripheral region not aligned to its size: Unicorn's MMIO callbacks see aligned "
        "pieces (a load reads whole words around it, a store is split into bytes)",
        "the core's Bus takes the access as the instruction makes it, so that the machine can refuse it as the "
        "peripheral would; the data read or written is the same (the scripted source is byte addressed)",
        unaligned_peripheral_access,
        [](const StepView& view, StepResult& oracle) { oracle.bus = view.ours.bus; },
    },
    KnownDifference{
        "FPU disabled",
        "a floating-point instruction while CPACR denies CP10/CP11: Unicorn's FPU is always on, so it runs it",
        "without CPACR access a CP10/CP11 instruction is a UsageFault NOCP, nothing changed",
        fp_denied,
        [](const StepView& view, StepResult& oracle) { as_refused(view, oracle, Fault::NoCoprocessor); },
    },
    KnownDifference{
        "new FP context",
        "the first floating-point instruction with CONTROL.FPCA clear (and FPCCR.ASPEN set): Unicorn sets all of "
        "FPSCR from FPDSCR, so the condition flags and the cumulative exception flags start from zero",
        "ARMv7-M's ExecuteFPCheck copies only FPSCR's AHP, DN, FZ and RMode from FPDSCR before the "
        "instruction; the flags are kept",
        new_fp_context,
        as_new_fp_context,
    },
    KnownDifference{
        "YIELD",
        "YIELD: Unicorn refuses it as undefined",
        "YIELD is a hint, which the Cortex-M4 executes as a NOP (a hint without an effect on an implementation "
        "is a NOP there)",
        yield_refused,
        as_nop,
    },
    KnownDifference{
        "condition-failed WFI or WFE",
        "a WFI or WFE of an IT block whose condition fails: the oracle reports a sleep, for it takes any WFI or WFE "
        "halfword that ran to its end for one (Unicorn itself runs on past it)",
        "an instruction whose condition fails does nothing (ConditionPassed() is false): no sleep, no change of "
        "the event register",
        failed_sleep,
        [](const StepView&, StepResult& oracle) {
          // Only the exit is replaced, so the PC and ITSTATE the oracle reached past the
          // instruction are still compared.
          oracle.exit = ExitInfo{};
          oracle.exit.exit = Exit::Limit;
        },
    },
    KnownDifference{
        "ISB in an IT block",
        "ISB inside an IT block, its condition passing: Unicorn clears ITSTATE",
        "ISB may stand in an IT block (only IT, CPS, CBZ/CBNZ and the like may not); like every instruction that "
        "completes it advances ITSTATE (ITAdvance), and the flush of the pipeline does not touch EPSR",
        isb_clears_it,
        [](const StepView& view, StepResult& oracle) {
          oracle.state.epsr = with_it_of(oracle.state.epsr, it_advanced(view.before.epsr));
        },
    },
    KnownDifference{
        "BLX (immediate)",
        "the encoding of BLX (immediate), 11110 / 11x0 in the branch and miscellaneous control group: Unicorn "
        "executes it as a call to ARM state",
        "ARMv7-M has no ARM state and no BLX (immediate): op1 = 1x0 of that group is UNDEFINED (A5.3.4), "
        "UsageFault UNDEFINSTR, nothing changed",
        blx_immediate_runs,
        [](const StepView& view, StepResult& oracle) { as_refused(view, oracle, Fault::UndefinedInstruction); },
    },
    KnownDifference{
        "coprocessor op1 00000x",
        "a coprocessor instruction with op1 = 00000x (bits [25:21] of the encoding zero) for a coprocessor other "
        "than CP10/CP11: Unicorn reports NOCP",
        "op1 = 00000x of the coprocessor space is UNDEFINED whichever the coprocessor (A5.3.18): UNDEFINSTR; NOCP "
        "is for the instructions of a coprocessor that is absent or denied",
        coprocessor_op1_undefined,
        [](const StepView&, StepResult& oracle) { oracle.exit.fault = Fault::UndefinedInstruction; },
    },
    KnownDifference{
        "VCVT from fixed point",
        "VCVT.F32 from a 16- or 32-bit fixed-point value with FPSCR.RMode not round to nearest: Unicorn rounds "
        "the result by RMode",
        "the conversion from fixed point rounds to nearest whatever FPSCR.RMode says: FixedToFP(..., "
        "round_to_nearest = TRUE, ...) in VCVT (between floating-point and fixed-point); the inexact flag is the "
        "same in every mode",
        vcvt_from_fixed_rounded_by_rmode,
        [](const StepView& view, StepResult& oracle) {
          const std::uint32_t i = view.instruction.bits();
          oracle.state.s[single_d(i)] = from_fixed_to_nearest(i, view.before.s[single_d(i)]);
        },
    },
    KnownDifference{
        "FP system registers other than FPSCR",
        "VMRS from FPSID or FPEXC, VMSR to FPSID or FPEXC: Unicorn executes them",
        "on ARMv7-M VMRS and VMSR reach FPSCR alone (reg = 0001; the feature registers are memory mapped, as "
        "MVFR0/MVFR1, and there is no FPEXC): any other reg is UNDEFINED, UNDEFINSTR, nothing changed",
        fp_system_register_other_than_fpscr,
        [](const StepView& view, StepResult& oracle) { as_refused(view, oracle, Fault::UndefinedInstruction); },
    },
    KnownDifference{
        "SMLAD overflow of the products",
        "SMLAD or SMLADX whose two products are both 2^30 (every halfword -32768) and whose Ra is negative: Unicorn "
        "sets Q, for it checks the sum of the products for overflow before it adds Ra",
        "the pseudocode sums product1 + product2 + SInt(Ra) as integers and sets Q only if that whole sum does not "
        "fit in 32 bits; 2^31 + a negative Ra does",
        smlad_products_overflow,
        [](const StepView& view, StepResult& oracle) {
          oracle.state.apsr = (oracle.state.apsr & ~kApsrQ) | (view.before.apsr & kApsrQ);
        },
    },
    KnownDifference{
        "EXC_RETURN below 0xFFFFFF00",
        "in handler mode a branch, POP or LDM that loads the PC with 0xF0000000 to 0xFFFFFEFF: Unicorn takes it "
        "for a plain branch (or stops with an exception exit it cannot place)",
        "in handler mode any value with bits [31:28] = 0xF loaded into the PC is an EXC_RETURN (B1.5.8): the "
        "instruction completes and hands the value to the exception model, whose checks are the machine's",
        exception_return_below_page,
        [](const StepView& view, StepResult& oracle) {
          // Resetting the exit first drops a fault or address the oracle may have reported.
          // Registers other than r15 stay the oracle's, so the effects of a POP or LDM on SP and
          // the list are still checked.
          oracle.exit = ExitInfo{};
          oracle.exit.exit = Exit::ExceptionReturn;
          oracle.exit.value = view.ours.exit.value;
          oracle.state.r[15] = view.ours.exit.value;
        },
    },
    KnownDifference{
        "bus fault inside an access",
        "an access (of one item, or one word of several) that begins in mapped memory and runs into unmapped "
        "memory: Unicorn reports the first unmapped byte as the faulting address",
        "the faulting address of a precise BusFault (BFAR) is the address the instruction asked for, even when a "
        "later part of an unaligned access is the one refused",
        bus_fault_inside_the_access,
        [](const StepView& view, StepResult& oracle) { oracle.exit.address = view.ours.exit.address; },
    },
    KnownDifference{
        "stores past a bus fault",
        "a store of several words (STM, PUSH, STRD, VSTM, VPUSH) in an IT block one of whose accesses hits "
        "unmapped memory: Unicorn goes on with the accesses after it, storing to the RAM or peripherals beyond",
        "the accesses are made one after the other in ascending address order (the pseudocode's loop over MemA), "
        "and the fault of one abandons the instruction: nothing at or above the faulting address is stored",
        stores_past_a_bus_fault,
        [](const StepView&, StepResult& oracle) {
          const std::uint32_t at = oracle.exit.address;
          // Works on the lowest address refused: with a fault at 0x20010000 a byte written at
          // 0x2000FFFF stays and one at 0x20010004 goes. Reads on the bus are left as they are.
          std::erase_if(oracle.writes, [&](const ByteWrite& w) { return w.address >= at; });
          std::erase_if(oracle.bus, [&](const BusAccess& a) { return a.write && a.address >= at; });
        },
    },
    KnownDifference{
        "registers of a faulting instruction",
        "an instruction that faults: Unicorn keeps some of its effects: in an IT block it advances or clears "
        "ITSTATE and writes back the base register of a load or store; a load of several registers (LDRD, LDM, "
        "POP, VLDM) leaves the registers it loaded before the fault",
        "a faulting instruction is abandoned, and the exception return executes it again from its start: the "
        "base register is restored, ITSTATE stays as it was so that the return finds the instruction in its "
        "place of the block (ReturnAddress() is the faulting instruction; ITAdvance() follows only an "
        "instruction that completes), and the registers the load was filling hold no value the architecture "
        "defines (UNKNOWN), so the core's keeping them as they were is right; only ExecuteFPCheck's CONTROL.FPCA "
        "and FPSCR defaults, which precede the access, remain",
        faulting_instruction_changed_registers,
        [](const StepView& view, StepResult& oracle) {
          // The fields are restored one by one instead of copying the whole earlier state, which
          // would also undo CONTROL.FPCA and the FPSCR defaults that have to survive the fault.
          oracle.state.epsr = with_it_of(oracle.state.epsr, view.before.epsr);
          std::copy(view.before.r.begin(), view.before.r.begin() + 15, oracle.state.r.begin());
          oracle.state.banked_sp = view.before.banked_sp;
          oracle.state.s = view.before.s;
        },
    },
    KnownDifference{
        "unaligned access past the peripherals",
        "a load or store not aligned to its size that begins in the peripheral region and runs past its end: "
        "Unicorn makes the aligned pieces inside the region (a load reads the word or halfword around the "
        "first byte, a store writes its first bytes one by one) before the bus fault",
        "accesses to Device memory (the peripheral region of the default map) are to be naturally aligned and "
        "the architecture defines no pieces of an unaligned one; korvel's Bus takes the access whole, as the "
        "instruction makes it, and the test map's Bus, holding nothing past the region, refuses it whole, as the "
        "board refuses any unaligned peripheral access: a bus fault before any access (the Cortex-M4 itself "
        "would make its own aligned pieces, a byte then a halfword, not Unicorn's)",
        unaligned_past_the_peripherals,
        [](const StepView& view, StepResult& oracle) { oracle.bus = view.ours.bus; },
    },
    KnownDifference{
        "store-exclusive after a plain store",
        "STREX, STREXB or STREXH with the monitor open at its address after a plain store changed the bytes "
        "there: Unicorn fails it (Rd 1, nothing stored), for its store-exclusive is a compare-and-swap against "
        "the value its load-exclusive read",
        "the local monitor holds no data: ARMv7-M leaves it IMPLEMENTATION DEFINED whether a plain store by the "
        "same processor to the marked address clears it, and the Cortex-M4's does not (it drops its tag at CLREX, at "
        "every STREX and when an exception occurs, no other way): the store-exclusive stores and writes 0 to Rd",
        store_exclusive_after_a_plain_store,
        as_stored_exclusive,
    },
};

}  // namespace

// Looks at ITSTATE alone and not at EPSR.T; executes() adds that test for the predicates that need
// it.
bool condition_passes(const State& before) {
  if (!before.in_it_block()) {
    return true;
  }
  // The upper four bits of ITSTATE are the condition of the current instruction, so 0x18 tests
  // 0b0001, NE.
  return condition_holds(before.it_state() >> 4U, before.apsr);
}

// Decodes the access from the state before the step, since a load such as LDREX r0, [r0]
// overwrites its own base. For a load the last field is a filler 0 and names no register, so
// callers have to test for a store before using the status.
std::optional<ExclusiveAccess> exclusive_access(const Instruction& insn, const State& before) {
  if (!insn.wide) {
    return std::nullopt;
  }
  const std::uint32_t i = insn.bits();
  const std::uint32_t base = before.r[(i >> 16U) & 0xFU];
  const unsigned rt = (i >> 12U) & 0xFU;
  const unsigned narrow = ((i >> 4U) & 1U) != 0U ? 2U : 1U;
  if ((i & 0xFFF00F00U) == 0xE8500F00U) {  // LDREX Rt, [Rn, #imm8 * 4]
    return ExclusiveAccess{false, base + (i & 0xFFU) * 4U, 4, rt, 0};
  }
  if ((i & 0xFFF00FEFU) == 0xE8D00F4FU) {  // LDREXB, LDREXH Rt, [Rn]
    return ExclusiveAccess{false, base, narrow, rt, 0};
  }
  // Here Rd is in bits [11:8], unlike the byte and halfword forms, which have it in [3:0]. For
  // 0xE8412304 the base is r1, Rt is r2, Rd is r3 and the offset is 4 * 4 = 16.
  if ((i & 0xFFF00000U) == 0xE8400000U) {  // STREX Rd, Rt, [Rn, #imm8 * 4]
    return ExclusiveAccess{true, base + (i & 0xFFU) * 4U, 4, rt, (i >> 8U) & 0xFU};
  }
  if ((i & 0xFFF00FE0U) == 0xE8C00F40U) {  // STREXB, STREXH Rd, Rt, [Rn]
    return ExclusiveAccess{true, base, narrow, rt, i & 0xFU};
  }
  return std::nullopt;
}

std::span<const KnownDifference> known_differences() { return kTable; }

// Makes a single pass, so a rewrite can bring in a later row but not an earlier one. The result
// lists the rows applied, in table order, and is empty if the oracle needed no correction; its
// pointers stay valid because the table has static storage.
std::vector<const KnownDifference*> reconcile_known_differences(const StepView& view, StepResult& oracle) {
  std::vector<const KnownDifference*> applied;
  for (const KnownDifference& row : kTable) {
    // The predicate has to run right before its own rewrite: testing the rows up front would judge
    // them on a result that earlier rows then change.
    if (row.applies(view, oracle)) {
      row.reconcile(view, oracle);
      applied.push_back(&row);
    }
  }
  return applied;
}

}  // namespace korvel::emu::cpu::lockstep
