// Building the machine (the core, memory map, hook, the system control
// space) and its power-on reset.
#include "machine_impl.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {

Machine::Impl::Impl(MachineOptions o) : options(o), timed(o.timing == Timing::Cycles) {
  flash.assign(kFlashSize, 0xFFU);
  insn_flags.assign(kFlashSize / 2U, 0U);
  now = &scheduler.clock();
  scs.bind_fp_context(cpu_state.fpccr, cpu_state.fpcar, cpu_state.fpdscr);
  open_core();
  scs.on_change([this] {
    sync_settings();
    irq_check = true;
    look_again();
    skip.activity = true;
  });
  scheduler.on_earlier([this](Time when) { look_again(when); });
}

// The memory map and the instruction hook; the system control space is
// the first region mapped (and so the first reset).
void Machine::Impl::open_core() {
  map_windows();
  core.set_instruction_hook(timed ? &Impl::on_code<true> : &Impl::on_code<false>, this);
  core.set_record_timing(timed);
  core.set_hook_at_limit(!timed);
  update_every_instruction();
  map_region(scs);
}

void Machine::Impl::power_on() {
  scheduler.clear();
  clear_proofs();
  clear_head();
  std::fill(sram.begin(), sram.end(), 0U);
  std::fill(ccm.begin(), ccm.end(), 0U);
  counts.clear();
  entries.clear();
  counts.skipped = 0;
  counts.longest_window = 0;
  counts.window_start = 0;
  fault.reset();
  pending_fault = false;
  cpu_error = false;
  lockup = false;
  sleeping_now = false;
  last_instruction_ticks = 0;
  lag_base = core.instructions_begun();
  reset_cycle_clock();
  instruction_number = 0;
  stop_requested = false;
  notified = false;
  poll_time = poll ? poll_every : kNever;
  fp_ok = false;
  rebuild_flags(0, kFlashSize);
  for (const auto& r : regions) {
    r.peripheral->reset();  // SCS first (mapped first), then the models
  }
  sync_settings();
  std::uint32_t msp = 0;
  std::uint32_t pc = 0;
  std::memcpy(&msp, flash.data(), 4);
  std::memcpy(&pc, flash.data() + 4, 4);
  cpu_state = cpu::State{};
  cpu_state.r[13] = msp & ~3U;
  cpu_state.r[14] = 0xFFFFFFFFU;
  cpu_state.r[15] = pc & ~1U;
  cpu_state.epsr = (pc & 1U) != 0U ? cpu::kEpsrT : 0U;  // a vector without bit 0 faults at the first instruction
  core.invalidate(0, 0xFFFFFFFFU);
  primask_value = false;
  basepri_value = 0;
  faultmask_value = false;
  update_context();
  *now = 0;
  irq_check = true;
  mask_recheck = kNoMask;
  end_replay();
  if (options.idle_skip) {
    begin_idle_watch();
  } else {
    skip.idle = Idle::Off;
      clear_head();
  }
}

// The core obeys the SCB's settings: CCR's traps and CPACR's grant.
void Machine::Impl::sync_settings() {
  cpu::Settings& c = core.settings();
  c.unaligned_trap = (scs.ccr() & kCcrUnalignTrp) != 0U;
  c.divide_by_zero_trap = (scs.ccr() & kCcrDiv0Trp) != 0U;
  c.fp_access = scs.fp_access();
}

void Machine::Impl::rebuild_flags(std::uint32_t from, std::uint32_t to) {
  if (!skip.uses.empty()) {
    // An instruction's second halfword may start at `from`.
    for (std::uint32_t off = (from & ~1U) >= 2U ? (from & ~1U) - 2U : 0U; off < to && off < kFlashSize; off += 2U) {
      skip.uses[off >> 1U].known = false;
    }
  }
  for (std::uint32_t off = from & ~1U; off < to && off + 1U < kFlashSize; off += 2U) {
    std::uint16_t h = 0;
    std::memcpy(&h, flash.data() + off, 2);
    std::uint8_t& f = insn_flags[off >> 1U];
    std::uint16_t h2 = 0;
    if (off + 3U < kFlashSize) {
      std::memcpy(&h2, flash.data() + off + 2U, 2);
    }
    const bool watched = f != 0U;
    f = static_cast<std::uint8_t>((f & (kFlagBreak | kFlagLoopHead | kFlagFpHead)) |
                                  (static_cast<unsigned>(mask_kind(h, h2)) << kMaskShift) |
                                  (!fp_ok && fp_instruction(h, h2) ? kFlagFpInsn : 0U));
    if ((f != 0U) != watched) {
      core.watch(kFlashBase + off, f != 0U);
    }
  }
}

}  // namespace korvel::emu
