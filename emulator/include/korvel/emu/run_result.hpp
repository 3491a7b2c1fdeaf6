// What a run of the machine (or the board) returns.
#pragma once

#include <cstdint>

#include "korvel/emu/stop_reason.hpp"
#include "korvel/emu/time.hpp"

namespace korvel::emu {

struct RunResult {
  StopReason reason = StopReason::TimeReached;
  Time time = 0;         // board time when the run returned
  std::uint32_t pc = 0;  // the next instruction to execute
};

}  // namespace korvel::emu
