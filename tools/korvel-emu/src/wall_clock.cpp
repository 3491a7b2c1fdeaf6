/*
 * Maps wall time to board time through a pair of anchors that stand for the same instant and must
 * move together.
 */
#include "wall_clock.hpp"

namespace korvel::emu_cli {
namespace {

Time ticks_of(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  // 72 ticks last 125 ns, so 1000 ns gives 576. Dividing first keeps the product from overflowing.
  return ns / 125U * 72U + (ns % 125U) * 72U / 125U;
}

}  // namespace

void WallClock::anchor(Time board_now) {
  wall_anchor_ = Clock::now();
  board_anchor_ = board_now;
}

Time WallClock::board_target(Time board_now) {
  Time target = board_anchor_ + ticks_of(Clock::now() - wall_anchor_);
  if (target > board_now + kMaxLag) {
    // Behind by more than the allowed lag: carry on from here in real time.
    board_anchor_ = board_now + kMaxLag;
    wall_anchor_ = Clock::now();
    target = board_anchor_;
  }
  return target;
}

std::chrono::nanoseconds WallClock::until(Time board_time) const {
  // Times are unsigned, so without this test the subtraction below would wrap to a huge wait.
  if (board_time <= board_anchor_) return std::chrono::nanoseconds{0};
  const auto due = wall_anchor_ + std::chrono::nanoseconds(to_nanoseconds(board_time - board_anchor_));
  const auto left = due - Clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds{0};
}

}  // namespace korvel::emu_cli
