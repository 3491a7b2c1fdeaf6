// Cycle-approximate time (Timing::Cycles): each instruction is charged to
// the cost model at the next code hook, or where the engine stops or an
// exception return is trapped, once its successor's PC is known; the
// cycles advance time and the cycle counter of the context it ran in.
// Exception entry and return, sleep and holds go to the model too. The
// model's settings follow FLASH ACR and the bus clocks.
#include <cstring>

#include "machine_impl.hpp"

namespace korvel::emu {
namespace {

constexpr bool wide_encoding(std::uint16_t first) { return (first >> 11U) >= 0x1DU; }

}  // namespace

// The halfwords at `pc`, from flash, RAM or the engine, without a bus
// callback (which would be taken for the instruction's data).
void Machine::Impl::read_code(std::uint32_t pc, std::uint16_t& first, std::uint16_t& second) const {
  std::array<std::uint16_t, 2> insn{};
  const std::uint32_t off = pc - kFlashBase;
  if (off <= kFlashSize - 4U) {
    std::memcpy(insn.data(), flash.data() + off, 4);
  } else if (const std::uint32_t i = ram_index(pc); i + 4U <= ram.size() && ram_index(pc + 3U) == i + 3U) {
    std::memcpy(insn.data(), ram.data() + i, 4);
  } else if (!engine.read_memory(pc, insn.data(), 4)) {
    engine.read_memory(pc, insn.data(), 2);
  }
  first = insn[0];
  second = insn[1];
}

void Machine::Impl::hook_timed(std::uint32_t pc) {
  if (cyc.pending) {
    charge_pending(pc);
  }
  cyc.pending = true;
  cyc.pc = pc;
  cyc.data_seen = false;
  read_code(pc, cyc.first, cyc.second);
  const std::uint32_t off = pc - kFlashBase;
  if (off <= kFlashSize - 4U) {
    const std::uint32_t h = off >> 1U;
    if (cyc.decoded[h] == 0U) {
      cyc.timings[h] = thumb_timing(cyc.first, cyc.second);
      cyc.decoded[h] = 1U;
    }
    cyc.timing = cyc.timings[h];
  } else {
    cyc.timing = thumb_timing(cyc.first, cyc.second);
  }
  switch (cyc.timing.kind) {
    case TimingClass::Divide:
      cyc.dividend = engine.read(Engine::reg_id(static_cast<CoreReg>(cyc.timing.dividend_register & 15U)));
      cyc.divisor = engine.read(Engine::reg_id(static_cast<CoreReg>(cyc.timing.divisor_register & 15U)));
      break;
    case TimingClass::IfThen: {
      std::uint32_t a = pc + 2U;
      for (unsigned i = register_use(cyc.first, cyc.second).it_count; i > 0U; --i) {
        std::uint16_t h0 = 0;
        std::uint16_t h1 = 0;
        read_code(a, h0, h1);
        a += wide_encoding(h0) ? 4U : 2U;
      }
      cyc.it_start = pc;
      cyc.it_end = a;
      break;
    }
    default:
      break;
  }
}

// The instruction hooked last ran and `next_pc` is the one after it.
void Machine::Impl::charge_pending(std::uint32_t next_pc) {
  cyc.pending = false;
  if (cyc.chain) {
    cyc.chain = false;  // no chain after all
    charge_cycles(cyc.model.exception_return(cyc.chain_fp_frame), cyc.chain_context);
  }
  next_pc &= ~1U;
  ExecutedInstruction e;
  e.address = cyc.pc;
  e.first = cyc.first;
  e.second = cyc.second;
  const std::uint32_t fall_through = cyc.pc + (cyc.timing.wide ? 4U : 2U);
  // A jump forward inside an IT block passes over condition-failed
  // instructions, which never reach the hook: 1 cycle each.
  const bool passes_over = next_pc != fall_through && cyc.pc >= cyc.it_start && cyc.pc < cyc.it_end &&
                           next_pc > fall_through && next_pc <= cyc.it_end;
  e.wrote_pc = next_pc != fall_through && !passes_over;
  if (cyc.data_seen) {
    e.data_address = cyc.data_address;
  } else if (!cyc.timing.pc_relative) {
    e.data_address = kFlashBase;  // no callback saw it: the engine read flash itself
  }
  e.dividend = cyc.dividend;
  e.divisor = cyc.divisor;
  std::uint32_t cycles = cyc.model.instruction(e, cyc.timing);
  if (passes_over) {
    for (std::uint32_t a = fall_through; a < next_pc;) {
      ExecutedInstruction skipped;
      skipped.address = a;
      skipped.condition_failed = true;
      read_code(a, skipped.first, skipped.second);
      cycles += cyc.model.instruction(skipped);
      a += wide_encoding(skipped.first) ? 4U : 2U;
    }
  }
  charge_cycles(cycles, counts.index_of(counts.last_counted));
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

void Machine::Impl::forget_timings(std::uint32_t from, std::uint32_t to) {
  if (!timed) {
    return;
  }
  // A 32-bit instruction that starts just before `from` changes too.
  const std::uint32_t begin = (from >= 2U ? from - 2U : 0U) >> 1U;
  const std::uint32_t end = std::min<std::uint32_t>((to + 1U) >> 1U, static_cast<std::uint32_t>(cyc.decoded.size()));
  for (std::uint32_t h = begin; h < end; ++h) {
    cyc.decoded[h] = 0U;
  }
}

void Machine::Impl::reset_cycle_clock() {
  cyc.model.reset();
  cyc.pending = false;
  cyc.data_seen = false;
  cyc.it_start = 0;
  cyc.it_end = 0;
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
