// Instruction counts by execution context and the masked windows, as the
// core changes context (exception entry and return, PRIMASK changes).
#include "machine_impl.hpp"

#include <algorithm>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {

// Saves the counter in force before update_context() moves `current`, so that an instruction
// counted too early can be moved to the context it belongs to. A CPSID at thread 10 and masked 5
// leaves 9 and 6: the instruction that sets PRIMASK counts as masked, and the one that clears it
// counts in the context it goes back to.
void Machine::Impl::set_primask_state(bool pm, bool current_instruction_counted) {
  std::uint64_t* old_ctx = counts.current;
  primask_value = pm;
  update_context();
  if (current_instruction_counted && old_ctx != counts.current) {
    --*old_ctx;
    ++*counts.current;
    counts.last_counted = counts.current;
  }
  // Must come after the move above, since the window is measured on the masked counter. In the
  // example it starts at 6 - 1 = 5 and so includes the CPSID itself.
  counts.primask_changed(pm, current_instruction_counted);
  if (primask_observer) {
    primask_observer(Level{*now, pm});
  }
}

void Machine::Impl::update_context() {
  // PRIMASK outranks the exception number: a handler running masked adds to the masked counter,
  // not to its own. primask_value must be up to date before this is called.
  const unsigned e = scs.current();
  counts.current = &counts.by_context[primask_value ? kMaskedContext : e];
}

InstructionCounts ContextCounts::summary(bool primask_set) const {
  InstructionCounts c;
  c.thread = by_context[0];
  c.masked = by_context[kMasked];
  c.total = c.thread + c.masked;
  // Starts at 1 because index 0 is thread mode. A context that has counted nothing gets no entry
  // in the map.
  for (unsigned e = 1; e < exception::kCount; ++e) {
    if (by_context[e] != 0U) {
      c.handler[e] = by_context[e];
      c.total += by_context[e];
    }
  }
  c.skipped = skipped;
  c.longest_masked_window = longest_window;
  if (primask_set) {
    // A window still open is not yet in longest_window, so its length so far is compared here.
    // With 130 masked, a start at 70 and a longest of 40, the result is 60.
    c.longest_masked_window = std::max(c.longest_masked_window, by_context[kMasked] - window_start);
  }
  return c;
}

CycleCounts ContextCounts::cycle_summary() const {
  CycleCounts c;
  c.thread = cycles_by_context[0];
  c.masked = cycles_by_context[kMasked];
  c.total = c.thread + c.masked;
  for (unsigned e = 1; e < exception::kCount; ++e) {
    if (cycles_by_context[e] != 0U) {
      c.handler[e] = cycles_by_context[e];
      c.total += cycles_by_context[e];
    }
  }
  c.skipped = skipped_cycles;
  return c;
}

std::uint64_t CycleCounts::handler_total() const {
  std::uint64_t sum = 0;
  for (const auto& [e, n] : handler) {
    sum += n;
  }
  return sum;
}

std::uint64_t InstructionCounts::handler_total() const {
  std::uint64_t sum = 0;
  for (const auto& [e, n] : handler) {
    sum += n;
  }
  return sum;
}

InstructionCounts Machine::counts() const { return impl_->counts.summary(impl_->primask_value); }

CycleCounts Machine::cycle_counts() const {
  if (impl_->options.timing == Timing::Cycles) {
    return impl_->counts.cycle_summary();
  }
  const InstructionCounts n = counts();  // one cycle each
  return CycleCounts{n.total, n.thread, n.masked, n.handler, n.skipped};
}

void Machine::reset_counts() {
  // `current` keeps pointing at its counter, so counting goes on in the same context. A window
  // open now is measured from 0, that is, from this call.
  impl_->counts.clear();
  impl_->entries.clear();
}

}  // namespace korvel::emu
