// The known differences between Unicorn 2.0.1 and the ARMv7-M architecture
// as the Cortex-M4F implements it: the one table the lockstep harness
// accepts differences from.
//
// Each row says what differs, when (a predicate on the instruction, the
// state before it and the oracle's result), and why the architecture makes
// our core's behaviour the right one; `reconcile` turns the oracle's result
// into what the architecture gives, and the harness then compares that with
// ours as it compares everything else. Every row has a probe in
// lockstep_probe_test.cpp that shows the oracle's side of the difference.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "lockstep.hpp"

namespace korvel::emu::cpu::lockstep {

// What a row looks at.
struct StepView {
  const Instruction& instruction;
  const State& before;
  const Settings& settings;
  const StepResult& ours;
  // For a store-exclusive: the bytes at its address differ from the value
  // the load-exclusive that opened the monitor read (a plain store changed
  // them in between). Set by the runner that tracks it; false otherwise.
  bool marked_value_changed = false;
};

struct KnownDifference {
  const char* name;  // short, for counts and messages
  const char* what;  // what differs
  const char* why;   // why the architecture says ours is right
  bool (*applies)(const StepView& view, const StepResult& oracle);
  void (*reconcile)(const StepView& view, StepResult& oracle);
};

std::span<const KnownDifference> known_differences();

// Reconciles `oracle` by every row that applies to the step, in the
// table's order; the rows that did.
std::vector<const KnownDifference*> reconcile_known_differences(const StepView& view, StepResult& oracle);

// A load- or store-exclusive (LDREX, LDREXB, LDREXH, STREX, STREXB,
// STREXH) as it executes from `before`.
struct ExclusiveAccess {
  bool store = false;
  std::uint32_t address = 0;
  unsigned bytes = 0;     // 1, 2 or 4
  unsigned transfer = 0;  // Rt: loaded, or stored
  unsigned status = 0;    // Rd of a store-exclusive: 0 stored, 1 not
};
std::optional<ExclusiveAccess> exclusive_access(const Instruction& insn, const State& before);

// Whether the instruction's condition passes: the IT block's current
// condition, or always outside an IT block.
bool condition_passes(const State& before);

}  // namespace korvel::emu::cpu::lockstep
