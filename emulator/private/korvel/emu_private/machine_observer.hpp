// A view into a running Machine for the tests that hold its core against
// an oracle: its core, and an observer told of every instruction the core
// completes and of every peripheral access. Not API.
#pragma once

#include <cstdint>

#include "cpu/core.hpp"
#include "korvel/emu/machine.hpp"

namespace korvel::emu {

class InstructionObserver {
 public:
  virtual ~InstructionObserver() = default;
  // The instruction at `pc` completed: the core's state is that right
  // after it, before any exception entry or return the machine makes
  // (Machine::on_exception tells of those). `exit` is what the core
  // reported after it: Exit::Limit when it went on to the next
  // instruction, else the exit that ended its run (an SVC, an exception
  // return, a sleep). An instruction that faulted or that the run stopped
  // in front of is not reported here.
  virtual void retired(std::uint32_t pc, const cpu::ExitInfo& exit) = 0;
  // The instruction at `pc` raised the synchronous fault `exit` and did
  // not execute: the core's state is that before it (a multiple load or
  // store may have written memory), before the machine takes the fault.
  virtual void faulted(std::uint32_t pc, const cpu::ExitInfo& exit) = 0;
  // A peripheral access of the instruction under way and the value read
  // or written; `ok` false: it was refused.
  virtual void peripheral_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write, bool ok) = 0;
};

cpu::Core& machine_core(Machine& machine);
// nullptr: none (the default).
void observe_instructions(Machine& machine, InstructionObserver* observer);

}  // namespace korvel::emu
