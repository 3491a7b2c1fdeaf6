// The NVIC's exception state: device interrupt lines, pending, enabled and
// active exceptions, priorities and grouping, which exception is taken
// next, entry and return bookkeeping, and the fault status the core
// records.
#include "korvel/emu/system_control.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "system_control_registers.hpp"

namespace korvel::emu {

using namespace scs;

void SystemControl::set_level(unsigned irq_number, bool high) {
  if (irq_number >= kIrqCount) {
    return;
  }
  const unsigned w = irq_number / 32U;
  const std::uint32_t bit = 1U << (irq_number % 32U);
  const std::uint32_t before = irq_line_[w];
  irq_line_[w] = high ? (before | bit) : (before & ~bit);
  if (high && (irq_active_[w] & bit) == 0U) {
    irq_pending_[w] |= bit;
  }
  if (irq_line_[w] != before) {
    changed();
  }
}

void SystemControl::pend(unsigned e) {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    if (n < kIrqCount) {
      irq_pending_[n / 32U] |= 1U << (n % 32U);
    }
  } else {
    system_pending_[e] = true;
  }
  changed();
}

bool SystemControl::pending(unsigned e) const {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    return n < kIrqCount && (irq_pending_[n / 32U] & (1U << (n % 32U))) != 0U;
  }
  return system_pending_[e];
}

bool SystemControl::active(unsigned e) const { return e < kCount && active_[e]; }

bool SystemControl::enabled(unsigned e) const {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    return n < kIrqCount && (irq_enabled_[n / 32U] & (1U << (n % 32U))) != 0U;
  }
  return true;
}

int SystemControl::priority(unsigned e) const {
  switch (e) {
    case kReset:
      return -3;
    case kNmi:
      return -2;
    case kHardFault:
      return -1;
    default:
      return priority_[e];
  }
}

int SystemControl::group_of(std::uint32_t value) const {
  const std::uint32_t mask = (0xFFU << (prigroup_ + 1U)) & 0xFFU;
  return static_cast<int>(value & mask);
}

int SystemControl::group_priority(unsigned e) const {
  const int p = priority(e);
  return p < 0 ? p : group_of(static_cast<std::uint32_t>(p));
}

int SystemControl::active_priority() const {
  int best = kThreadPriority;
  for (unsigned i = 0; i < nesting_; ++i) {
    best = std::min(best, group_priority(stack_[i]));
  }
  return best;
}

unsigned SystemControl::highest_pending() const {
  // Asked before nearly every pass the idle skip repeats, and mostly
  // nothing is pending: the flags as two words first.
  static_assert(sizeof system_pending_ == 2U * sizeof(std::uint64_t));
  std::array<std::uint64_t, 2> system{};
  std::memcpy(system.data(), system_pending_.data(), sizeof system);
  std::uint32_t irqs = 0;
  for (unsigned w = 0; w < kIrqWords; ++w) {
    irqs |= irq_pending_[w] & irq_enabled_[w];
  }
  if ((system[0] | system[1]) == 0U && irqs == 0U) {
    return 0;
  }
  unsigned best = 0;
  int best_group = 0;
  int best_prio = 0;
  auto consider = [&](unsigned e) {
    const int g = group_priority(e);
    const int p = priority(e);
    if (best == 0 || g < best_group || (g == best_group && p < best_prio)) {
      best = e;
      best_group = g;
      best_prio = p;
    }
  };
  for (unsigned e = kNmi; e < kFirstIrq; ++e) {
    if (system_pending_[e]) {
      consider(e);
    }
  }
  for (unsigned w = 0; w < kIrqWords; ++w) {
    std::uint32_t bits = irq_pending_[w] & irq_enabled_[w];
    while (bits != 0U) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1U;
      consider(kFirstIrq + w * 32U + b);
    }
  }
  return best;
}

unsigned SystemControl::takeable(int execution_priority) const {
  const unsigned e = highest_pending();
  if (e != 0 && group_priority(e) < execution_priority) {
    return e;
  }
  return 0;
}

void SystemControl::activate(unsigned e) {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    irq_pending_[n / 32U] &= ~(1U << (n % 32U));
    irq_active_[n / 32U] |= 1U << (n % 32U);
  } else {
    system_pending_[e] = false;
  }
  active_[e] = true;
  stack_[nesting_++] = e;
  changed();
}

void SystemControl::deactivate(unsigned e) {
  if (e >= kCount || !active_[e]) {
    return;
  }
  active_[e] = false;
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    const std::uint32_t bit = 1U << (n % 32U);
    irq_active_[n / 32U] &= ~bit;
    if ((irq_line_[n / 32U] & bit) != 0U) {
      irq_pending_[n / 32U] |= bit;  // level still high: pending again
    }
  }
  for (unsigned i = nesting_; i > 0; --i) {
    if (stack_[i - 1] == e) {
      std::copy(stack_.begin() + i, stack_.begin() + nesting_, stack_.begin() + (i - 1));
      --nesting_;
      break;
    }
  }
  changed();
}

unsigned SystemControl::current() const { return nesting_ == 0 ? 0 : stack_[nesting_ - 1]; }

bool SystemControl::fault_enabled(unsigned e) const {
  switch (e) {
    case kMemManage:
      return (shcsr_enables_ & (1U << 16U)) != 0U;
    case kBusFault:
      return (shcsr_enables_ & (1U << 17U)) != 0U;
    case kUsageFault:
      return (shcsr_enables_ & (1U << 18U)) != 0U;
    default:
      return false;
  }
}

void SystemControl::record_usage_fault(std::uint32_t ufsr_bits) { cfsr_ |= ufsr_bits << 16U; }
void SystemControl::record_bus_fault(std::uint32_t bfsr_bits) { cfsr_ |= (bfsr_bits & 0xFFU) << 8U; }
void SystemControl::record_forced_hard_fault() { hfsr_ |= 1U << 30U; }

}  // namespace korvel::emu
