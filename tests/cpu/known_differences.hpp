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

// Whether the instruction's condition passes: the IT block's current
// condition, or always outside an IT block.
bool condition_passes(const State& before);

}  // namespace korvel::emu::cpu::lockstep
