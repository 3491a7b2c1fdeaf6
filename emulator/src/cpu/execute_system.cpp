// System instructions: MRS and MSR of the special registers, CPSIE and
// CPSID, the hints (NOP, YIELD, WFE, WFI, SEV), the barriers, CLREX, SVC,
// BKPT and UDF.
//
// Privilege (ARMv7-M): unprivileged code reads the SPs and the masks as 0
// and its writes to them and to CONTROL are ignored; APSR and CONTROL read
// in any mode. FAULTMASK cannot be set at an execution priority of -1 or
// below, that is in HardFault (IPSR 3) or NMI (IPSR 2); the core knows no
// other priorities.
#include <array>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// Used by mrs_fields and msr_fields, since neither instruction accepts SP or PC as its general
// register.
constexpr bool sp_or_pc(unsigned r) { return r == 13U || r == 15U; }

// Handler mode is privileged whatever CONTROL.nPRIV holds; the bit matters in thread mode alone.
bool privileged(const State& s) { return s.handler_mode() || (s.control & kControlNpriv) == 0U; }

// Callers ask this just before setting FAULTMASK. Clearing it is allowed at any priority.
bool at_negative_priority(const State& s) { return s.ipsr == 2U || s.ipsr == 3U; }

// The values are the register numbers in the low byte of MRS and MSR. Numbers below 8 have no name
// here because the handlers treat them as bit combinations.
enum SpecialRegister : unsigned {
  kMsp = 8,
  kPsp = 9,
  kPrimask = 16,
  kBasepri = 17,
  kBasepriMax = 18,
  kFaultmask = 19,
  kControl = 20,
};

// Refuses 4, 10 to 15 and everything above 20. Both field functions apply it, so a decoded
// instruction does not reach the default arms of the handlers' switches.
constexpr bool valid_special(unsigned sysm) { return sysm <= 3U || (sysm >= 5U && sysm <= 9U) || (sysm >= 16U && sysm <= 20U); }

// MRS Rd (d), <sysm> (imm).
const Decoded* move_from_special(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const unsigned sysm = d->imm;
  // Lack of privilege is not a fault here: the protected registers read as 0 and execution goes
  // on.
  const bool may = privileged(s);
  std::uint32_t value = 0;
  // Below 8 the number works as a mask: bit 0 adds IPSR and bit 2 leaves APSR out. So 0 reads
  // APSR, 3 reads APSR with IPSR, 5 reads IPSR alone and 6 reads 0.
  if (sysm < 8U) {
    if ((sysm & 1U) != 0U) {
      value |= s.ipsr;
    }
    if ((sysm & 4U) == 0U) {
      value |= s.apsr & kApsrMask;  // EPSR reads as zero
    }
  } else {
    switch (sysm) {
      case kMsp: value = may ? s.msp() : 0U; break;
      case kPsp: value = may ? s.psp() : 0U; break;
      case kPrimask: value = may ? s.primask & 1U : 0U; break;
      // Both names read the same register; they differ on a write, where BASEPRI_MAX is
      // conditional.
      case kBasepri:
      case kBasepriMax: value = may ? s.basepri & 0xFFU : 0U; break;
      case kFaultmask: value = may ? s.faultmask & 1U : 0U; break;
      case kControl: value = s.control & (kControlNpriv | kControlSpsel | kControlFpca); break;
      default: break;
    }
  }
  s.r[d->d] = value;
  return next<4>(d);
}

// MSR <sysm> (imm), Rn (n); x: the mask field (bit 1 NZCVQ, bit 0 GE).
const Decoded* move_to_special(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const unsigned sysm = d->imm;
  const std::uint32_t value = s.r[d->n];
  const bool may = privileged(s);
  // The flags are writable without privilege, so this branch must come before the privilege check.
  // Numbers 5 to 7 select no APSR part and write nothing.
  if (sysm < 8U) {
    if ((sysm & 4U) == 0U) {
      if ((d->x & 1U) != 0U) {
        s.apsr = (s.apsr & ~kApsrGeMask) | (value & kApsrGeMask);
      }
      // The two mask bits act independently: x = 2 replaces bits 31 to 27 and keeps GE, while x =
      // 3 replaces both groups.
      if ((d->x & 2U) != 0U) {
        constexpr std::uint32_t kNzcvq = 0xF8000000U;
        s.apsr = (s.apsr & ~kNzcvq) | (value & kNzcvq);
      }
    }
    return next<4>(d);
  }
  // An ignored write still counts as executed, so control moves on to the next instruction.
  if (!may) {
    return next<4>(d);
  }
  switch (sysm) {
    case kMsp: s.set_msp(value); break;
    case kPsp: s.set_psp(value); break;
    case kPrimask: s.primask = value & 1U; break;
    case kBasepri: s.basepri = value & 0xFFU; break;
    case kBasepriMax: {
      const std::uint32_t level = value & 0xFFU;
      // This form can raise the masking level but not lower it. A smaller number is a higher
      // priority and 0 means no masking: from 0x40, a write of 0x20 is taken while 0x60 and 0 are
      // ignored; from 0, any nonzero level is taken.
      if (level != 0U && (level < s.basepri || s.basepri == 0U)) {
        s.basepri = level;
      }
      break;
    }
    case kFaultmask:
      if ((value & 1U) == 0U || !at_negative_priority(s)) {
        s.faultmask = value & 1U;
      }
      break;
    case kControl: {
      std::uint32_t control = value & (kControlNpriv | kControlSpsel | kControlFpca);
      // Handler mode runs on the main stack, so a write there keeps the old SPSEL; nPRIV and FPCA
      // are still taken from the value.
      if (s.handler_mode()) {
        control = (control & ~kControlSpsel) | (s.control & kControlSpsel);
      }
      s.set_control(control);
      break;
    }
    default: break;
  }
  return next<4>(d);
}

// CPSIE/CPSID: x bit 1 disables; y bit 1 I (PRIMASK), bit 0 F (FAULTMASK).
const Decoded* change_processor_state(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  if (!privileged(s)) {
    return next<2>(d);
  }
  const bool disable = d->x != 0U;
  if ((d->y & 2U) != 0U) {
    s.primask = disable ? 1U : 0U;
  }
  // Enabling clears FAULTMASK at any priority, but disabling is skipped in NMI and HardFault.
  // PRIMASK was handled separately, so CPSID with both bits in HardFault still sets PRIMASK.
  if ((d->y & 1U) != 0U && (!disable || !at_negative_priority(s))) {
    s.faultmask = disable ? 1U : 0U;
  }
  return next<2>(d);
}

template <unsigned kSize>
const Decoded* wait_for_interrupt(Cpu& cpu, const Decoded* d) {
  // The address passed on is that of the following instruction. The 0 distinguishes this sleep
  // from that of WFE, which passes 1.
  return cpu.finish(d, Exit::Sleep, 0, d->pc + kSize);
}

template <unsigned kSize>
const Decoded* wait_for_event(Cpu& cpu, const Decoded* d) {
  // The event register is a one-bit latch that WFE consumes. After a SEV the first WFE falls
  // through and clears it, and a second WFE sleeps.
  if (cpu.state.event_register) {
    cpu.state.event_register = false;
    return next<kSize>(d);
  }
  return cpu.finish(d, Exit::Sleep, 1, d->pc + kSize);
}

template <unsigned kSize>
const Decoded* send_event(Cpu& cpu, const Decoded* d) {
  // Setting the latch again has no further effect, so several SEVs in a row satisfy one WFE.
  cpu.state.event_register = true;
  return next<kSize>(d);
}

const Decoded* clear_exclusive(Cpu& cpu, const Decoded* d) {
  // Closing the monitor drops the reservation of an earlier exclusive load, so a later exclusive
  // store needs a new one.
  cpu.state.monitor_open = false;
  return next<4>(d);
}

// SVC has a 16-bit encoding only, so pc + 2 is the instruction after it, where the exception
// returns to.
const Decoded* supervisor_call(Cpu& cpu, const Decoded* d) { return cpu.finish(d, Exit::Svc, d->imm, d->pc + 2U); }

const Decoded* breakpoint(Cpu& cpu, const Decoded* d) { return cpu.breakpoint(d, d->imm); }

// --- Field extraction -----------------------------------------------------

bool imm8_fields(Decoded& d, std::uint32_t insn) {
  d.imm = bits(insn, 7, 0);
  return true;
}

// UDF.W: imm4:imm12.
bool udf32_fields(Decoded& d, std::uint32_t insn) {
  // With imm4 = 0xA and imm12 = 0x123 the immediate is 0xA123.
  d.imm = (bits(insn, 19, 16) << 12U) | bits(insn, 11, 0);
  return true;
}

bool cps_fields(Decoded& d, std::uint32_t insn) {
  // Bit 4 is the one difference between the cpsie and cpsid patterns. 0xB672 gives x = 1 and y =
  // 2, which sets PRIMASK; 0xB662 clears it.
  d.x = bit(insn, 4) ? 1U : 0U;
  d.y = static_cast<std::uint8_t>(bits(insn, 1, 0));
  d.imm = d.y;
  // A CPS that names neither mask is refused.
  return d.y != 0U;
}

bool mrs_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.imm = bits(insn, 7, 0);
  return !sp_or_pc(d.d) && valid_special(d.imm);
}

bool msr_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.x = static_cast<std::uint8_t>(bits(insn, 11, 10));
  d.imm = bits(insn, 7, 0);
  // An empty mask is refused, and the GE bit is accepted for the APSR forms 0 to 3 alone; for the
  // other registers the mask must be exactly 2.
  if (d.x == 0U || (d.x != 2U && d.imm > 3U)) {
    return false;
  }
  return !sp_or_pc(d.n) && valid_special(d.imm);
}

constexpr Encoding hint16(std::string_view name, std::uint32_t value, Handler handler) {
  return row(name, 16, 0xFFFFU, value, no_fields, handler, C::DataProcessing, "");
}
constexpr Encoding hint32(std::string_view name, std::uint32_t value, Handler handler) {
  return row(name, 32, 0xFFFFFFFFU, value, no_fields, handler, C::DataProcessing, "");
}

// The nop patterns also match the named hints, which are listed ahead of them. The 16-bit nop
// pattern requires a zero low nibble, which keeps out IT, whose encodings share the 0xBF prefix.
constexpr auto kRows = std::to_array<Encoding>({
    row("udf", 16, 0xFF00U, 0xDE00U, imm8_fields, undefined_instruction, C::Other, "{i}"),
    row("svc", 16, 0xFF00U, 0xDF00U, imm8_fields, supervisor_call, C::Other, "{i}"),
    [] {
      Encoding e = row("bkpt", 16, 0xFF00U, 0xBE00U, imm8_fields, breakpoint, C::Other, "{i}");
      // BKPT takes effect inside an IT block even when the block's condition fails.
      e.unconditional = true;
      return e;
    }(),
    [] {
      Encoding e = row("cpsie", 16, 0xFFFCU, 0xB660U, cps_fields, change_processor_state, C::StatusWrite, "{i}");
      // CPS is not permitted inside an IT block, so the handler for that case is the undefined
      // instruction.
      e.in_it = undefined_instruction;
      return e;
    }(),
    [] {
      Encoding e = row("cpsid", 16, 0xFFFCU, 0xB670U, cps_fields, change_processor_state, C::StatusWrite, "{i}");
      e.in_it = undefined_instruction;
      return e;
    }(),
    hint16("yield", 0xBF10U, no_operation<2>),
    hint16("wfe", 0xBF20U, wait_for_event<2>),
    hint16("wfi", 0xBF30U, wait_for_interrupt<2>),
    hint16("sev", 0xBF40U, send_event<2>),
    row("nop", 16, 0xFF0FU, 0xBF00U, no_fields, no_operation<2>, C::DataProcessing, ""),  // and the other hints

    row("msr", 32, 0xFFF0D300U, 0xF3808000U, msr_fields, move_to_special, C::StatusWrite, "{i}, {n}"),
    hint32("yield", 0xF3AF8001U, no_operation<4>),
    hint32("wfe", 0xF3AF8002U, wait_for_event<4>),
    hint32("wfi", 0xF3AF8003U, wait_for_interrupt<4>),
    hint32("sev", 0xF3AF8004U, send_event<4>),
    row("nop", 32, 0xFFFFFF00U, 0xF3AF8000U, no_fields, no_operation<4>, C::DataProcessing, ""),  // and DBG, the others
    row("clrex", 32, 0xFFFFFFFFU, 0xF3BF8F2FU, no_fields, clear_exclusive, C::DataProcessing, ""),
    row("dsb", 32, 0xFFFFFFF0U, 0xF3BF8F40U, no_fields, no_operation<4>, C::DataBarrier, ""),
    row("dmb", 32, 0xFFFFFFF0U, 0xF3BF8F50U, no_fields, no_operation<4>, C::DataBarrier, ""),
    row("isb", 32, 0xFFFFFFF0U, 0xF3BF8F60U, no_fields, no_operation<4>, C::InstructionBarrier, ""),
    row("mrs", 32, 0xFFFFD000U, 0xF3EF8000U, mrs_fields, move_from_special, C::StatusRead, "{d}, {i}"),
    row("udf", 32, 0xFFF0F000U, 0xF7F0A000U, udf32_fields, undefined_instruction, C::Other, "{i}"),
});

}  // namespace

std::span<const Encoding> system_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
