// Cycle-approximate time (Timing::Cycles): each instruction is charged to
// the cost model from the core's record of it (its timing class, where its
// data went, whether it redirected the fetch) at the next instruction's
// hook or where the run ends after it; the cycles advance time and the
// cycle counter of the context it ran in.
// Exception entry and return, sleep and holds go to the model too. The
// model's settings follow FLASH ACR and the bus clocks.
#include <cstring>

#include "machine_impl.hpp"

namespace korvel::emu {

// The halfwords at `pc`, from flash or RAM, without a bus access; 0 where
// no code memory is.
void Machine::Impl::read_code(std::uint32_t pc, std::uint16_t& first, std::uint16_t& second) const {
  std::array<std::uint16_t, 2> insn{};
  const std::uint32_t off = pc - kFlashBase;
  if (off <= kFlashSize - 4U) {
    std::memcpy(insn.data(), flash.data() + off, 4);
  } else if (const std::uint32_t i = ram_index(pc); i + 4U <= ram.size() && ram_index(pc + 3U) == i + 3U) {
    std::memcpy(insn.data(), ram.data() + i, 4);
  } else if (pc <= kFlashSize - 4U) {
    std::memcpy(insn.data(), flash.data() + pc, 4);
  }
  first = insn[0];
  second = insn[1];
}

// The instruction at `pc` is about to run: the one before it is charged
// from what the core recorded of it.
void Machine::Impl::hook_timed(std::uint32_t) {
  if (cyc.pending) {
    charge_pending();
  }
  cyc.pending = true;
}

// The instruction hooked last ran.
void Machine::Impl::charge_pending() {
  cyc.pending = false;
  if (cyc.chain) {
    cyc.chain = false;  // no chain after all
    charge_cycles(cyc.model.exception_return(cyc.chain_fp_frame), cyc.chain_context);
  }
  const cpu::Retired& r = core.retired();
  charge_cycles(cyc.model.instruction(r.executed, r.timing), counts.index_of(counts.last_counted));
}

void Machine::Impl::charge_cycles(std::uint32_t cycles, std::size_t context) {
  *now += cycles * ticks_per_instruction;
  counts.cycles_by_context[context] += cycles;
}

void Machine::Impl::timed_idle(Time ticks) { cyc.model.idle(ticks / ticks_per_instruction); }

void Machine::Impl::charge_exception_entry(unsigned e, bool fp_frame) {
  const std::uint32_t vector = scs.vtor() + 4U * e;
  if (cyc.chain) {
    cyc.chain = false;
    charge_cycles(cyc.model.tail_chain(vector), counts.index_of(counts.current));
    return;
  }
  charge_cycles(cyc.model.exception_entry(vector, fp_frame), counts.index_of(counts.current));
}

void Machine::Impl::charge_exception_return(bool fp_frame, std::size_t context) {
  if (takeable_now() != 0U) {
    cyc.chain = true;  // charged with the entry that follows
    cyc.chain_fp_frame = fp_frame;
    cyc.chain_context = context;
    return;
  }
  charge_cycles(cyc.model.exception_return(fp_frame), context);
}

void Machine::Impl::reset_cycle_clock() {
  cyc.model.reset();
  cyc.pending = false;
  cyc.chain = false;
}

void Machine::set_flash_timing(unsigned wait_states, bool prefetch) {
  Impl& m = *impl_;
  const FlashTiming& f = m.cyc.model.flash();
  if (f.wait_states == wait_states && f.prefetch == prefetch) {
    return;
  }
  m.cyc.model.set_flash({.wait_states = wait_states, .prefetch = prefetch});
  if (m.timed) {
    m.invalidate_idle();  // a proof's cycles were measured with the settings before
  }
}

void Machine::set_bus_clocks(std::uint32_t hclk_hz, std::uint32_t pclk1_hz, std::uint32_t pclk2_hz) {
  Impl& m = *impl_;
  const BusClocks& c = m.cyc.model.clocks();
  if (c.hclk_hz == hclk_hz && c.pclk1_hz == pclk1_hz && c.pclk2_hz == pclk2_hz) {
    return;
  }
  m.cyc.model.set_clocks({hclk_hz, pclk1_hz, pclk2_hz});
  if (m.timed) {
    m.invalidate_idle();
  }
}

}  // namespace korvel::emu
