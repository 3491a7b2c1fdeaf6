// Why a run of the machine (or the board) returned.
#pragma once

#include <string_view>

namespace korvel::emu {

enum class StopReason {
  TimeReached,    // the requested board time was reached
  Condition,      // the run_until condition became true
  StopRequested,  // request_stop() or the poll callback asked for it
  Breakpoint,     // about to execute an instruction at a breakpoint (or a BKPT instruction)
  Step,           // step() executed its instruction
  Watchpoint,     // an instruction made a data access a watchpoint matches (it has completed)
  Halted,         // the core locked up, or sleeps in WFI with nothing left that could wake it
                  // (Board::halt() also tells Error_Handler and the fault handlers apart)
  BusError,       // an access no model maps, or one a model refused (see fault())
  CpuError,       // the engine failed in a way the machine does not model (see fault())
};

// "time reached", "breakpoint", "bus error", ...
std::string_view to_string(StopReason reason);

}  // namespace korvel::emu
