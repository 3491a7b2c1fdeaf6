// Pacing board time to the wall clock: the board may run up to the board
// time that corresponds to "now" on the wall; when it is ahead, the loop
// sleeps. A board that falls far behind (a slow or loaded host) does not
// race to catch up afterwards: the mapping is moved instead.
#pragma once

#include <chrono>
#include <cstdint>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu_cli {

using korvel::emu::Time;

class WallClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Board time `board_now` corresponds to the wall clock now.
  void anchor(Time board_now);
  // The board time that corresponds to the wall clock now; re-anchors when
  // `board_now` lags more than kMaxLag behind it.
  Time board_target(Time board_now);
  // How long until the wall clock reaches `board_time` (0 if it has).
  std::chrono::nanoseconds until(Time board_time) const;

  static constexpr Time kMaxLag = korvel::emu::kTicksPerSecond / 10;  // 100 ms of board time

 private:
  Clock::time_point wall_anchor_{};
  Time board_anchor_ = 0;
};

constexpr std::uint64_t to_nanoseconds(Time ticks) {
  // 576 ticks per microsecond: ns = ticks * 125 / 72, without overflow for
  // any board time below about 4 years.
  return ticks / 72U * 125U + (ticks % 72U) * 125U / 72U;
}

}  // namespace korvel::emu_cli
