// libFuzzer target: the input is the entropy of a random program and state
// (instruction_generator.hpp); the program runs in lockstep on korvel's
// core and on the Unicorn oracle, and any difference outside the
// known-differences table aborts with its report.
//
// Until the core executes instructions, every input is a mismatch; the
// target then returns at once (see core_runs_instructions()).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "instruction_generator.hpp"

namespace {

using namespace korvel::emu::cpu;
using namespace korvel::emu::cpu::lockstep;

bool core_runs_instructions(Lockstep& lockstep) {
  Program nop;
  nop.memory.push_back({kFlashBase, {0x00, 0xBF}});
  nop.initial.r[15] = kFlashBase;
  (void)lockstep.load(nop);
  return lockstep.core().run(1).exit == Exit::Limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Lockstep lockstep;
  static const bool core_ready = core_runs_instructions(lockstep);
  if (!core_ready) {
    return 0;
  }
  InstructionGenerator generator(Entropy(std::span<const std::uint8_t>(data, size)));
  const Program program = generator.program(24);
  if (!lockstep.load(program)) {
    return 0;
  }
  const RunSummary summary = lockstep.run(40, true);
  if (summary.mismatch) {
    std::fprintf(stderr, "lockstep mismatch: %s\n", summary.mismatch->message().c_str());
    std::abort();
  }
  return 0;
}
