// The state of cycle-approximate time (Timing::Cycles): the cost model, the
// instruction hooked last, which is charged when the next one is known (its
// successor's PC tells a taken branch, its bus accesses where its data
// went), the IT block in progress, and the timing class of each halfword
// of flash, decoded once. The machine's cycle_clock.cpp charges them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel/emu_private/cycle_model.hpp"
#include "korvel/emu_private/thumb_timing.hpp"

namespace korvel::emu {

struct CycleClock {
  CycleModel model;

  // The instruction hooked last, not charged yet.
  bool pending = false;
  std::uint32_t pc = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  ThumbTiming timing;
  std::uint32_t dividend = 0;  // SDIV, UDIV: the operands read at its hook
  std::uint32_t divisor = 0;
  // The first address its bus callbacks saw. A load or store that none saw
  // was served by the engine itself: from flash.
  bool data_seen = false;
  std::uint32_t data_address = 0;

  // The IT block last hooked: [it_start, it_end) holds the IT and the
  // instructions it makes conditional. Condition-failed ones never reach
  // the code hook; a jump forward inside the block passes over them.
  std::uint32_t it_start = 0;
  std::uint32_t it_end = 0;

  // An exception return after which another exception is takeable at
  // once: the core chains into it, and the next entry is charged as a
  // tail-chain in place of the return and the entry. Should an instruction
  // run first after all (a breakpoint there), the return is charged to it.
  bool chain = false;
  bool chain_fp_frame = false;
  std::size_t chain_context = 0;

  // Per halfword of flash: the timing class, once `decoded`.
  std::vector<ThumbTiming> timings;
  std::vector<std::uint8_t> decoded;
};

}  // namespace korvel::emu
