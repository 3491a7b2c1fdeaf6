// Building the machine (engine, memory map, hooks, the system control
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
  if (timed) {
    cyc.timings.assign(kFlashSize / 2U, ThumbTiming{});
    cyc.decoded.assign(kFlashSize / 2U, 0U);
  }
  now = &scheduler.clock();
  open_engine();
  scs.on_change([this] {
    irq_check = true;
    attention = 0;
    skip.activity = true;
  });
  scheduler.on_earlier([this](Time when) { attention = std::min(attention, when); });
}

// The memory map and the hooks; the system control space is the first
// region mapped (and so the first reset).
void Machine::Impl::open_engine() {
  // Flash is read and executed; a store to it stops the run with a report.
  engine.map_host_memory(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data(), "map flash");
  engine.map_host_memory(0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data(), "map flash alias");
  // RAM is served by our own callbacks: with no memory hook at all the
  // engine takes its fast path for flash, and a store to RAM costs less
  // than the engine's check for code in the page it writes.
  // Under Timing::Cycles they also tell the cost model where data went.
  const auto read = timed ? &Impl::ram_read_timed : &Impl::ram_read;
  const auto write = timed ? &Impl::ram_write_timed : &Impl::ram_write;
  engine.map_callbacks(kSramBase, kSramSize, read, write, &sram_bank, "map SRAM");
  engine.map_callbacks(kCcmBase, kCcmSize, read, write, &ccm_bank, "map CCM RAM");
  const auto code = timed ? &Impl::on_code<true> : &Impl::on_code<false>;
  engine.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(code), this, 1, 0, "code hook");
  engine.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_intr), this, 1, 0, "intr hook");
  engine.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::on_invalid), this, 1, 0, "invalid-access hook");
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
  reset_cycle_clock();
  instruction_number = 0;
  access_count = 0;
  stop_requested = false;
  notified = false;
  poll_time = poll ? poll_every : kNever;
  fp_ok = false;
  rebuild_flags(0, kFlashSize);
  for (const auto& r : regions) {
    r->peripheral->reset();  // SCS first (mapped first), then the models
  }
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    engine.write(r, 0U);
  }
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) {
    engine.write(r, 0U);
  }
  engine.write(UC_ARM_REG_FPSCR, 0U);
  engine.write(UC_ARM_REG_PRIMASK, 0U);
  engine.write(UC_ARM_REG_BASEPRI, 0U);
  engine.write(UC_ARM_REG_FAULTMASK, 0U);
  engine.write(UC_ARM_REG_CONTROL, 0U);
  engine.write_xpsr(kXpsrThumb);
  std::uint32_t msp = 0;
  std::uint32_t pc = 0;
  std::memcpy(&msp, flash.data(), 4);
  std::memcpy(&pc, flash.data() + 4, 4);
  engine.write(UC_ARM_REG_MSP, msp & ~3U);
  engine.write(UC_ARM_REG_PSP, 0U);
  engine.write(UC_ARM_REG_LR, 0xFFFFFFFFU);
  engine.write_pc(pc);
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

void Machine::Impl::rebuild_flags(std::uint32_t from, std::uint32_t to) {
  forget_timings(from, to);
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
    f = static_cast<std::uint8_t>((f & (kFlagBreak | kFlagLoopHead | kFlagFpHead)) |
                                  (static_cast<unsigned>(mask_kind(h, h2)) << kMaskShift) |
                                  (!fp_ok && fp_instruction(h, h2) ? kFlagFpInsn : 0U));
  }
}

}  // namespace korvel::emu
