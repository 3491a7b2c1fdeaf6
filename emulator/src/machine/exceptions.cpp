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

constexpr std::uint32_t kBasicFrameBytes = 0x20U;
constexpr std::uint32_t kExtendedFrameBytes = 0x68U;  // with s0-s15, FPSCR and a reserved word
constexpr std::size_t kFpFrameWords = 17;             // s0-s15, FPSCR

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
      const bool pm = (cpu_state.primask & 1U) != 0U;
      if (pm != primask_value) {
        set_primask_state(pm, true);
        if (!pm) {
          irq_check = true;
        }
      }
      return;
    }
    case kBasepriChange:
      basepri_value = cpu_state.basepri & 0xFFU;
      irq_check = true;
      return;
    case kFaultmaskChange:
      faultmask_value = (cpu_state.faultmask & 1U) != 0U;
      irq_check = true;
      return;
    default:
      refresh_masks(true);
      return;
  }
}

void Machine::Impl::refresh_masks(bool current_instruction_counted) {
  const bool pm = (cpu_state.primask & 1U) != 0U;
  basepri_value = cpu_state.basepri & 0xFFU;
  faultmask_value = (cpu_state.faultmask & 1U) != 0U;
  irq_check = true;
  if (pm != primask_value) {
    set_primask_state(pm, current_instruction_counted);
  }
}

// CPACR grants the FPU: stop watching floating-point instructions.
void Machine::Impl::fp_granted() {
  fp_ok = true;
  for (std::uint32_t i = 0; i < insn_flags.size(); ++i) {
    std::uint8_t& f = insn_flags[i];
    if ((f & kFlagFpInsn) != 0U) {
      f = static_cast<std::uint8_t>(f & ~kFlagFpInsn);
      core.watch(kFlashBase + 2U * i, f != 0U);
    }
  }
}

void Machine::Impl::check_fp_use() {
  if (scs.fp_access()) {
    fp_granted();
    return;
  }
  if ((cpu_state.control & kControlFpca) != 0U) {
    cpu_error = true;
    record_fault(last_pc, 0, 0, false, fp_denied_message(last_pc));
  }
}

// What ended the core's run, for the exception model.
void Machine::Impl::core_exit(const cpu::ExitInfo& exit) {
  const std::uint32_t pc = cpu_state.r[15];
  switch (exit.exit) {
    case cpu::Exit::ExceptionReturn:
      exception_return(exit.value, exit.address);
      return;
    case cpu::Exit::Svc:
      take_synchronous(kSvCall, pc);
      return;
    case cpu::Exit::Breakpoint:
      stop(StopCause::Breakpoint);
      return;
    case cpu::Exit::Sleep:
      sleeping_now = true;
      return;
    case cpu::Exit::Fault:
      fault_exit(exit);
      return;
    case cpu::Exit::Stopped:
    case cpu::Exit::Limit:
      return;
  }
}

// A synchronous fault of the instruction at PC, which did not execute:
// the usage faults are taken as the architecture says; an access that no
// memory answers stops the run with a report (the peripheral bus has
// written it when a model or the address map refused).
void Machine::Impl::fault_exit(const cpu::ExitInfo& exit) {
  const std::uint32_t pc = cpu_state.r[15];
  switch (exit.fault) {
    case cpu::Fault::UndefinedInstruction: usage_fault(kUfsrUndefinstr, pc); return;
    case cpu::Fault::InvalidState: usage_fault(kUfsrInvstate, pc); return;
    case cpu::Fault::Unaligned: usage_fault(kUfsrUnaligned, pc); return;
    case cpu::Fault::DivideByZero: usage_fault(kUfsrDivbyzero, pc); return;
    case cpu::Fault::NoCoprocessor: usage_fault(kUfsrNocp, pc); return;
    case cpu::Fault::BusError:
      if (!pending_fault) {
        record_fault(pc, exit.address, exit.size, exit.write,
                     fault_message((exit.write ? "write at " : "read at ") + format_hex(exit.address), pc,
                                   exit.write && exit.address - kFlashBase < kFlashSize ? "flash is read-only"
                                                                                           : "no memory at this address"));
      }
      break;
    case cpu::Fault::FetchError:
      record_fault(pc, exit.address, 0, false,
                   fault_message("instruction fetch at " + format_hex(exit.address), pc,
                                 exit.address >= 0xF0000000U ? "not executable here (in thread mode an EXC_RETURN value is no return)"
                                                             : "no code memory at this address"));
      break;
    case cpu::Fault::LazyStackingError:
      record_fault(pc, exit.address, 4, true,
                   fault_message("deferred stacking of the FP registers to " + format_hex(exit.address), pc,
                                 "no RAM there"));
      break;
    case cpu::Fault::None:
      record_fault(pc, 0, 0, false, fault_message("core run", pc, "stopped without a reason"));
      cpu_error = true;
      break;
  }
  stop(StopCause::Fault);
}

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
  cpu_state.r[15] = pc;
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
// With CONTROL.FPCA set the extended frame is reserved. Under lazy
// stacking (FPCCR.LSPEN) only its basic part is written: FPCAR records
// where s0-s15 and FPSCR go, and the core stores them there at the first
// floating-point instruction (FPCCR.LSPACT), so a handler that uses no FP
// costs the plain entry.
bool Machine::Impl::enter(unsigned e) {
  cpu::State& s = cpu_state;
  const std::uint32_t control = s.control;
  const std::uint32_t xpsr = s.xpsr() | kXpsrThumb;
  const std::uint32_t return_address = s.r[15];
  const bool handler_mode = s.handler_mode();
  const bool use_psp = s.on_process_stack();
  const bool fpca = (control & kControlFpca) != 0U;
  if (fpca && !scs.fp_access()) {
    check_fp_use();
    return false;
  }
  const bool lazy = fpca && (s.fpccr & cpu::kFpccrLspen) != 0U;
  const std::uint32_t sp = s.r[13];
  const std::uint32_t frame_size = fpca ? kExtendedFrameBytes : kBasicFrameBytes;
  const bool realign = (sp & 4U) != 0U;  // CCR.STKALIGN is always set
  const std::uint32_t frame = (sp - frame_size) & ~7U;
  // The basic frame, then s0-s15, FPSCR and a reserved word.
  std::array<std::uint32_t, kExtendedFrameBytes / 4U> words = {
      s.r[0], s.r[1], s.r[2], s.r[3], s.r[12], s.r[14], return_address, (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U)};
  const bool fp_written = fpca && !lazy;
  if (fp_written) {
    std::copy_n(s.s.begin(), 16, words.begin() + 8);
    words[24] = s.fpscr;
  }
  if (!write_frame(frame, std::span(words.data(), fp_written ? frame_size / 4U : kBasicFrameBytes / 4U))) {
    if (frame < kFlashSize || frame - kFlashBase < kFlashSize) {
      // The stack points into flash: the chip drops the stores, records
      // STKERR and enters the handler all the same.
      scs.record_bus_fault(kBfsrStkerr);
    } else {
        record_fault(return_address, frame, 4, true,
                   fault_message("stacking the frame of exception " + std::to_string(e) + " to " + format_hex(frame) +
                                     " (SP " + format_hex(sp) + ")",
                                 return_address, "no RAM there"));
      return false;
    }
  }
  std::uint32_t vector = 0;
  if (!read_word(scs.vtor() + 4U * e, vector)) {
    record_fault(return_address, scs.vtor() + 4U * e, 4, false,
                 fault_message("4-byte read of the vector of exception " + std::to_string(e) + " at " +
                                   format_hex(scs.vtor() + 4U * e),
                               return_address, "no memory there"));
    return false;
  }
  if (lazy) {
    s.fpcar = frame + kBasicFrameBytes;
    s.fpccr = (s.fpccr & ~(cpu::kFpccrLspact | cpu::kFpccrUser | cpu::kFpccrThread | cpu::kFpccrHfrdy)) |
              cpu::kFpccrLspact | (handler_mode ? 0U : cpu::kFpccrThread) |
              (!handler_mode && (control & cpu::kControlNpriv) != 0U ? cpu::kFpccrUser : 0U) |
              (execution_priority() > -1 ? cpu::kFpccrHfrdy : 0U);
  }
  // The new stack pointer in the bank the frame went to, then handler
  // mode (the main stack), CONTROL, LR and the vector.
  const std::uint32_t exc_return =
      0xFFFFFFE1U | (handler_mode ? 0U : 8U) | (use_psp ? 4U : 0U) | (fpca ? 0U : 0x10U);
  s.r[13] = frame;
  s.set_xpsr((xpsr & cpu::kApsrMask) | kXpsrThumb | e);
  s.set_control(control & ~(kControlFpca | kControlSpsel));
  s.r[14] = exc_return;
  s.r[15] = vector & ~1U;
  s.monitor_open = false;
  scs.activate(e);
  skip.activity = true;
  ++entries[e];
  update_context();
  if (exception_observer) {
    exception_observer(ExceptionEvent{*now, e, true, e});
  }
  if (timed) {
    charge_exception_entry(e, fp_written);
  }
  if ((vector & 1U) == 0U) {
    // Executing the handler would fault at once (INVSTATE).
    scs.record_usage_fault(kUfsrInvstate);
    escalate(vector);
    return !lockup;
  }
  return true;
}

// The core loaded an EXC_RETURN value into the PC in handler mode: SP is
// the main stack.
void Machine::Impl::exception_return(std::uint32_t exc_return, std::uint32_t return_pc) {
  cpu::State& s = cpu_state;
  const unsigned e = scs.current();
  const bool valid = exc_return == 0xFFFFFFF1U || exc_return == 0xFFFFFFF9U || exc_return == 0xFFFFFFFDU ||
                     exc_return == 0xFFFFFFE1U || exc_return == 0xFFFFFFE9U || exc_return == 0xFFFFFFEDU;
  const bool to_thread = (exc_return & 8U) != 0U;
  if (!valid || (to_thread && scs.active_count() > 1U) || (!to_thread && scs.active_count() <= 1U)) {
    // A UsageFault (INVPC) on the instruction that tried to return: the
    // frame the fault stacks returns to it.
    scs.record_usage_fault(kUfsrInvpc);
    s.r[15] = return_pc;
    escalate(return_pc);
    stop(StopCause::Interrupt);
    return;
  }
  const bool use_psp = (exc_return & 4U) != 0U;
  const bool extended = (exc_return & 0x10U) == 0U;
  // A frame whose FP part was never written (lazy stacking, and the
  // handler ran no FP instruction): the FP registers still hold it.
  const bool fp_in_frame = extended && (s.fpccr & cpu::kFpccrLspact) == 0U;
  const std::uint32_t sp = use_psp ? s.psp() : s.msp();
  // The basic frame, then s0-s15 and FPSCR.
  std::array<std::uint32_t, 8U + kFpFrameWords> f{};
  if (!read_frame(sp, std::span(f.data(), fp_in_frame ? f.size() : 8U))) {
    record_fault(return_pc, sp, 4, false,
                 fault_message("unstacking the frame of exception " + std::to_string(e) + " from " + format_hex(sp),
                               return_pc, "no RAM there"));
    stop(StopCause::Fault);
    return;
  }
  scs.deactivate(e);
  const std::uint32_t new_sp = sp + (extended ? kExtendedFrameBytes : kBasicFrameBytes) +
                               ((f[7] & kXpsrAlign) != 0U ? 4U : 0U);
  // FAULTMASK is cleared on every return but NMI's.
  if (e != kNmi) {
    s.faultmask = 0;
    faultmask_value = false;
  }
  s.r[0] = f[0];
  s.r[1] = f[1];
  s.r[2] = f[2];
  s.r[3] = f[3];
  s.r[12] = f[4];
  s.r[14] = f[5];
  if (fp_in_frame) {
    std::copy_n(f.begin() + 8, 16, s.s.begin());
    s.fpscr = f[24];
  } else if (extended) {
    s.fpccr &= ~cpu::kFpccrLspact;
  }
  // The stack pointer of the frame's bank, then xPSR (mode, flags, GE and
  // the IT state), then CONTROL as the return says.
  if (use_psp) {
    s.set_psp(new_sp);
  } else {
    s.set_msp(new_sp);
  }
  s.set_xpsr(f[7] & ~kXpsrAlign);
  std::uint32_t new_control = s.control & ~(kControlSpsel | kControlFpca);
  if (to_thread && use_psp) {
    new_control |= kControlSpsel;
  }
  if (extended) {
    new_control |= kControlFpca;
  }
  s.set_control(new_control);
  s.r[15] = f[6] & ~1U;
  s.monitor_open = false;
  skip.activity = true;
  irq_check = true;
  look_again();
  const std::size_t handler_context = counts.index_of(counts.last_counted);
  update_context();
  if (exception_observer) {
    exception_observer(ExceptionEvent{*now, e, false, scs.current()});
  }
  if (timed) {
    charge_exception_return(fp_in_frame, handler_context);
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
