// Instruction counts by execution context, and the windows with PRIMASK
// set. One counter per exception number (0: thread mode) while PRIMASK is
// clear, one for every instruction with PRIMASK set; `current` points at
// the counter of the context in force, so that the code hook counts with
// one increment. The idle skip adds its skipped passes here too. Under
// Timing::Cycles the cycles each context took are counted beside them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "korvel/emu/machine.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::emu {

struct ContextCounts {
  static constexpr unsigned kMasked = exception::kCount;  // index of the masked counter

  std::array<std::uint64_t, exception::kCount + 1> by_context{};
  std::uint64_t* current = &by_context[0];
  std::uint64_t* last_counted = &by_context[0];  // the counter the last hooked instruction went to
  std::uint64_t skipped = 0;                      // of all counts, by the idle skip
  std::uint64_t window_start = 0;                 // masked count when PRIMASK was last set
  std::uint64_t longest_window = 0;
  std::array<std::uint64_t, exception::kCount + 1> cycles_by_context{};  // Timing::Cycles only
  std::uint64_t skipped_cycles = 0;

  // The context index of a counter.
  std::size_t index_of(const std::uint64_t* counter) const { return static_cast<std::size_t>(counter - by_context.data()); }

  // Every count back to 0; the context in force stays.
  void clear() {
    by_context = {};
    skipped = 0;
    window_start = 0;
    longest_window = 0;
    cycles_by_context = {};
    skipped_cycles = 0;
  }
  // Counting goes on in `context` (an exception number, or kMasked).
  void switch_to(unsigned context) { current = &by_context[context]; }
  // PRIMASK changed to `set`; `counted` tells whether the instruction that
  // changed it has been counted already (in the context before).
  void primask_changed(bool set, bool counted) {
    if (set) {
      window_start = by_context[kMasked] - (counted ? 1U : 0U);
    } else {
      longest_window = std::max(longest_window, by_context[kMasked] - window_start);
    }
  }
  InstructionCounts summary(bool primask_set) const;
  CycleCounts cycle_summary() const;
};

}  // namespace korvel::emu
