// The table of known oracle differences, and the few decodings its
// predicates need.
#include "known_differences.hpp"

#include <array>

#include "cpu/fpu.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

bool condition_holds(unsigned cond, std::uint32_t apsr) {
  const bool n = (apsr & kApsrN) != 0U;
  const bool z = (apsr & kApsrZ) != 0U;
  const bool c = (apsr & kApsrC) != 0U;
  const bool v = (apsr & kApsrV) != 0U;
  bool result = true;
  switch (cond >> 1U) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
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

AlignedAccess aligned_access(const Instruction& insn) {
  const std::uint32_t i = insn.bits();
  if (!insn.wide) {
    if ((i & 0xF000U) == 0xC000U) {
      return {(i >> 8U) & 7U, 4};  // LDM/STM T1
    }
    if ((i & 0xF600U) == 0xB400U) {
      return {13, 4};  // PUSH/POP T1
    }
    return {};
  }
  const unsigned rn = (i >> 16U) & 0xFU;
  if ((i & 0xFE400000U) == 0xE8000000U && (i & 0x01800000U) != 0U && (i & 0x01800000U) != 0x01800000U) {
    return {rn, 4};  // LDM/STM (IA or DB) T2, PUSH/POP T2
  }
  if ((i & 0xFE400000U) == 0xE8400000U && (i & 0x01200000U) != 0U) {
    return {rn, rn == 15U ? 0U : 4U};  // LDRD/STRD (immediate); the literal form is aligned
  }
  if ((i & 0xFFE00000U) == 0xE8400000U) {
    return {rn, 4};  // LDREX/STREX
  }
  if ((i & 0xFFE000F0U) == 0xE8C00050U) {
    return {rn, 2};  // STREXH/LDREXH
  }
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

void as_refused(const StepView& view, StepResult& oracle, Fault fault) {
  oracle.state = view.before;
  oracle.exit = ExitInfo{};
  oracle.exit.exit = Exit::Fault;
  oracle.exit.fault = fault;
  oracle.writes.clear();
  oracle.bus.clear();
}

bool unaligned_word_access(const StepView& view, const StepResult&) {
  const AlignedAccess a = aligned_access(view.instruction);
  return a.alignment != 0U && condition_passes(view.before) && (view.before.r[a.base] & (a.alignment - 1U)) != 0U;
}

bool interworking_branch_to_arm(const StepView& view, const StepResult& oracle) {
  return oracle.exit.exit == Exit::Fault && oracle.exit.fault == Fault::UndefinedInstruction &&
         view.ours.exit.exit == Exit::Limit && (view.ours.state.epsr & kEpsrT) == 0U;
}

bool executed_with_t_clear(const StepView& view, const StepResult&) { return (view.before.epsr & kEpsrT) == 0U; }

bool exception_return_bit_0(const StepView& view, const StepResult& oracle) {
  return oracle.exit.exit == Exit::ExceptionReturn && view.ours.exit.exit == Exit::ExceptionReturn &&
         (oracle.exit.value | 1U) == (view.ours.exit.value | 1U);
}

bool is_wfe(const StepView& view, const StepResult&) {
  return !view.instruction.wide && view.instruction.first == 0xBF20U && condition_passes(view.before);
}

bool sets_faultmask_at_priority_minus_1(const StepView& view, const StepResult&) {
  const std::uint32_t i = view.instruction.bits();
  const bool cpsid_f = !view.instruction.wide && (i & 0xFFF9U) == 0xB671U;
  const bool msr_faultmask = view.instruction.wide && (i & 0xFFF0FFFFU) == 0xF3808813U;
  const bool nmi_or_hardfault = view.before.ipsr == 2U || view.before.ipsr == 3U;
  return (cpsid_f || msr_faultmask) && nmi_or_hardfault && condition_passes(view.before);
}

bool unaligned_peripheral_access(const StepView& view, const StepResult& oracle) {
  const auto unaligned = [](const BusAccess& a) { return (a.address & (a.size - 1U)) != 0U; };
  bool any = false;
  for (const BusAccess& a : view.ours.bus) {
    any = any || unaligned(a);
  }
  // Unicorn's pieces are aligned; ours must hold the unaligned access.
  bool pieces_aligned = true;
  for (const BusAccess& a : oracle.bus) {
    pieces_aligned = pieces_aligned && !unaligned(a);
  }
  return any && pieces_aligned;
}

bool fp_denied(const StepView& view, const StepResult&) {
  const bool privileged = view.before.handler_mode() || (view.before.control & kControlNpriv) == 0U;
  const bool granted = view.settings.fp_access || (view.settings.fp_privileged_only && privileged);
  return is_fp(view.instruction) && !granted && condition_passes(view.before);
}

bool new_fp_context(const StepView& view, const StepResult&) {
  const bool privileged = view.before.handler_mode() || (view.before.control & kControlNpriv) == 0U;
  const bool granted = view.settings.fp_access || (view.settings.fp_privileged_only && privileged);
  return is_fp(view.instruction) && granted && condition_passes(view.before) &&
         (view.before.control & kControlFpca) == 0U && (view.before.fpccr & kFpccrAspen) != 0U;
}

constexpr std::uint32_t kFpscrDefaults = 0x07C00000U;  // AHP, DN, FZ, RMode
constexpr std::uint32_t kFpscrCumulative = 0x0000009FU;  // IDC, IXC, UFC, OFC, DZC, IOC
constexpr std::uint32_t kFpscrNzcv = 0xF0000000U;

void as_new_fp_context(const StepView& view, StepResult& oracle) {
  const std::uint32_t i = view.instruction.bits();
  const std::uint32_t checked = (view.before.fpscr & ~kFpscrDefaults) | (view.before.fpdscr & kFpscrDefaults);
  const bool vmsr = (i & 0xFFFF0FFFU) == 0xEEE10A10U;
  const bool vmrs = (i & 0xFFFF0FFFU) == 0xEEF10A10U;
  const bool compare = (i & 0xFFBE0F50U) == 0xEEB40A40U;  // VCMP, VCMPE (register or #0)
  if (vmrs) {
    const unsigned t = (i >> 12U) & 0xFU;
    if (t == 15U) {
      oracle.state.apsr = (oracle.state.apsr & ~kFpscrNzcv) | (checked & kFpscrNzcv);
    } else {
      oracle.state.r[t] = checked;
    }
  }
  if (!vmsr) {
    const std::uint32_t nzcv = compare ? (oracle.state.fpscr & kFpscrNzcv) : (checked & kFpscrNzcv);
    oracle.state.fpscr = nzcv | (checked & ~kFpscrNzcv & ~kFpscrCumulative) |
                         ((checked | oracle.state.fpscr) & kFpscrCumulative);
  }
}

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
        [](const StepView& view, StepResult& oracle) { as_refused(view, oracle, Fault::Unaligned); },
    },
    KnownDifference{
        "interworking branch to ARM state",
        "BX, BLX, POP, LDM or LDR into the PC with bit 0 of the target clear: Unicorn refuses the instruction "
        "as undefined",
        "on ARMv7-M the branch completes and clears EPSR.T; the fault (INVSTATE) comes with the next "
        "instruction, at the target",
        interworking_branch_to_arm,
        [](const StepView& view, StepResult& oracle) {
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
          oracle.state.event_register = false;
          oracle.exit = ExitInfo{};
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
};

}  // namespace

bool condition_passes(const State& before) {
  if (!before.in_it_block()) {
    return true;
  }
  return condition_holds(before.it_state() >> 4U, before.apsr);
}

std::span<const KnownDifference> known_differences() { return kTable; }

std::vector<const KnownDifference*> reconcile_known_differences(const StepView& view, StepResult& oracle) {
  std::vector<const KnownDifference*> applied;
  for (const KnownDifference& row : kTable) {
    if (row.applies(view, oracle)) {
      row.reconcile(view, oracle);
      applied.push_back(&row);
    }
  }
  return applied;
}

}  // namespace korvel::emu::cpu::lockstep
