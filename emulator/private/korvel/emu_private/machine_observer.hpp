// A view into a running Machine for the tests that hold its core against
// an oracle: its core, and an observer called before every instruction
// the core executes and at every peripheral access. Not API.
#pragma once

#include <cstdint>

#include "cpu/core.hpp"
#include "korvel/emu/machine.hpp"

namespace korvel::emu {

class InstructionObserver {
 public:
  virtual ~InstructionObserver() = default;
  // Before the instruction at `pc` runs (also one that will not, because
  // the run stops in front of it): the core's state is that after the
  // instruction before it, or after an exception entry or return.
  virtual void before_instruction(std::uint32_t pc) = 0;
  // A peripheral access the core made and the value read or written;
  // `ok` false: it was refused.
  virtual void peripheral_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write, bool ok) = 0;
};

cpu::Core& machine_core(Machine& machine);
// nullptr: none (the default).
void observe_instructions(Machine& machine, InstructionObserver* observer);

}  // namespace korvel::emu
