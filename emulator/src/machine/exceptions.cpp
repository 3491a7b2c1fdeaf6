// The exception model: entry (basic or extended frame, EXC_RETURN, vector),
// return (frame, xPSR, CONTROL), synchronous exceptions and faults with
// their escalation to HardFault and lockup, priorities and masks, and the
// FPU access check.
#include "machine_impl.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {
namespace {

using namespace exception;

// Unicorn interrupt numbers on ARM (QEMU's EXCP_*).
constexpr std::uint32_t kIntrUdef = 1;
constexpr std::uint32_t kIntrSwi = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;
constexpr std::uint32_t kIntrNocp = 17;
constexpr std::uint32_t kIntrInvstate = 18;
constexpr std::uint32_t kIntrUnaligned = 22;

constexpr std::uint32_t kBasicFrameBytes = 0x20U;
constexpr std::uint32_t kExtendedFrameBytes = 0x68U;  // with s0-s15, FPSCR and a reserved word
// The floating-point part of the extended frame, after the basic one.
constexpr std::array<int, 17> kFpFrameRegs = {
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,  UC_ARM_REG_S4,  UC_ARM_REG_S5,
    UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10, UC_ARM_REG_S11,
    UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR};

}  // namespace

// The exception to take before the next instruction, 0 for none. While a
// step masks interrupts only NMI, the faults and SVCall (the exceptions
// numbered below PendSV) are taken; PendSV, SysTick and the device
// interrupts stay pending.
unsigned Machine::Impl::takeable_now() const {
  if (skip.replaying && *now < skip.replay_end) {
    return 0;  // made pending by an event the idle skip ran ahead: taken at the event's time
  }
  const int p = execution_priority();
  if (!step_masks_interrupts) {
    return scs.takeable(p);
  }
  unsigned best = 0;
  for (unsigned e = kNmi; e < kPendSv; ++e) {
    if (scs.pending(e) && scs.group_priority(e) < p &&
        (best == 0U || scs.group_priority(e) < scs.group_priority(best) ||
         (scs.group_priority(e) == scs.group_priority(best) && scs.priority(e) < scs.priority(best)))) {
      best = e;
    }
  }
  return best;
}

int Machine::Impl::execution_priority() const {
  int p = scs.active_priority();
  if (basepri_value != 0U) {
    p = std::min(p, scs.group_of(basepri_value));
  }
  if (primask_value) {
    p = std::min(p, 0);
  }
  if (faultmask_value) {
    p = std::min(p, -1);
  }
  return p;
}

// After an instruction that may have changed one mask: read only that one.
void Machine::Impl::recheck_mask(MaskKind kind) {
  switch (kind) {
    case kPrimaskChange: {
      const bool pm = (engine.read(UC_ARM_REG_PRIMASK) & 1U) != 0U;
      if (pm != primask_value) {
        set_primask_state(pm, true);
        if (!pm) {
          irq_check = true;
        }
      }
      return;
    }
    case kBasepriChange:
      basepri_value = engine.read(UC_ARM_REG_BASEPRI) & 0xFFU;
      irq_check = true;
      return;
    case kFaultmaskChange:
      faultmask_value = (engine.read(UC_ARM_REG_FAULTMASK) & 1U) != 0U;
      irq_check = true;
      return;
    default:
      refresh_masks(true);
      return;
  }
}

void Machine::Impl::refresh_masks(bool current_instruction_counted) {
  static constexpr std::array<int, 3> kMaskRegs = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
  std::array<std::uint32_t, kMaskRegs.size()> v{};
  engine.read_batch(kMaskRegs, v);
  const bool pm = (v[0] & 1U) != 0U;
  basepri_value = v[1] & 0xFFU;
  faultmask_value = (v[2] & 1U) != 0U;
  irq_check = true;
  if (pm != primask_value) {
    set_primask_state(pm, current_instruction_counted);
  }
}

// CPACR grants the FPU: stop watching floating-point instructions.
void Machine::Impl::fp_granted() {
  fp_ok = true;
  for (std::uint8_t& f : insn_flags) {
    f = static_cast<std::uint8_t>(f & ~kFlagFpInsn);
  }
}

void Machine::Impl::check_fp_use() {
  if (scs.fp_access()) {
    fp_granted();
    return;
  }
  if ((engine.read(UC_ARM_REG_CONTROL) & kControlFpca) != 0U) {
    cpu_error = true;
    record_fault(last_pc, 0, 0, false, fp_denied_message(last_pc));
  }
}

void Machine::Impl::on_intr(uc_engine*, std::uint32_t intno, void* user) {
  static_cast<Impl*>(user)->interrupt(intno);
}

void Machine::Impl::interrupt(std::uint32_t intno) {
  const std::uint32_t pc = engine.read(UC_ARM_REG_PC);
  switch (intno) {
    case kIntrExceptionExit:
    case kIntrPrefetchAbort:
      if (pc >= 0xFFFFFF00U && scs.current() != 0U) {
        if (timed && cyc.pending) {
          charge_pending(pc);  // the instruction that branched to EXC_RETURN
        }
        exception_return(pc | 1U);
        return;
      }
      if (intno == kIntrExceptionExit) {
        break;
      }
      record_fault(last_pc, pc, 0, false,
                   fault_message("instruction fetch at " + format_hex(pc), last_pc,
                                 "not executable here (in thread mode an EXC_RETURN value is no return)"));
      park_at_returning_instruction();
      stop(StopCause::Fault);
      return;
    case kIntrSwi:
      take_synchronous(kSvCall, pc);
      return;
    case kIntrUdef:
      usage_fault(kUfsrUndefinstr, pc);
      return;
    case kIntrInvstate:
      usage_fault(kUfsrInvstate, pc);
      return;
    case kIntrNocp:
      usage_fault(kUfsrNocp, pc);
      return;
    case kIntrUnaligned:
      usage_fault(kUfsrUnaligned, pc);
      return;
    case kIntrBkpt:
      stop(StopCause::Breakpoint);
      return;
    default:
      break;
  }
  record_fault(pc, 0, 0, false,
               fault_message("engine exception " + std::to_string(intno), pc, "not modelled by this machine"));
  cpu_error = true;
  stop(StopCause::Fault);
}

// The engine traps a branch to 0xFFFFFFxx again and again without running
// an instruction, deaf to a stop: point it back at the branch, where the
// code hook sees the stop before the branch runs a second time (the
// count of that hook is taken back after the run).
void Machine::Impl::park_at_returning_instruction() { engine.write_pc(last_pc); }

// SVCall and faults are taken at once: pended, and the run loop enters
// them before the next instruction.
void Machine::Impl::take_synchronous(unsigned e, std::uint32_t return_pc) {
  if (scs.group_priority(e) < execution_priority()) {
    scs.pend(e);
  } else {
    escalate(return_pc);
  }
  stop(StopCause::Interrupt);
}

void Machine::Impl::usage_fault(std::uint32_t ufsr, std::uint32_t pc) {
  scs.record_usage_fault(ufsr);
  engine.write_pc(pc);
  if (scs.fault_enabled(kUsageFault) && scs.group_priority(kUsageFault) < execution_priority()) {
    scs.pend(kUsageFault);
    stop(StopCause::Interrupt);
    return;
  }
  escalate(pc);
  stop(StopCause::Interrupt);
}

void Machine::Impl::escalate(std::uint32_t pc) {
  if (execution_priority() <= -1) {
    lockup = true;
    lockup_pc = pc;
    stop(StopCause::Lockup);
    return;
  }
  scs.record_forced_hard_fault();
  scs.pend(kHardFault);
}

// A stack frame of `words` at `frame`: copied at once where it lies
// wholly in one RAM bank (the stack nearly always), else word by word,
// with the same result. False where a word has no memory.
bool Machine::Impl::write_frame(std::uint32_t frame, std::span<const std::uint32_t> words) {
  const auto bytes = static_cast<unsigned>(words.size_bytes());
  if ((frame & 3U) == 0U) {
    if (std::uint8_t* p = host_ram(frame, bytes)) {
      std::memcpy(p, words.data(), bytes);
      return true;
    }
  }
  bool ok = true;
  for (unsigned i = 0; i < words.size(); ++i) {
    ok = ok && write_word(frame + 4U * i, words[i]);
  }
  return ok;
}

bool Machine::Impl::read_frame(std::uint32_t frame, std::span<std::uint32_t> words) {
  const auto bytes = static_cast<unsigned>(words.size_bytes());
  if ((frame & 3U) == 0U) {
    if (const std::uint8_t* p = host_ram(frame, bytes)) {
      std::memcpy(words.data(), p, bytes);
      return true;
    }
  }
  bool ok = true;
  for (unsigned i = 0; i < words.size(); ++i) {
    ok = ok && read_word(frame + 4U * i, words[i]);
  }
  return ok;
}

// Exception entry, between instructions. Returns false when the run
// must stop (a fault while stacking, a bad vector, lockup).
//
// The engine's registers are read and written in batches, in the order
// the architecture gives them: the new stack pointer before CONTROL (which
// moves the engine's banked SP when SPSEL changes), PC last.
bool Machine::Impl::enter(unsigned e) {
  // SP is the stack in use: the process stack in thread mode with SPSEL
  // set, else the main stack.
  static constexpr std::array<int, 10> kEntryRegs = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                                                      UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC,   UC_ARM_REG_XPSR,
                                                      UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
  std::array<std::uint32_t, kEntryRegs.size()> v{};
  engine.read_batch(kEntryRegs, v);
  const std::uint32_t control = v[8];
  // The engine keeps the Thumb bit apart; the core is always in Thumb state.
  const std::uint32_t xpsr = v[7] | kXpsrThumb;
  const std::uint32_t return_address = v[6];
  const bool handler_mode = (xpsr & 0x1FFU) != 0U;
  const bool use_psp = !handler_mode && (control & kControlSpsel) != 0U;
  const bool fpca = (control & kControlFpca) != 0U;
  if (fpca && !scs.fp_access()) {
    check_fp_use();
    return false;
  }
  const std::uint32_t sp = v[9];
  const std::uint32_t frame_size = fpca ? kExtendedFrameBytes : kBasicFrameBytes;
  const bool realign = (sp & 4U) != 0U;  // CCR.STKALIGN is always set
  const std::uint32_t frame = (sp - frame_size) & ~7U;
  // The basic frame, then s0-s15, FPSCR and a reserved word.
  std::array<std::uint32_t, kExtendedFrameBytes / 4U> words = {
      v[0], v[1], v[2], v[3], v[4], v[5], return_address, (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U)};
  if (fpca) {
    engine.read_batch(kFpFrameRegs, std::span(words).subspan(8, kFpFrameRegs.size()));
  }
  if (!write_frame(frame, std::span(words.data(), frame_size / 4U))) {
    record_fault(return_address, frame, 4, true,
                 fault_message("stacking the frame of exception " + std::to_string(e) + " to " + format_hex(frame) +
                                   " (SP " + format_hex(sp) + ")",
                               return_address, "no RAM there"));
    return false;
  }
  std::uint32_t vector = 0;
  if (!read_word(scs.vtor() + 4U * e, vector)) {
    record_fault(return_address, scs.vtor() + 4U * e, 4, false,
                 fault_message("4-byte read of the vector of exception " + std::to_string(e) + " at " +
                                   format_hex(scs.vtor() + 4U * e),
                               return_address, "no memory there"));
    return false;
  }
  // The new stack pointer (in the bank in use), then thread/handler state
  // (CONTROL only where it changes), then the vector.
  const std::uint32_t exc_return =
      0xFFFFFFE1U | (handler_mode ? 0U : 8U) | (use_psp ? 4U : 0U) | (fpca ? 0U : 0x10U);
  const std::uint32_t new_control = control & ~(kControlFpca | kControlSpsel);
  RegisterWrites w;
  w.add(UC_ARM_REG_SP, frame);
  if (new_control != control) {
    w.add(UC_ARM_REG_CONTROL, new_control);
  }
  w.add(UC_ARM_REG_LR, exc_return);
  w.add_xpsr((xpsr & 0xF80F0000U) | kXpsrThumb | e);
  w.add_pc(vector);
  engine.write(w);
  scs.activate(e);
  skip.activity = true;
  ++entries[e];
  update_context();
  if (exception_observer) {
    exception_observer(ExceptionEvent{*now, e, true, e});
  }
  if (timed) {
    charge_exception_entry(e, fpca);
  }
  if ((vector & 1U) == 0U) {
    // Executing the handler would fault at once (INVSTATE).
    scs.record_usage_fault(kUfsrInvstate);
    escalate(vector);
    return !lockup;
  }
  return true;
}

// In the interrupt hook, in handler mode: SP is the main stack.
void Machine::Impl::exception_return(std::uint32_t exc_return) {
  const unsigned e = scs.current();
  const bool valid = exc_return == 0xFFFFFFF1U || exc_return == 0xFFFFFFF9U || exc_return == 0xFFFFFFFDU ||
                     exc_return == 0xFFFFFFE1U || exc_return == 0xFFFFFFE9U || exc_return == 0xFFFFFFEDU;
  const bool to_thread = (exc_return & 8U) != 0U;
  if (!valid || (to_thread && scs.active_count() > 1U) || (!to_thread && scs.active_count() <= 1U)) {
    // A UsageFault (INVPC) on the instruction that tried to return: the
    // frame the fault stacks returns to it.
    scs.record_usage_fault(kUfsrInvpc);
    park_at_returning_instruction();
    escalate(last_pc);
    stop(StopCause::Interrupt);
    return;
  }
  const bool use_psp = (exc_return & 4U) != 0U;
  const bool extended = (exc_return & 0x10U) == 0U;
  const int frame_sp = use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP;
  const std::array<int, 2> where_regs = {frame_sp, UC_ARM_REG_CONTROL};
  std::array<std::uint32_t, 2> where{};
  engine.read_batch(where_regs, where);
  const std::uint32_t sp = where[0];
  const std::uint32_t control = where[1];
  // The basic frame, then s0-s15 and FPSCR.
  std::array<std::uint32_t, 8U + kFpFrameRegs.size()> f{};
  const std::size_t words = extended ? f.size() : 8U;
  if (!read_frame(sp, std::span(f.data(), words))) {
    record_fault(last_pc, sp, 4, false,
                 fault_message("unstacking the frame of exception " + std::to_string(e) + " from " + format_hex(sp),
                               last_pc, "no RAM there"));
    stop(StopCause::Fault);
    return;
  }
  scs.deactivate(e);
  const std::uint32_t new_sp = sp + (extended ? kExtendedFrameBytes : kBasicFrameBytes) +
                               ((f[7] & kXpsrAlign) != 0U ? 4U : 0U);
  // FAULTMASK is cleared on every return but NMI's; the write is left out
  // where it is known to be clear (the machine re-reads it after every
  // instruction that may set it: with no re-read pending, the value it
  // holds is the engine's). Then the frame, the stack pointer, xPSR,
  // CONTROL where it changes (after IPSR: the engine ignores an SPSEL
  // write in handler mode) and the return address.
  RegisterWrites w;
  if (e != kNmi) {
    if (faultmask_value || mask_recheck != kNoMask) {
      w.add(UC_ARM_REG_FAULTMASK, 0U);
    }
    faultmask_value = false;
  }
  static constexpr std::array<int, 6> kFrameRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                     UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (std::size_t i = 0; i < kFrameRegs.size(); ++i) {
    w.add(kFrameRegs[i], f[i]);
  }
  if (extended) {
    for (std::size_t i = 0; i < kFpFrameRegs.size(); ++i) {
      w.add(kFpFrameRegs[i], f[8U + i]);
    }
  }
  w.add(frame_sp, new_sp);
  w.add_xpsr(f[7] & ~kXpsrAlign);
  std::uint32_t new_control = control & ~(kControlSpsel | kControlFpca);
  if (to_thread && use_psp) {
    new_control |= kControlSpsel;
  }
  if (extended) {
    new_control |= kControlFpca;
  }
  if (new_control != control) {
    w.add(UC_ARM_REG_CONTROL, new_control);
  }
  w.add_pc(f[6]);
  engine.write(w);
  skip.activity = true;
  irq_check = true;
  attention = 0;
  const std::size_t handler_context = counts.index_of(counts.last_counted);
  update_context();
  if (exception_observer) {
    exception_observer(ExceptionEvent{*now, e, false, scs.current()});
  }
  if (timed) {
    charge_exception_return(extended, handler_context);
  }
  if ((f[7] & kXpsrThumb) == 0U) {
    scs.record_usage_fault(kUfsrInvstate);
    escalate(f[6]);
    stop(StopCause::Interrupt);
  }
}

bool Machine::Impl::wake_from_sleep() const {
  const unsigned e = scs.highest_pending();
  if (e == 0U) {
    return false;
  }
  int p = scs.active_priority();
  if (basepri_value != 0U) {
    p = std::min(p, scs.group_of(basepri_value));
  }
  return scs.group_priority(e) < p;  // would pre-empt with PRIMASK ignored
}

}  // namespace korvel::emu
