// The state of cycle-approximate time (Timing::Cycles): the cost model and
// whether the instruction hooked last is still to be charged. The
// machine's cycle_clock.cpp charges them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/emu_private/cycle_model.hpp"

namespace korvel::emu {

struct CycleClock {
  CycleModel model;

  // The instruction hooked last, charged once it has run.
  bool pending = false;

  // An exception return after which another exception is takeable at
  // once: the core chains into it, and the next entry is charged as a
  // tail-chain in place of the return and the entry. Should an instruction
  // run first after all (a breakpoint there), the return is charged to it.
  bool chain = false;
  bool chain_fp_frame = false;
  std::size_t chain_context = 0;
};

}  // namespace korvel::emu
