// The exact idle skip: choosing loop heads, proving a pass null from a
// snapshot, the pass log and trace, keeping proofs and relying on them
// again, and advancing time and counts over skipped passes.
#include "machine_impl.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {

// All of them, or (fp false) the integer ones with the rest left 0. The
// masks are those the machine keeps; every instruction that may change
// one has them read again before the next instruction's hook looks at a
// loop head.
void Machine::Impl::read_regs(RegSet& out, bool fp) const {
  out = {};
  const cpu::State& s = cpu_state;
  std::copy(s.r.begin(), s.r.end(), out.begin());
  out[kXpsrIndex] = s.xpsr();
  out[kXpsrIndex + 1U] = s.msp();
  out[kXpsrIndex + 2U] = s.psp();
  out[kXpsrIndex + 3U] = s.control;
  out[kFirstMask] = primask_value ? 1U : 0U;
  out[kFirstMask + 1U] = basepri_value;
  out[kFirstMask + 2U] = faultmask_value ? 1U : 0U;
  if (fp) {
    out[kIntegerRegs] = s.fpscr;
    std::copy(s.s.begin(), s.s.end(), out.begin() + kIntegerRegs + 1U);
  }
}

// While a pass is being proved the core logs its RAM accesses.
void Machine::Impl::set_tracing(bool on) {
  skip.tracing = on;
  core.set_pass_log(on ? &skip.pass_log : nullptr);
  if (!timed) {
    // The core keeps the trace; the hook needs to see only what it would
    // see anyway.
    core.set_pc_trace(on ? std::span<std::uint32_t>(skip.trace) : std::span<std::uint32_t>(),
                      on ? &skip.trace_length : nullptr);
  }
  update_every_instruction();
}

// Decoded once per halfword of flash: the same few passes are proved
// again and again.
RegisterUse Machine::Impl::register_use_at(std::uint32_t pc) const {
  const std::uint32_t off = pc - kFlashBase;
  if (off + 4U > kFlashSize) {
    return register_use(0xDE00U, 0);  // UDF: not known
  }
  if (skip.uses.empty()) {
    skip.uses.resize(kFlashSize / 2U);
  }
  DecodedUse& d = skip.uses[off >> 1U];
  if (!d.known) {
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    std::memcpy(&first, flash.data() + off, 2);
    std::memcpy(&second, flash.data() + off + 2U, 2);
    d.use = register_use(first, second);
    d.known = true;
  }
  return d.use;
}

// Over the traced pass: the core registers (r0-r12, lr) it reads before
// it writes them and those it writes first, and whether it may read the
// condition flags before it sets all of them. A write under an IT
// condition may not happen, so it makes the register live; such an
// instruction reads the flags.
// Returns whether an instruction was not decoded.
bool Machine::Impl::register_liveness(std::uint16_t& live, std::uint16_t& dead, bool& flags_live) const {
  constexpr std::uint16_t kTracked = 0x5FFFU;  // r0-r12, lr
  std::uint16_t seen = 0;
  live = 0;
  dead = 0;
  flags_live = false;
  bool flags_seen = false;
  unsigned conditional = 0;
  bool unknown = false;
  for (std::size_t i = 0; i < skip.trace_length; ++i) {
    const RegisterUse u = register_use_at(skip.trace[i]);
    if (!flags_seen) {
      if (u.flags_read || conditional > 0U) {
        flags_live = true;
        flags_seen = true;
      } else if (u.flags_set) {
        flags_seen = true;
      }
    }
    if (u.unknown) {
      live = static_cast<std::uint16_t>(live | ~seen);
      unknown = true;
      break;
    }
    const auto read_first = static_cast<std::uint16_t>(u.reads & ~seen);
    live = static_cast<std::uint16_t>(live | read_first);
    seen = static_cast<std::uint16_t>(seen | read_first);
    const auto written_first = static_cast<std::uint16_t>(u.writes & ~seen);
    if (conditional > 0U) {
      live = static_cast<std::uint16_t>(live | written_first);
    } else {
      dead = static_cast<std::uint16_t>(dead | written_first);
    }
    seen = static_cast<std::uint16_t>(seen | written_first);
    conditional = u.it_count != 0U ? u.it_count : (conditional > 0U ? conditional - 1U : 0U);
  }
  live &= kTracked;
  dead &= kTracked;
  flags_live = flags_live || !flags_seen;
  return unknown;
}

// The registers a proof must find as they were: the live core registers,
// SP, xPSR and the special registers (the masks are compared apart, with
// the values the machine keeps); the floating-point ones only if the pass
// ran an instruction not decoded (the decoded ones never touch them). PC
// agrees by construction.
void Machine::Impl::choose_checked(Proof& p, bool all) const {
  p.checked.clear();
  p.checked_values.clear();
  p.checked_care.clear();
  for (std::size_t i = 0; i < kSnapshotSize; ++i) {
    const bool core_register = i < 16U && i != 13U;
    const bool mask = i >= kFirstMask && i < kIntegerRegs;  // compared apart
    if (i == 15U || mask || (core_register && ((static_cast<unsigned>(p.live) >> i) & 1U) == 0U) ||
        (!all && i >= kIntegerRegs)) {
      continue;
    }
    p.checked.push_back(snapshot_reg(i));
    p.checked_values.push_back(p.regs[i]);
    p.checked_care.push_back(p.care[i]);
  }
}

bool Machine::Impl::registers_agree(const Proof& p) const {
  if (p.regs[kFirstMask] != (primask_value ? 1U : 0U) || p.regs[kFirstMask + 1U] != basepri_value ||
      p.regs[kFirstMask + 2U] != (faultmask_value ? 1U : 0U)) {
    return false;
  }
  const std::size_t n = p.checked.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (((read_reg(cpu_state, p.checked[i]) ^ p.checked_values[i]) & p.checked_care[i]) != 0U) {
      return false;
    }
  }
  return true;
}

// The code hook looks closer at a head: the one being proved and every
// one a proof starts at.
void Machine::Impl::flag_head(std::uint32_t pc, bool on) {
  const std::uint32_t off = pc - kFlashBase;
  if (pc == 0U || off >= kFlashSize) {
    return;
  }
  std::uint8_t& f = insn_flags[off >> 1U];
  f = static_cast<std::uint8_t>(on ? (f | kFlagLoopHead) : (f & ~kFlagLoopHead));
  core.watch(pc, f != 0U);
}

bool Machine::Impl::proof_at(std::uint32_t pc) const {
  return std::any_of(skip.proof_cache.begin(), skip.proof_cache.end(),
                     [pc](const Proof& p) { return p.head_pc == pc; });
}

void Machine::Impl::set_head(std::uint32_t pc) {
  clear_head();
  if (pc - kFlashBase >= kFlashSize) {
    return;
  }
  skip.head_pc = pc;
  skip.head_context = scs.current();
  flag_head(pc, true);
}

void Machine::Impl::clear_head() {
  if (skip.head_pc != 0U && !proof_at(skip.head_pc)) {
    flag_head(skip.head_pc, false);
  }
  skip.head_pc = 0;
  skip.proven = nullptr;
}

void Machine::Impl::clear_proofs() {
  for (Proof& p : skip.proof_cache) {
    const std::uint32_t pc = p.head_pc;
    p.head_pc = 0;
    if (pc != skip.head_pc) {
      flag_head(pc, false);
    }
  }
  skip.proven = nullptr;
}

void Machine::Impl::restart_pass_log() {
  skip.pass_log.restart();
  skip.io_reads.clear();
}

void Machine::Impl::take_snapshot() {
  ++skip.snapshots;
  skip.unmeasured = false;
  skip.snapshot.fp =
      skip.head_pc - kFlashBase < kFlashSize && (insn_flags[(skip.head_pc - kFlashBase) >> 1U] & kFlagFpHead) != 0U;
  read_regs(skip.snapshot.regs, skip.snapshot.fp);
  restart_pass_log();
  set_tracing(true);
  skip.trace_length = 0;
  trace_pc(skip.head_pc);  // the hook saw the head before it was chosen
  skip.snapshot.instruction_number = instruction_number;
  skip.snapshot.unmasked = counts.by_context[skip.head_context];
  skip.snapshot.masked = counts.by_context[kMaskedContext];
  skip.snapshot.time = *now;
  skip.snapshot.cycle_state = cyc.model.state();
  skip.snapshot.unmasked_cycles = counts.cycles_by_context[skip.head_context];
  skip.snapshot.masked_cycles = counts.cycles_by_context[kMaskedContext];
  skip.activity = false;
  skip.pass_pure_reads = false;
  skip.candidate_deadline = *now + kCandidateWindow * ticks_per_instruction;
}

// A head chosen at a quiet moment that is given up without a proof (a
// loop that works, such as a string search of a reply) makes every later
// such choice wait twice as long, up to kArmDelay << kMaxArmBackoff
// instructions (a loop that waits is found a few thousand instructions
// later at most); the heads of kept proofs are taken up at once all the
// same.
void Machine::Impl::begin_idle_watch() {
  if (skip.head_pc != 0U && !proof_at(skip.head_pc) && skip.fruitless_heads < IdleSkipState::kMaxArmBackoff) {
    ++skip.fruitless_heads;
  }
  skip.idle = Idle::Waiting;
  set_tracing(false);
  skip.arm_time = *now + (kArmDelay << skip.fruitless_heads) * ticks_per_instruction;
  clear_head();
  skip.failures = 0;
  skip.work_streak = 0;
  skip.unmeasured = false;
}

void Machine::Impl::start_candidate(std::uint32_t pc) {
  set_head(pc);
  take_snapshot();
  skip.idle = Idle::Candidate;
}

void Machine::Impl::idle_housekeeping(std::uint32_t pc) {
  if (skip.idle == Idle::Waiting && *now >= skip.arm_time) {
    if (pc - kFlashBase < kFlashSize && stop_cause == StopCause::None) {
      start_candidate(pc);
    } else {
      skip.arm_time = *now + kArmDelay * ticks_per_instruction;
    }
  } else if ((skip.idle == Idle::Candidate || skip.idle == Idle::Proven) && *now >= skip.candidate_deadline) {
    if (scs.current() != skip.head_context && (skip.head_context == 0U || scs.active(skip.head_context))) {
      // A handler pre-empts the head's loop, which has not been left for good.
      skip.candidate_deadline = *now + kCandidateWindow * ticks_per_instruction;
      return;
    }
    begin_idle_watch();  // the head was not seen again: choose another
  }
}

void Machine::Impl::at_loop_head(std::uint32_t pc) {
  if (skip.replaying) {
    return;  // the pass an event run ahead changed runs for real
  }
  if (pc == skip.head_pc) {
    visit_head();
  } else if (skip.idle == Idle::Proven && !skip.activity) {
    return;  // inside the pass in force
  } else if (!reuse_proof(pc)) {
    // Another loop's head, and none of its proofs holds here: prove it
    // unless another pass is being proved.
    if (skip.idle != Idle::Waiting && !skip.activity) {
      return;
    }
    start_candidate(pc);
  }
  // The head must come back soon, measured from where it was last seen
  // (after any skip).
  skip.candidate_deadline =
      *now + (skip.idle == Idle::Proven ? 8U * skip.proven->instructions + 4U * kArmDelay : kCandidateWindow) *
                 ticks_per_instruction;
}

void Machine::Impl::visit_head() {
  if (skip.idle == Idle::Candidate) {
    // Under Timing::Cycles a pass repeats its cycles only from the state
    // of the cost model it leaves; else the next pass is measured.
    if (!skip.activity && instruction_number != skip.snapshot.instruction_number && !skip.pass_log.overflowed() &&
        (!timed || cyc.model.state() == skip.snapshot.cycle_state) && skip.pass_log.restored() && store_proof()) {
      ++skip.proofs;
    } else {
      const bool worked = !skip.activity && !skip.pass_log.overflowed() && !skip.pass_log.restored();
      const bool measured = !skip.unmeasured;
      skip.unmeasured = false;
      if (reuse_proof(skip.head_pc)) {
        return;
      }
      if (measured && ++skip.failures > kMaxFailures) {
        begin_idle_watch();
        return;
      }
      // In a run of passes that do work (a backlog of bytes to take), a
      // snapshot and a logged pass are wasted: the passes measured are the
      // 1st, 3rd, 7th, 15th... of the run (unmeasured ones count in it),
      // then every 32nd, so a run of n costs about log2(n) snapshots and
      // its end is found within as many passes again as the run took.
      if (worked || (!measured && skip.work_streak > 0U)) {
        constexpr unsigned kCap = IdleSkipState::kWorkStreakCap;
        const unsigned after_this = ++skip.work_streak + 1U;  // a power of two where a pass is measured
        const bool measure = after_this < kCap ? std::has_single_bit(after_this) : after_this % kCap == 0U;
        if (!measure) {
          leave_unmeasured();
          return;
        }
      }
      take_snapshot();
      return;
    }
  } else if (skip.idle == Idle::Proven) {
    // The pass since the last visit ran for real: from the proved state
    // (or one that agrees on what the pass reads, which the pass turns
    // into the proved one) it is the proved pass unless something else
    // happened meanwhile.
    if (skip.activity || (timed && !(cyc.model.state() == skip.proven->cycle_state))) {
      if (reuse_proof(skip.head_pc)) {
        return;
      }
      // Something the pass reads changed: the pass that follows most
      // likely does work (the loop found what it waits for). Measure the
      // one after it.
      skip.idle = Idle::Candidate;
      skip.failures = 0;
      skip.work_streak = 0;
      leave_unmeasured();
      return;
    }
    restart_pass_log();
  } else {
    return;
  }
  const Proof& p = *skip.proven;
  if (skip_passes()) {
    leave_held_values(p);
  }
}

// A register that keeps a status the pass read holds what the last
// skipped pass read (an event run ahead may have changed bits it does not
// test).
void Machine::Impl::leave_held_values(const Proof& p) {
  for (std::size_t i = 0; i < p.io_reads.size(); ++i) {
    const IoRead& r = p.io_reads[i];
    if (r.holds >= 0) {
      cpu_state.r[static_cast<unsigned>(r.holds)] = read_seen_at(p.io_reads, i, *now - p.ticks + r.at);
    }
  }
}

// The pass from here to the head runs without a snapshot or a log; the
// next visit measures one.
void Machine::Impl::leave_unmeasured() {
  set_tracing(false);
  skip.activity = true;
  skip.unmeasured = true;
}

// The pass just seen from the snapshot put RAM back as it found it. It is
// proved when it also left every register it reads as it found it: then
// the state it ended in agrees with its start on all it depends on, so
// from there it runs again the same and ends in that state again, which
// the proof records. (The registers it writes first may differ from the
// snapshot: they held the values of the code before the loop.) Not when
// it ran an instruction not decoded, which may use the FP registers the
// snapshot left out (the head's snapshots take them from now on).
bool Machine::Impl::store_proof() {
  --skip.trace_length;  // the head again: the next pass
  std::uint16_t live = 0;
  std::uint16_t dead = 0;
  bool flags_live = true;
  const bool undecoded = register_liveness(live, dead, flags_live);
  set_tracing(false);
  if (undecoded && !skip.snapshot.fp) {
    insn_flags[(skip.head_pc - kFlashBase) >> 1U] |= kFlagFpHead;
    core.watch(skip.head_pc, true);
    return false;
  }
  RegSet care{};
  care.fill(kAllBits);
  if (!flags_live) {
    care[kXpsrIndex] = ~kXpsrFlags;
  }
  for (IoRead& r : skip.io_reads) {
    narrow_to_tested_bits(r, dead, care);
  }
  RegSet end{};
  read_regs(end, skip.snapshot.fp);
  for (std::size_t i = 0; i < kSnapshotSize; ++i) {
    const bool may_differ = i < 16U && i != 13U && ((static_cast<unsigned>(live) >> i) & 1U) == 0U;
    if (!may_differ && ((end[i] ^ skip.snapshot.regs[i]) & care[i]) != 0U) {
      return false;
    }
  }
  drop_other_heads_of_pass();
  Proof* slot = nullptr;
  for (Proof& p : skip.proof_cache) {
    if (p.head_pc == skip.head_pc && p.regs == end && p.care == care && p.reads == skip.pass_log.reads() &&
        p.cycle_state == skip.snapshot.cycle_state && same_io_reads(p)) {
      slot = &p;  // the same proof again
      break;
    }
  }
  if (slot == nullptr) {
    // A head keeps its few latest proofs: older ones mostly hold values a
    // pass read that have moved on for good (a tick count, a ring index),
    // and every failed attempt at the head checks each of them.
    const auto lru = [](const Proof& a, const Proof& b) {
      return (a.head_pc == 0U ? 0U : a.last_use + 1U) < (b.head_pc == 0U ? 0U : b.last_use + 1U);
    };
    Proof* oldest_here = nullptr;
    std::size_t here = 0;
    for (Proof& p : skip.proof_cache) {
      if (p.head_pc == skip.head_pc) {
        ++here;
        if (oldest_here == nullptr || p.last_use < oldest_here->last_use) {
          oldest_here = &p;
        }
      }
    }
    slot = here >= kProofsPerHead ? oldest_here
                                  : &*std::min_element(skip.proof_cache.begin(), skip.proof_cache.end(), lru);
    const std::uint32_t old_pc = slot->head_pc;
    slot->head_pc = 0;
    if (old_pc != skip.head_pc && old_pc != 0U && !proof_at(old_pc)) {
      flag_head(old_pc, false);
    }
  }
  Proof& p = *slot;
  p.head_pc = skip.head_pc;
  p.context = skip.head_context;
  p.priority = execution_priority();
  p.ticks_per_instruction = ticks_per_instruction;
  p.regs = end;
  p.reads = skip.pass_log.reads();
  p.writes = skip.pass_log.writes();
  p.io_reads = skip.io_reads;
  p.live = live;
  p.dead = dead;
  p.care = care;
  choose_checked(p, undecoded);
  p.instructions = instruction_number - skip.snapshot.instruction_number;
  p.ticks = *now - skip.snapshot.time;
  p.unmasked = counts.by_context[skip.head_context] - skip.snapshot.unmasked;
  p.masked = counts.by_context[kMaskedContext] - skip.snapshot.masked;
  p.cycle_state = skip.snapshot.cycle_state;
  p.unmasked_cycles = counts.cycles_by_context[skip.head_context] - skip.snapshot.unmasked_cycles;
  p.masked_cycles = counts.cycles_by_context[kMaskedContext] - skip.snapshot.masked_cycles;
  p.last_use = ++skip.use_clock;
  skip.proven = &p;
  skip.idle = Idle::Proven;
  skip.activity = false;
  skip.work_streak = 0;
  restart_pass_log();
  return true;
}

// A loop keeps one head. The traced pass, proved at the head, runs through
// every other PC of its loop: where one of them heads kept proofs, those
// were proved at another phase of the same loop. Kept too, they would
// take turns: after an interrupt the core meets first whichever head lies
// ahead of the return address, finds its proofs stale (the tick count
// moved on), takes a snapshot there and proves that phase again, and the
// head whose proof holds is reached a few instructions later. So they go.
void Machine::Impl::drop_other_heads_of_pass() {
  for (std::size_t i = 1; i < skip.trace_length; ++i) {
    const std::uint32_t pc = skip.trace[i];
    const std::uint32_t off = pc - kFlashBase;
    if (pc == skip.head_pc || off >= kFlashSize || (insn_flags[off >> 1U] & kFlagLoopHead) == 0U) {
      continue;
    }
    for (Proof& p : skip.proof_cache) {
      if (p.head_pc == pc) {
        p.head_pc = 0;
      }
    }
    flag_head(pc, false);
  }
}

// The bits of a pure peripheral read the traced pass depends on. A
// polling loop loads a status register and tests it against a mask held
// in a register (TST Rt, Rm, right after the load). When Rm keeps its
// value from the start of the pass and no other instruction reads Rt
// before it is written again, only the bits of Rm's value steer the pass:
// from a state where the others differ it runs the same instructions and
// leaves the same RAM and registers, but for Rt when the pass ends with
// the value still in it. That is allowed only where Rt is written first
// in the pass (the next pass does not read it), and the skip then leaves
// the value read last in Rt (`holds`). The pass may also start at the
// test and end with the load: then Rt counts in Rm's bits only at the
// head too (`care`). Every other use of the value depends on all of its
// bits. Word loads only: a narrow signed load would extend the sign into
// Rt.
void Machine::Impl::narrow_to_tested_bits(IoRead& r, std::uint16_t dead, RegSet& care) const {
  r.tested = kAllBits;
  r.holds = -1;
  const std::size_t i = r.step;
  if (i >= skip.trace_length || r.size != 4U) {
    return;
  }
  const bool wraps = i + 1U == skip.trace_length;  // the load ends the pass, the test is its head
  const std::uint32_t pc = skip.trace[i];
  if (pc - kFlashBase > kFlashSize - 4U) {
    return;
  }
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::memcpy(&first, flash.data() + (pc - kFlashBase), 2);
  std::memcpy(&second, flash.data() + (pc - kFlashBase) + 2U, 2);
  const RegisterUse load = register_use(first, second);
  if (single_transfer(first, second).size != r.size || load.unknown || std::popcount(load.writes) != 1) {
    return;
  }
  const auto rt = static_cast<unsigned>(std::countr_zero(load.writes));
  const std::uint32_t next = skip.trace[wraps ? 0U : i + 1U];
  if (next != pc + (load.wide ? 4U : 2U) || next - kFlashBase > kFlashSize - 2U) {
    return;
  }
  std::uint16_t test = 0;
  std::memcpy(&test, flash.data() + (next - kFlashBase), 2);
  const unsigned rm = (test >> 3U) & 7U;
  if ((test & 0xFFC0U) != 0x4200U || (test & 7U) != rt || rm == rt) {  // TST Rt, Rm (16-bit)
    return;
  }
  // As in register_liveness, an instruction under an IT condition may not
  // run: its write does not count.
  unsigned conditional = 0;
  auto advance = [&conditional](const RegisterUse& u) {
    conditional = u.it_count != 0U ? u.it_count : (conditional > 0U ? conditional - 1U : 0U);
  };
  if (wraps) {
    // Rm is never written; after the test nothing reads Rt before it is
    // written again (the load at the end is such a write, so the loop
    // ends with it); the load runs unconditionally.
    bool rewritten = false;
    for (std::size_t k = 0; k < skip.trace_length; ++k) {
      const RegisterUse u = register_use_at(skip.trace[k]);
      if (u.unknown || ((static_cast<unsigned>(u.writes) >> rm) & 1U) != 0U ||
          (k != 0U && !rewritten && ((static_cast<unsigned>(u.reads) >> rt) & 1U) != 0U) ||
          (k == i && conditional > 0U)) {
        return;
      }
      if (k != 0U && conditional == 0U && ((static_cast<unsigned>(u.writes) >> rt) & 1U) != 0U) {
        rewritten = true;
      }
      advance(u);
    }
    r.tested = skip.snapshot.regs[rm];
    r.holds = static_cast<int>(rt);
    care[rt] = r.tested;
    return;
  }
  for (std::size_t k = 0; k <= i + 1U; ++k) {
    const RegisterUse u = register_use_at(skip.trace[k]);
    if (u.unknown || (k <= i && ((static_cast<unsigned>(u.writes) >> rm) & 1U) != 0U)) {
      return;
    }
    advance(u);
  }
  for (std::size_t k = i + 2U; k < skip.trace_length; ++k) {
    const RegisterUse u = register_use_at(skip.trace[k]);
    if (u.unknown || ((static_cast<unsigned>(u.reads) >> rt) & 1U) != 0U) {
      return;
    }
    if (((static_cast<unsigned>(u.writes) >> rt) & 1U) != 0U) {
      if (conditional == 0U) {
        r.tested = skip.snapshot.regs[rm];
      }
      return;
    }
    advance(u);
  }
  if (((static_cast<unsigned>(dead) >> rt) & 1U) != 0U) {
    r.tested = skip.snapshot.regs[rm];
    r.holds = static_cast<int>(rt);
  }
}

bool Machine::Impl::same_io_reads(const Proof& p) const {
  return std::equal(p.io_reads.begin(), p.io_reads.end(), skip.io_reads.begin(), skip.io_reads.end(),
                    [](const IoRead& a, const IoRead& b) {
                      return a.peripheral == b.peripheral && a.offset == b.offset && a.size == b.size &&
                             a.tested == b.tested && a.holds == b.holds && a.agrees(b.value);
                    });
}

bool Machine::Impl::io_reads_hold(const std::vector<IoRead>& reads) const {
  for (const IoRead& r : reads) {
    const ReadResult res = r.peripheral->read(r.offset, r.size);
    const auto* v = std::get_if<std::uint32_t>(&res);
    if (v == nullptr || !r.agrees(*v)) {
      return false;
    }
  }
  return true;
}

// The core is at `pc` where proofs start: if one holds, rely on it.
bool Machine::Impl::reuse_proof(std::uint32_t pc) {
  if (skip.idle == Idle::Off || !proof_at(pc) || scs.highest_pending() != 0U) {
    return false;  // a pending exception could be taken inside a pass
  }
  const unsigned context = scs.current();
  const int priority = execution_priority();
  for (Proof& p : skip.proof_cache) {
    if (p.head_pc != pc || p.context != context || p.priority != priority ||
        p.ticks_per_instruction != ticks_per_instruction || (timed && !(p.cycle_state == cyc.model.state())) ||
        !skip.pass_log.hold(p.reads) ||
        !io_reads_hold(p.io_reads) || !registers_agree(p)) {
      continue;
    }
    set_tracing(false);
    set_head(pc);
    skip.proven = &p;
    p.last_use = ++skip.use_clock;
    skip.idle = Idle::Proven;
    skip.failures = 0;
    skip.activity = false;
    skip.pass_pure_reads = !p.io_reads.empty();
    ++skip.reuses;
    const bool any_skipped = skip_passes();
    if (any_skipped) {
      // The first skipped pass stored these; the rest changed nothing.
      for (const PassLog::Byte& b : p.writes) {
        ram[b.index] = b.value;
      }
      for (unsigned i = 0; i < 16U; ++i) {
        if (((static_cast<unsigned>(p.dead) >> i) & 1U) != 0U) {
          cpu_state.r[i] = p.regs[i];
        }
      }
      if (p.care[kXpsrIndex] != kAllBits) {
        cpu_state.apsr = (cpu_state.apsr & ~kXpsrFlags) | (p.regs[kXpsrIndex] & kXpsrFlags);
      }
    }
    if (any_skipped) {
      leave_held_values(p);
    }
    restart_pass_log();
    return true;
  }
  return false;
}

// Repeat the proved pass in bulk up to the next point that must be seen.
bool Machine::Impl::skip_passes() {
  const Proof& p = *skip.proven;
  if (p.ticks == 0U || skip.replaying) {
    return false;
  }
  skip.ahead.clear();
  bool any = false;
  for (;;) {
    const Time hard = std::min({stop_time, check_time, poll_time});
    const Time loud = scheduler.next_loud_time();
    const Time next = scheduler.next_time();
    const Time target = std::min({hard, loud, next});
    if (target > *now && (target - *now) >= p.ticks) {
      advance_passes(p, (target - *now) / p.ticks);
      any = true;
      // Only what the last skipped pass read still counts.
      std::erase_if(skip.ahead, [&](const AheadEvent& a) { return a.at <= *now - p.ticks; });
    }
    // The next event falls in the next pass. Not while a condition is
    // watched, which an event may make true sooner than the core would
    // look.
    if (*now + p.ticks > hard || condition_active || next == kNever) {
      return any;
    }
    if (next < loud) {
      // The host end of the line changes nothing the pass sees: run its
      // event now (it keeps its own time) and go on.
      scheduler.dispatch_until(next);
    } else if (!run_ahead(p, loud)) {
      return any;
    }
    if (scheduler.next_time() == next) {
      return any;
    }
  }
}

// Runs the events due at `when`, inside the pass that starts now, ahead of
// the core. When the pass cannot notice them (no exception pending, its
// pure reads agree on the bits it tests, nothing else that ends a proof),
// the skip goes on. Else the core runs that pass for real from its head,
// with the values each event found before its time: the events were
// dispatched at their own times, so the pass sees what it would have.
bool Machine::Impl::run_ahead(const Proof& p, Time when) {
  AheadEvent a{when, {}};
  a.before.reserve(p.io_reads.size());
  for (const IoRead& r : p.io_reads) {
    a.before.push_back(std::get<std::uint32_t>(r.peripheral->read(r.offset, r.size)));
  }
  skip.activity = false;
  scheduler.dispatch_until(when);
  skip.ahead.push_back(std::move(a));
  if (!skip.activity && skip.proven == &p && p.head_pc != 0U && p.ticks_per_instruction == ticks_per_instruction &&
      (!timed || p.cycle_state == cyc.model.state()) && scs.highest_pending() == 0U && io_reads_hold(p.io_reads)) {
    return true;
  }
  skip.ahead_reads = p.io_reads;  // a cleared proof keeps its reads
  skip.replaying = true;
  skip.replay_end = when;
  skip.activity = true;
  look_again();
  return false;
}

// What the i-th of a proof's pure reads gives at time t, with the events
// run ahead in the current skip (which ran for these reads).
std::uint32_t Machine::Impl::read_seen_at(const std::vector<IoRead>& reads, std::size_t i, Time t) const {
  for (const AheadEvent& a : skip.ahead) {
    if (t < a.at) {
      return a.before[i];
    }
  }
  const IoRead& r = reads[i];
  return std::get<std::uint32_t>(r.peripheral->read(r.offset, r.size));
}

void Machine::Impl::end_replay() {
  if (skip.replaying) {
    skip.replaying = false;
    irq_check = true;  // what the last event made pending is taken now
    look_again();
  }
  skip.ahead.clear();
}

void Machine::Impl::advance_passes(const Proof& p, std::uint64_t k) {
  *now += k * p.ticks;
  counts.by_context[p.context] += k * p.unmasked;
  counts.by_context[kMaskedContext] += k * p.masked;
  if (primask_value) {
    counts.window_start += k * p.masked;
  }
  counts.skipped += k * p.instructions;
  if (timed) {
    counts.cycles_by_context[p.context] += k * p.unmasked_cycles;
    counts.cycles_by_context[kMaskedContext] += k * p.masked_cycles;
    counts.skipped_cycles += k * (p.unmasked_cycles + p.masked_cycles);
  }
  ++skip.skips;
  if (!p.io_reads.empty()) {
    skip.pass_pure_reads = true;  // the next event ends this proof
  }
}

void Machine::Impl::invalidate_idle() {
  end_replay();
  skip.activity = true;
  if (skip.idle == Idle::Proven || skip.idle == Idle::Candidate) {
    skip.idle = Idle::Candidate;
  }
  clear_proofs();
}

void Machine::set_idle_skip(bool on) {
  impl_->options.idle_skip = on;
  if (on) {
    if (impl_->skip.idle == Impl::Idle::Off) {
      impl_->begin_idle_watch();
    }
  } else {
    impl_->skip.idle = Impl::Idle::Off;
    impl_->clear_head();
    impl_->clear_proofs();
  }
}

IdleSkipStats Machine::idle_skip_stats() const {
  return IdleSkipStats{impl_->skip.proofs, impl_->skip.reuses, impl_->skip.snapshots, impl_->skip.skips,
                       impl_->counts.skipped};
}

// --- What the skip sees of the bus -------------------------------------------

// A pass in which the skip ran events ahead: before an event's time the
// register reads what the event found.
std::optional<std::uint32_t> Machine::Impl::SkipBusObserver::answer_for(Peripheral& p, std::uint32_t offset,
                                                                        unsigned size) {
  IdleSkipState& state = m_.skip;
  if (state.replaying && *m_.now < state.replay_end) {
    const IoRead key{&p, offset, size, 0};
    for (std::size_t i = 0; i < state.ahead_reads.size(); ++i) {
      if (state.ahead_reads[i].same_register(key)) {
        return m_.read_seen_at(state.ahead_reads, i, *m_.now);
      }
    }
  }
  return std::nullopt;
}

// A pure read joins the pass being proved (with its place in the trace);
// any other ends the proof.
void Machine::Impl::SkipBusObserver::read(Peripheral& p, std::uint32_t offset, unsigned size, std::uint32_t value,
                                          bool pure) {
  IdleSkipState& state = m_.skip;
  if (!pure) {
    state.activity = true;
    return;
  }
  state.pass_pure_reads = true;
  if (state.logging()) {
    if (state.io_reads.size() < kIoReadLimit) {
      IoRead r{&p, offset, size, value, kAllBits, state.trace_length - 1U};
      r.at = *m_.now - state.snapshot.time;
      state.io_reads.push_back(r);
    } else {
      state.activity = true;
    }
  }
}

void Machine::Impl::SkipBusObserver::writing(Peripheral&, std::uint32_t, unsigned, std::uint32_t) {
  m_.skip.activity = true;
}

void Machine::Impl::SkipBusObserver::unmodelled(std::uint32_t, unsigned, bool) { m_.skip.activity = true; }

}  // namespace korvel::emu
