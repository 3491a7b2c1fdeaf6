// The campaign loop over generated programs, and its report.
#include "campaign.hpp"

#include <optional>

#include "instruction_generator.hpp"
#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Generates program after program from a seed, steps each on a Lockstep or on its oracle alone,
// and gathers the outcomes in a CampaignReport until the instruction target is met. A program is
// rebuilt from seed, index and length, which is how trace_campaign_program repeats a single one.
// exit_text gives the wording used both in the trace and as the key of the report's exits, so
// exits with the same wording share a count.
std::string exit_text(const ExitInfo& e) {
  switch (e.exit) {
    case Exit::Stopped: return "stopped";
    case Exit::Limit: return "length reached";
    case Exit::Svc: return "svc";
    case Exit::Breakpoint: return "breakpoint";
    case Exit::ExceptionReturn: return "exception return";
    case Exit::Sleep: return "sleep";
    case Exit::Watchpoint: return "watchpoint";
    // A fault leaves this switch instead of returning, so that the second one can name its cause.
    // For the other exits the fault field is not looked at.
    case Exit::Fault: break;
  }
  switch (e.fault) {
    case Fault::None: return "fault";
    case Fault::UndefinedInstruction: return "fault UNDEFINSTR";
    case Fault::InvalidState: return "fault INVSTATE";
    case Fault::Unaligned: return "fault UNALIGNED";
    case Fault::DivideByZero: return "fault DIVBYZERO";
    case Fault::NoCoprocessor: return "fault NOCP";
    case Fault::BusError: return "fault bus error";
    case Fault::FetchError: return "fault fetch error";
    case Fault::LazyStackingError: return "fault lazy stacking";
  }
  return "?";
}

// Unicorn 2.0.1 keeps a translation for every step that ends at an address
// of its own and reclaims them only when its code buffer is full; a few
// million such steps were seen to crash it there. So the campaign opens a
// fresh engine (a fresh Lockstep) every so many programs.
constexpr std::uint64_t kProgramsPerEngine = 4'000;

// Steps per program: its length, and a few more for the branches back.
std::uint64_t step_budget(const CampaignOptions& options) { return options.program_length + 8U; }

}  // namespace

Program campaign_program(std::uint64_t seed, std::uint64_t index, unsigned length) {
  // Neighbouring seeds start 0x100000001B3 apart, so their programs draw on different values until
  // an index reaches that distance; seed 1 with index 5 gives 0x100000001B8. The arithmetic is
  // unsigned and wraps.
  InstructionGenerator generator(Entropy(seed * 0x100000001B3ULL + index));
  return generator.program(length);
}

std::string trace_campaign_program(const CampaignOptions& options, std::uint64_t index) {
  Lockstep lockstep;
  const Program program = campaign_program(options.seed, index, options.program_length);
  (void)lockstep.load(program);
  std::string text;
  lockstep.set_step_observer([&](const Instruction& insn, const State& before, const StepOutcome& outcome) {
    text += format_hex(insn.address) + " " + format_hex(insn.bits()) + " " + lockstep.core().disassemble(insn.address) +
            ": " + exit_text(outcome.exit);
    for (const KnownDifference* row : outcome.accepted) {
      text += std::string(" [") + row->name + "]";
    }
    text += "\n   ";
    for (std::size_t i = 0; i < 16; ++i) {
      text += " " + format_hex(before.r[i]);
    }
    text += " xpsr " + format_hex(before.xpsr()) + " control " + format_hex(before.control) + "\n";
  });
  // This takes the whole step budget, while run_campaign may cut its last program short at the
  // instruction target, so the trace of that one can go further.
  const RunSummary run = lockstep.run(step_budget(options), true);
  if (run.left_code) {
    text += "left the program's code at " + format_hex(lockstep.core().state().r[15]) + "\n";
  }
  if (run.unpredictable) {
    text += "stopped before operands the architecture leaves open\n";
  }
  if (run.mismatch) {
    text += run.mismatch->message() + "\n";
  }
  return text;
}

CampaignReport run_campaign(const CampaignOptions& options) {
  CampaignReport report;
  std::optional<Lockstep> engine;
  while (report.instructions < options.instructions) {
    // Holds for the first program too, as 0 is a multiple, so the optional is filled before it is
    // dereferenced below.
    if (report.programs % kProgramsPerEngine == 0U) {
      engine.emplace();
    }
    Lockstep& lockstep = *engine;
    const Program program = campaign_program(options.seed, report.programs, options.program_length);
    ++report.programs;
    (void)lockstep.load(program);
    // With 10 instructions left and a step budget of 32, the program is given 10 steps, to end the
    // campaign at its target.
    const std::uint64_t budget =
        std::min<std::uint64_t>(step_budget(options), options.instructions - report.instructions);
    if (options.oracle_only) {
      ExitInfo last;
      for (std::uint64_t k = 0; k < budget; ++k) {
        const OracleStep step = lockstep.oracle().step();
        ++report.instructions;
        last = step.exit;
        // A retired step, an SVC and a sleep lead on to the next step; other exits end the
        // program. If the budget runs out first, the program is counted under the exit of its last
        // step.
        if (step.exit.exit != Exit::Limit && step.exit.exit != Exit::Svc && step.exit.exit != Exit::Sleep) {
          break;
        }
      }
      ++report.exits[exit_text(last)];
      continue;  // (the oracle alone: one exit per program)
    }
    const RunSummary run = lockstep.run(budget, true);
    report.instructions += run.instructions;
    for (const KnownDifference* row : run.accepted) {
      ++report.accepted[row->name];
    }
    if (run.mismatch) {
      ++report.mismatches;
      ++report.mismatch_fields[run.mismatch->field];
      // The counts above take in each mismatch, and the limit applies to the details alone. Both
      // vectors grow together because summary() pairs them by position; the index is programs - 1
      // since the counter was raised before the run.
      if (report.examples.size() < options.mismatches_kept) {
        report.examples.push_back(*run.mismatch);
        report.example_programs.push_back(report.programs - 1U);
      }
      ++report.exits["mismatch"];
    }
    for (const ExitInfo& e : run.exits) {
      ++report.exits[exit_text(e)];
    }
    if (run.left_code) {
      ++report.exits["left the program's code"];
    }
    if (run.unpredictable) {
      ++report.exits["stopped before operands the architecture leaves open"];
    }
  }
  return report;
}

std::string CampaignReport::summary() const {
  std::string text = "instructions compared: " + std::to_string(instructions) + "\nprograms: " +
                     std::to_string(programs) + "\ndifferences (programs ending in a mismatch): " +
                     std::to_string(mismatches) + "\n";
  for (const auto& [field, count] : mismatch_fields) {
    text += "  field " + field + ": " + std::to_string(count) + "\n";
  }
  text += "accepted known differences:\n";
  for (const auto& [row, count] : accepted) {
    text += "  " + row + ": " + std::to_string(count) + "\n";
  }
  text += "exits:\n";
  for (const auto& [how, count] : exits) {
    text += "  " + how + ": " + std::to_string(count) + "\n";
  }
  for (std::size_t i = 0; i < examples.size(); ++i) {
    text += "program " + std::to_string(example_programs[i]) + ": " + examples[i].message() + "\n";
  }
  return text;
}

}  // namespace korvel::emu::cpu::lockstep
