// SysTick: a 24-bit down-counter on the core clock or HCLK/8, kept as the
// time it next reaches 0 and one scheduled event per period; it pends the
// SysTick exception when TICKINT is set.
#include "korvel/emu/system_control.hpp"

#include <algorithm>
#include <bit>

#include "system_control_registers.hpp"

namespace korvel::emu {

using namespace scs;

void SystemControl::set_core_clock(std::uint32_t hz) {
  if (hz == core_hz_ || hz == 0U) {
    return;
  }
  if ((st_ctrl_ & kCsrEnable) != 0U) {
    const std::uint32_t v = systick_value();
    core_hz_ = hz;
    systick_restart(v);
  } else {
    core_hz_ = hz;
  }
}

Time SystemControl::systick_tick() const {
  const Time core = ticks_per_cycle(core_hz_);
  return (st_ctrl_ & kCsrClksource) != 0U ? core : core * 8U;
}

std::uint32_t SystemControl::systick_value() const {
  if ((st_ctrl_ & kCsrEnable) == 0U) {
    return st_value_;
  }
  const Time t = scheduler_.now();
  const Time tick = systick_tick();
  if (t >= st_zero_) {
    return 0;
  }
  const Time remaining = (st_zero_ - t + tick - 1U) / tick;
  return remaining > st_reload_ ? 0U : static_cast<std::uint32_t>(remaining);
}

void SystemControl::systick_restart(std::uint32_t value_now) {
  if (st_event_) {
    scheduler_.cancel(*st_event_);
    st_event_.reset();
  }
  const Time tick = systick_tick();
  const Time now = scheduler_.now();
  if (value_now == 0U) {
    if (st_reload_ == 0U) {
      return;  // the counter stays at 0
    }
    st_zero_ = now + (static_cast<Time>(st_reload_) + 1U) * tick;
  } else {
    st_zero_ = now + static_cast<Time>(value_now) * tick;
  }
  st_event_ = scheduler_.at(st_zero_, [this] { systick_expired(); });
}

void SystemControl::systick_expired() {
  st_event_.reset();
  st_countflag_ = true;
  if ((st_ctrl_ & kCsrTickint) != 0U) {
    pend(kSysTick);
  }
  if (st_reload_ != 0U) {
    st_zero_ += (static_cast<Time>(st_reload_) + 1U) * systick_tick();
    st_event_ = scheduler_.at(st_zero_, [this] { systick_expired(); });
  }
}

}  // namespace korvel::emu
