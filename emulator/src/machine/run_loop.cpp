// The run loop: the per-instruction code hook (time, counts, the flags of
// the instruction), the closer look it takes when something is due, and
// the loop around the engine's runs that takes exceptions, sleeps in WFI,
// dispatches events and returns for the reasons a run stops.
#include "machine_impl.hpp"

#include <algorithm>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {

template <bool kTimed>
void Machine::Impl::on_code(void* user, std::uint32_t pc) {
  Impl& m = *static_cast<Impl*>(user);
  if constexpr (!kTimed) {
    // The core hooks only watched instructions (a flag set, code outside
    // flash, every one while an observer watches) and the deadline: the
    // first to start at `attention`. Instructions in between only join the
    // lag; time and the counts catch up wherever anything may look at them
    // (catch_up).
    const std::uint32_t off = pc - kFlashBase;
    const std::uint8_t f = off < kFlashSize ? m.insn_flags.data()[off >> 1U] : kFlagOutside;
    const std::uint64_t lag = m.lag();
    if ((f | m.every_instruction) == 0U && m.time_base + lag * m.ticks_per_instruction < m.attention) {
      m.last_pc = pc;
      m.core.set_deadline(m.instructions_to_attention(lag));
      return;
    }
    m.look_at(pc, f);
    // While every instruction is hooked, time is looked at in each hook.
    m.core.set_deadline(m.every_instruction == 0U ? m.instructions_to_attention(0) : kFarDeadline);
  } else {
    if (m.instruction_observer != nullptr) [[unlikely]] {
      if (m.observed_pending) {
        m.instruction_observer->retired(m.last_pc, cpu::ExitInfo{.exit = cpu::Exit::Limit});
      }
      m.observed_pending = true;
    }
    m.hook_timed(pc);  // charges the instruction before: time advances by its cycles
    const Time t = *m.now;
    std::uint64_t* const context = m.counts.current;
    *context = *context + 1U;
    m.counts.last_counted = context;
    m.instruction_number = m.instruction_number + 1U;
    m.last_pc = pc;
    const std::uint32_t off = pc - kFlashBase;
    const std::uint8_t f = off < kFlashSize ? m.insn_flags.data()[off >> 1U] : kFlagOutside;
    if (m.skip.logging()) {
      m.trace_pc(pc);
    }
    if (f != 0U || t >= m.attention) {
      m.attend(pc, f);
    }
  }
}

// An instruction with something to look at (Timing::Instructions): its
// flags, the time reaching `attention`, or every instruction while a pass
// is traced or an observer watches.
void Machine::Impl::look_at(std::uint32_t pc, std::uint8_t f) {
  if (instruction_observer != nullptr) [[unlikely]] {
    if (observed_pending) {
      instruction_observer->retired(last_pc, cpu::ExitInfo{.exit = cpu::Exit::Limit});
    }
    observed_pending = true;
  }
  catch_up();
  last_pc = pc;
  if (skip.tracing && skip.trace_length > skip.trace.size()) {
    skip.trace_length = skip.trace.size();  // the core's trace ran past its end
    skip.activity = true;                   // too long to prove
  }
  if (f != 0U || *now >= attention) {
    attend(pc, f);
  }
  sync_time_base();
}

// Time and the counts as if every instruction hooked so far had added its
// ticks and counted itself at its own hook: `now` is the time the
// instruction hooked last starts at, and it is counted.
void Machine::Impl::catch_up() {
  const std::uint64_t n = lag();
  if (n == 0U) {
    return;
  }
  lag_base += n;
  *now = time_base + n * ticks_per_instruction;
  std::uint64_t* const context = counts.current;
  *context = *context + n;
  counts.last_counted = context;
  instruction_number = instruction_number + n;
  last_instruction_ticks = ticks_per_instruction;
  sync_time_base();
}

std::uint64_t Machine::Impl::instructions_to_attention(std::uint64_t current) const {
  const Time next_start = time_base + (current + 1U) * ticks_per_instruction;
  if (attention <= next_start) {
    return 1U;
  }
  // The first lag whose start is at `attention` or later (no overflow: attention > time_base).
  const std::uint64_t first = (attention - time_base - 1U) / ticks_per_instruction + 1U;
  return std::min(first - current, kFarDeadline);
}

void Machine::Impl::look_again(Time when) {
  attention = std::min(attention, when);
  if (in_core_run && !timed) {
    core.set_deadline(instructions_to_attention(lag()));
  }
}

template void Machine::Impl::on_code<false>(void*, std::uint32_t);
template void Machine::Impl::on_code<true>(void*, std::uint32_t);

void Machine::Impl::stop(StopCause why) {
  if (stop_cause == StopCause::None) {
    stop_cause = why;
  }
  look_again();
  core.request_stop();
}

void Machine::Impl::attend(std::uint32_t pc, std::uint8_t f) {
  if (stop_cause != StopCause::None) {
    core.request_stop();  // asked for by a peripheral access of the instruction before
    return;
  }
  if ((f & kFlagOutside) != 0U) {
    skip.activity = true;  // code outside flash may change under a proof
    f = 0;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    read_code(pc, first, second);
    f = static_cast<std::uint8_t>((static_cast<unsigned>(mask_kind(first, second)) << kMaskShift) |
                                  (fp_instruction(first, second) ? kFlagFpInsn : 0U));
    if (std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end()) {
      f = static_cast<std::uint8_t>(f | kFlagBreak);
    }
  }
  if (mask_recheck != kNoMask) {
    const auto kind = static_cast<MaskKind>(mask_recheck);
    mask_recheck = kNoMask;
    recheck_mask(kind);
  }
  if (step_mode) {
    if (instruction_number > run_start_instruction + 1U) {
      stop(StopCause::Step);
      return;
    }
  }
  if ((f & kFlagBreak) != 0U &&
      !(resume_passes_break && pc == resume_pc && instruction_number == run_start_instruction + 1U)) {
    stop(StopCause::Breakpoint);
    return;
  }
  if ((f & kFlagMaskField) != 0U) {
    mask_recheck = static_cast<std::uint8_t>((f & kFlagMaskField) >> kMaskShift);
  }
  if (pending_fault) {
    stop(StopCause::Fault);
    return;
  }
  if ((f & kFlagFpInsn) != 0U && !fp_ok) {
    if (scs.fp_access()) {
      fp_granted();
    } else {
      cpu_error = true;
      record_fault(pc, 0, 0, false, fp_denied_message(pc));
      stop(StopCause::Fault);
      return;
    }
  }
  if (skip.replaying && *now >= skip.replay_end) {
    end_replay();
  }
  if ((f & kFlagLoopHead) != 0U) {
    at_loop_head(pc);
  }
  if (*now >= scheduler.next_time()) {
    dispatch_events();
  }
  // An interrupt, the run's end and the other stops wait for the end of
  // an IT block (a step and a breakpoint stop inside it).
  if (cpu_state.in_it_block()) {
    look_again();
    return;
  }
  if (irq_check) {
    irq_check = false;
    if (takeable_now() != 0U) {
      stop(StopCause::Interrupt);
      return;
    }
  }
  if (*now >= stop_time) {
    stop(StopCause::TimeReached);
    return;
  }
  if (*now >= check_time) {
    stop(StopCause::Check);
    return;
  }
  if (*now >= poll_time) {
    stop(StopCause::Poll);
    return;
  }
  // A stop asked for from outside waits while the idle skip replays a
  // pass (up to the time of the event it ran ahead, within that pass), so
  // that a stopped core never finds a peripheral ahead of its time.
  if (!skip.replaying && (stop_requested.load(std::memory_order_relaxed) || (notified && condition_active))) {
    stop(StopCause::Requested);
    return;
  }
  idle_housekeeping(pc);
  recompute_attention();
}

void Machine::Impl::recompute_attention() {
  Time a = std::min({scheduler.next_time(), stop_time, check_time, poll_time});
  if (skip.idle == Idle::Waiting) {
    a = std::min(a, skip.arm_time);
  } else if (skip.idle == Idle::Candidate || skip.idle == Idle::Proven) {
    a = std::min(a, skip.candidate_deadline);
  }
  if (skip.replaying) {
    a = std::min(a, skip.replay_end);
  }
  if (mask_recheck != kNoMask || irq_check || pending_fault || step_mode) {
    a = 0;
  }
  // Poll the cross-thread stop flag now and then.
  a = std::min(a, *now + request_poll_interval);
  attention = a;
}

void Machine::Impl::dispatch_events() {
  if (scheduler.dispatch_until(*now) != 0U && skip.pass_pure_reads) {
    skip.activity = true;  // a proof that read peripherals ends at an event the core may see
  }
}

StopReason Machine::Impl::run(Time until, const std::function<bool()>* condition, Time check_every, bool single_step) {
  stop_time = until;
  const Time check_period = condition != nullptr ? std::max<Time>(check_every, 1U) : 0U;
  check_time = condition != nullptr ? *now + check_period : kNever;
  condition_active = condition != nullptr;
  auto finish = [&](StopReason r) {
    stop_time = kNever;
    check_time = kNever;
    condition_active = false;
    notified = false;
    return r;
  };
  if (condition != nullptr && (*condition)()) {
    return finish(StopReason::Condition);
  }
  bool stepped = false;
  // The instruction the run starts at executes even at a breakpoint (the
  // way to go on from one); the first of a handler entered meanwhile stops.
  resume_passes_break = true;
  for (;;) {
    if (fault) {
      return finish(cpu_error ? StopReason::CpuError : StopReason::BusError);
    }
    if (lockup) {
      return finish(StopReason::Halted);
    }
    if (*now >= scheduler.next_time()) {
      dispatch_events();
    }
    if (stop_requested.exchange(false)) {
      notified = false;
      return finish(StopReason::StopRequested);
    }
    if (notified) {
      notified = false;
      if (condition != nullptr && (*condition)()) {
        return finish(StopReason::Condition);
      }
    }
    if (*now >= poll_time) {
      poll_time = poll ? *now + poll_every : kNever;
      if (poll && poll()) {
        return finish(StopReason::StopRequested);
      }
    }
    if (*now >= check_time) {
      check_time = *now + check_period;
      if ((*condition)()) {
        return finish(StopReason::Condition);
      }
    }
    if (*now >= stop_time) {
      return finish(StopReason::TimeReached);
    }
    refresh_masks(false);
    irq_check = false;
    if (const unsigned e = takeable_now(); e != 0U) {
      sleeping_now = false;
      if (!enter(e)) {
        if (lockup) {
          return finish(StopReason::Halted);
        }
        continue;
      }
      resume_passes_break = false;
      if (single_step) {
        return finish(StopReason::Step);
      }
      continue;
    }
    if (sleeping_now) {
      if (wake_from_sleep()) {
        sleeping_now = false;
        continue;
      }
      const Time t = std::min({scheduler.next_time(), stop_time, check_time, poll_time});
      if (t == kNever) {
        return finish(StopReason::Halted);
      }
      const Time before = *now;
      *now = std::max(*now, t);
      if (timed) {
        timed_idle(*now - before);
      }
      continue;
    }
    if (single_step && stepped) {
      return finish(StopReason::Step);
    }
    stop_cause = StopCause::None;
    step_mode = single_step;
    run_start_instruction = instruction_number;
    resume_pc = cpu_state.r[15];
    hooks_before = instruction_number;
    recompute_attention();
    sync_time_base();
    lag_base = core.instructions_begun();
    in_core_run = true;
    const cpu::ExitInfo exit = timed ? core.run() : core.run(instructions_to_attention(0) - 1U);
    in_core_run = false;
    settle_last_instruction(exit);
    if (!fp_ok) {
      check_fp_use();
    }
    step_mode = false;
    if (exit.exit != cpu::Exit::Stopped) {
      core_exit(exit);  // may ask for a stop too
    }
    const StopCause why = stop_cause;
    stop_cause = StopCause::None;
    switch (why) {
      case StopCause::Breakpoint:
        return finish(StopReason::Breakpoint);
      case StopCause::Step:
        return finish(StopReason::Step);
      case StopCause::Lockup:
        return finish(StopReason::Halted);
      default:
        break;
    }
    if (single_step) {
      stepped = true;
      if (why != StopCause::Interrupt) {
        return finish(StopReason::Step);
      }
    }
  }
}

// After the core's run: the last hooked instruction ran unless the run
// ended in front of it (a stop asked for by its hook, or a fault it
// raised, which leaves it unexecuted).
void Machine::Impl::settle_last_instruction(const cpu::ExitInfo& exit) {
  catch_up();
  // The instruction hooked last and not begun: the run stopped in front of it.
  const bool hooked_unbegun = !timed && lag_base > core.instructions_begun();
  lag_base = core.instructions_begun();
  if (instruction_number == hooks_before) {
    return;
  }
  // A stop always comes from the hook, before its instruction.
  const bool ran = !hooked_unbegun && exit.exit != cpu::Exit::Stopped && exit.exit != cpu::Exit::Fault &&
                   exit.exit != cpu::Exit::Breakpoint;
  if (instruction_observer != nullptr) {
    if (ran && observed_pending) {
      instruction_observer->retired(last_pc, exit);
    } else if (exit.exit == cpu::Exit::Fault && observed_pending) {
      instruction_observer->faulted(last_pc, exit);
    }
    observed_pending = false;
  }
  if (!ran) {
    --*counts.last_counted;
    --instruction_number;
    last_instruction_ticks = 0;
    cyc.pending = false;
    return;
  }
  if (timed && cyc.pending) {
    charge_pending();
  }
  *now += last_instruction_ticks;
  last_instruction_ticks = 0;
}

RunResult Machine::run_until_time(Time when) {
  const StopReason r = impl_->run(when, nullptr, 0, false);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::run_for(Time duration) { return run_until_time(now() + duration); }

RunResult Machine::run_until(const std::function<bool()>& condition, Time timeout, Time check_every) {
  const StopReason r = impl_->run(now() + timeout, &condition, check_every, false);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::step() {
  const StopReason r = impl_->run(kNever, nullptr, 0, true);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::step(StepOptions options) {
  struct Masking {
    explicit Masking(bool& flag, bool on) : flag_(flag) { flag_ = on; }
    ~Masking() { flag_ = false; }
    Masking(const Masking&) = delete;
    Masking& operator=(const Masking&) = delete;
    bool& flag_;
  } masking(impl_->step_masks_interrupts, !options.take_interrupts);
  return step();
}

void Machine::hold(Time duration) {
  Impl& m = *impl_;
  const Time end = *m.now + duration;
  while (m.scheduler.next_time() <= end) {
    *m.now = std::max(*m.now, m.scheduler.next_time());
    m.scheduler.dispatch_until(*m.now);
  }
  if (m.timed) {
    m.timed_idle(duration);  // the model's buffers drain while the core stands still
  }
  *m.now = end;
  m.invalidate_idle();
  m.irq_check = true;
  m.look_again();
}

void Machine::request_stop() { impl_->stop_requested.store(true); }

void Machine::set_poll(std::function<bool()> poll, Time every) {
  impl_->poll = std::move(poll);
  impl_->poll_every = std::max<Time>(every, 1U);
  impl_->poll_time = impl_->poll ? now() + impl_->poll_every : kNever;
}

void Machine::add_breakpoint(std::uint32_t address) {
  const std::uint32_t a = address & ~1U;
  if (a - kFlashBase < kFlashSize) {
    impl_->insn_flags[(a - kFlashBase) >> 1U] |= kFlagBreak;
    impl_->core.watch(a, true);
  }
  impl_->breakpoints.push_back(a);
  impl_->invalidate_idle();
}

void Machine::remove_breakpoint(std::uint32_t address) {
  const std::uint32_t a = address & ~1U;
  auto& bps = impl_->breakpoints;
  bps.erase(std::remove(bps.begin(), bps.end(), a), bps.end());
  if (a - kFlashBase < kFlashSize) {
    std::uint8_t& f = impl_->insn_flags[(a - kFlashBase) >> 1U];
    f = static_cast<std::uint8_t>(f & ~kFlagBreak);
    impl_->core.watch(a, f != 0U);
  }
}

void Machine::clear_breakpoints() {
  for (std::uint32_t a : std::vector<std::uint32_t>(impl_->breakpoints)) {
    remove_breakpoint(a);
  }
}

void Machine::notify() {
  if (impl_->condition_active) {
    impl_->notified = true;
    impl_->look_again();
  }
}

}  // namespace korvel::emu
