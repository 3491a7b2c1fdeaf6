#include "korvel/emu/system_control.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace korvel::emu {
namespace {

using namespace exception;

constexpr std::uint32_t kSysTickCsr = 0x010U;
constexpr std::uint32_t kSysTickRvr = 0x014U;
constexpr std::uint32_t kSysTickCvr = 0x018U;
constexpr std::uint32_t kIser = 0x100U;
constexpr std::uint32_t kIcer = 0x180U;
constexpr std::uint32_t kIspr = 0x200U;
constexpr std::uint32_t kIcpr = 0x280U;
constexpr std::uint32_t kIabr = 0x300U;
constexpr std::uint32_t kIpr = 0x400U;
constexpr std::uint32_t kIprEnd = kIpr + 240U;
constexpr std::uint32_t kCpuidOff = 0xD00U;
constexpr std::uint32_t kIcsr = 0xD04U;
constexpr std::uint32_t kVtor = 0xD08U;
constexpr std::uint32_t kAircr = 0xD0CU;
constexpr std::uint32_t kScr = 0xD10U;
constexpr std::uint32_t kCcr = 0xD14U;
constexpr std::uint32_t kShpr = 0xD18U;
constexpr std::uint32_t kShprEnd = 0xD24U;
constexpr std::uint32_t kShcsr = 0xD24U;
constexpr std::uint32_t kCfsr = 0xD28U;
constexpr std::uint32_t kHfsr = 0xD2CU;
constexpr std::uint32_t kCpacr = 0xD88U;
constexpr std::uint32_t kIctr = 0x004U;
constexpr std::uint32_t kStir = 0xF00U;

constexpr std::uint32_t kCsrEnable = 1U << 0U;
constexpr std::uint32_t kCsrTickint = 1U << 1U;
constexpr std::uint32_t kCsrClksource = 1U << 2U;
constexpr std::uint32_t kCsrCountflag = 1U << 16U;

constexpr std::uint32_t kIcsrNmiPendSet = 1U << 31U;
constexpr std::uint32_t kIcsrPendSvSet = 1U << 28U;
constexpr std::uint32_t kIcsrPendSvClr = 1U << 27U;
constexpr std::uint32_t kIcsrPendStSet = 1U << 26U;
constexpr std::uint32_t kIcsrPendStClr = 1U << 25U;
constexpr std::uint32_t kIcsrReadOnly = (1U << 23U) | (1U << 22U) | (0x1FFU << 12U) | (1U << 11U) | 0x1FFU;

// SHCSR: active and pended bits by exception, and the fault enables.
constexpr std::uint32_t kShcsrEnables = (1U << 16U) | (1U << 17U) | (1U << 18U);

std::string hex(std::uint32_t v) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned d = (v >> static_cast<unsigned>(shift)) & 0xFU;
    if (d != 0U || started || shift == 0) {
      s += digits[d];
      started = true;
    }
  }
  return s;
}

AccessError refuse(std::string_view reg, const std::string& text) {
  return AccessError{"SCS " + std::string(reg) + ": " + text};
}

bool is_system_configurable(unsigned e) {
  return e == kMemManage || e == kBusFault || e == kUsageFault || e == kSvCall || e == kDebugMonitor ||
         e == kPendSv || e == kSysTick;
}

}  // namespace

SystemControl::SystemControl(Scheduler& scheduler) : scheduler_(scheduler) {}

void SystemControl::reset() {
  if (st_event_) {
    scheduler_.cancel(*st_event_);
    st_event_.reset();
  }
  irq_enabled_ = {};
  irq_pending_ = {};
  irq_line_ = {};
  irq_active_ = {};
  priority_ = {};
  active_ = {};
  system_pending_ = {};
  nesting_ = 0;
  stack_ = {};
  vtor_ = 0;
  prigroup_ = 0;
  scr_ = 0;
  ccr_ = 0x200U;
  shcsr_enables_ = 0;
  cfsr_ = 0;
  hfsr_ = 0;
  cpacr_ = 0;
  st_ctrl_ = 0;
  st_countflag_ = false;
  st_reload_ = 0;
  st_value_ = 0;
  st_zero_ = 0;
  changed();
}

// --- exception state -------------------------------------------------------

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
void SystemControl::record_forced_hard_fault() { hfsr_ |= 1U << 30U; }

// --- SysTick -------------------------------------------------------------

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

// --- registers -------------------------------------------------------------

std::uint32_t SystemControl::icsr() const {
  std::uint32_t v = current() & 0x1FFU;
  if (nesting_ <= 1U) {
    v |= 1U << 11U;  // RETTOBASE
  }
  v |= (highest_pending() & 0x1FFU) << 12U;
  for (unsigned w = 0; w < kIrqWords; ++w) {
    if (irq_pending_[w] != 0U) {
      v |= 1U << 22U;  // ISRPENDING
    }
  }
  if (system_pending_[kNmi]) {
    v |= kIcsrNmiPendSet;
  }
  if (system_pending_[kPendSv]) {
    v |= kIcsrPendSvSet;
  }
  if (system_pending_[kSysTick]) {
    v |= kIcsrPendStSet;
  }
  return v;
}

std::uint32_t SystemControl::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  v |= active_[kMemManage] ? 1U << 0U : 0U;
  v |= active_[kBusFault] ? 1U << 1U : 0U;
  v |= active_[kUsageFault] ? 1U << 3U : 0U;
  v |= active_[kSvCall] ? 1U << 7U : 0U;
  v |= active_[kDebugMonitor] ? 1U << 8U : 0U;
  v |= active_[kPendSv] ? 1U << 10U : 0U;
  v |= active_[kSysTick] ? 1U << 11U : 0U;
  v |= system_pending_[kUsageFault] ? 1U << 12U : 0U;
  v |= system_pending_[kMemManage] ? 1U << 13U : 0U;
  v |= system_pending_[kBusFault] ? 1U << 14U : 0U;
  v |= system_pending_[kSvCall] ? 1U << 15U : 0U;
  return v;
}

ReadResult SystemControl::read(std::uint32_t offset, unsigned width) {
  if ((offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd)) {
    return read_bytes(offset, width);
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return AccessError{"SCS: " + std::to_string(width) + "-byte read at offset " + hex(offset) +
                       " (only word accesses here)"};
  }
  return read_word(offset);
}

WriteResult SystemControl::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if ((offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd)) {
    return write_bytes(offset, width, value);
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return AccessError{"SCS: " + std::to_string(width) + "-byte write at offset " + hex(offset) +
                       " (only word accesses here)"};
  }
  return write_word(offset, value);
}

ReadResult SystemControl::read_word(std::uint32_t offset) {
  if (offset >= kIser && offset < kIser + 0x20U) {
    const unsigned w = (offset - kIser) / 4U;
    return w < kIrqWords ? irq_enabled_[w] : 0U;
  }
  if (offset >= kIcer && offset < kIcer + 0x20U) {
    const unsigned w = (offset - kIcer) / 4U;
    return w < kIrqWords ? irq_enabled_[w] : 0U;
  }
  if (offset >= kIspr && offset < kIspr + 0x20U) {
    const unsigned w = (offset - kIspr) / 4U;
    return w < kIrqWords ? irq_pending_[w] : 0U;
  }
  if (offset >= kIcpr && offset < kIcpr + 0x20U) {
    const unsigned w = (offset - kIcpr) / 4U;
    return w < kIrqWords ? irq_pending_[w] : 0U;
  }
  if (offset >= kIabr && offset < kIabr + 0x20U) {
    const unsigned w = (offset - kIabr) / 4U;
    return w < kIrqWords ? irq_active_[w] : 0U;
  }
  switch (offset) {
    case kIctr:
      return (kIrqCount + 31U) / 32U - 1U;
    case kSysTickCsr: {
      const std::uint32_t v = st_ctrl_ | (st_countflag_ ? kCsrCountflag : 0U);
      st_countflag_ = false;  // COUNTFLAG clears when read
      return v;
    }
    case kSysTickRvr:
      return st_reload_;
    case kSysTickCvr:
      return systick_value();
    case kCpuidOff:
      return kCpuid;
    case kIcsr:
      return icsr();
    case kVtor:
      return vtor_;
    case kAircr:
      return 0xFA050000U | (prigroup_ << 8U);
    case kScr:
      return scr_;
    case kCcr:
      return ccr_;
    case kShcsr:
      return shcsr();
    case kCfsr:
      return cfsr_;
    case kHfsr:
      return hfsr_;
    case kCpacr:
      return cpacr_;
    default:
      return AccessError{"SCS: read of offset " + hex(offset) + " (address " + hex(kBase + offset) +
                         "), a register this board does not model"};
  }
}

WriteResult SystemControl::write_word(std::uint32_t offset, std::uint32_t value) {
  auto irq_bits = [&](std::uint32_t base, const char* reg) -> std::optional<unsigned> {
    const unsigned w = (offset - base) / 4U;
    const std::uint32_t exists = w < kIrqWords - 1U ? 0xFFFFFFFFU
                                 : w == kIrqWords - 1U ? ((1U << (kIrqCount % 32U)) - 1U)
                                                       : 0U;
    if ((value & ~exists) != 0U) {
      (void)reg;
      return std::nullopt;
    }
    return w;
  };
  auto bad_irq = [&](const char* reg) {
    const unsigned w = (offset & 0x7FU) / 4U;
    return refuse(std::string(reg) + std::to_string(w),
                  "write of " + hex(value) + " names interrupts this chip does not have (it has 0 to 81)");
  };
  if (offset >= kIser && offset < kIser + 0x20U) {
    auto w = irq_bits(kIser, "ISER");
    if (!w) {
      return bad_irq("ISER");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_enabled_[*w] |= value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIcer && offset < kIcer + 0x20U) {
    auto w = irq_bits(kIcer, "ICER");
    if (!w) {
      return bad_irq("ICER");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_enabled_[*w] &= ~value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIspr && offset < kIspr + 0x20U) {
    auto w = irq_bits(kIspr, "ISPR");
    if (!w) {
      return bad_irq("ISPR");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_pending_[*w] |= value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIcpr && offset < kIcpr + 0x20U) {
    auto w = irq_bits(kIcpr, "ICPR");
    if (!w) {
      return bad_irq("ICPR");
    }
    if (*w < kIrqWords && value != 0U) {
      // A line that is still high keeps its interrupt pending.
      irq_pending_[*w] &= ~(value & ~(irq_line_[*w] & ~irq_active_[*w]));
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIabr && offset < kIabr + 0x20U) {
    return refuse("IABR" + std::to_string((offset - kIabr) / 4U), "write to a read-only register");
  }
  switch (offset) {
    case kSysTickCsr: {
      if ((value & ~(kCsrEnable | kCsrTickint | kCsrClksource)) != 0U) {
        return refuse("SYST_CSR", "write of 1 to read-only or reserved bits " +
                                      hex(value & ~(kCsrEnable | kCsrTickint | kCsrClksource)));
      }
      const bool was_running = (st_ctrl_ & kCsrEnable) != 0U;
      const std::uint32_t v = systick_value();
      st_ctrl_ = value;
      const bool running = (value & kCsrEnable) != 0U;
      if (running) {
        systick_restart(v);  // also re-bases a change of CLKSOURCE
      } else if (was_running) {
        st_value_ = v;
        if (st_event_) {
          scheduler_.cancel(*st_event_);
          st_event_.reset();
        }
      }
      return std::nullopt;
    }
    case kSysTickRvr:
      if ((value & 0xFF000000U) != 0U) {
        return refuse("SYST_RVR", "write of " + hex(value) + " sets reserved bits 31:24 (RELOAD has 24 bits)");
      }
      st_reload_ = value;
      if ((st_ctrl_ & kCsrEnable) != 0U && !st_event_) {
        systick_restart(systick_value());
      }
      return std::nullopt;
    case kSysTickCvr:
      st_countflag_ = false;
      st_value_ = 0;
      if ((st_ctrl_ & kCsrEnable) != 0U) {
        systick_restart(0);
      }
      return std::nullopt;
    case kIcsr: {
      const std::uint32_t known = kIcsrNmiPendSet | kIcsrPendSvSet | kIcsrPendSvClr | kIcsrPendStSet |
                                  kIcsrPendStClr | kIcsrReadOnly;
      if ((value & ~known) != 0U) {
        return refuse("ICSR", "write of 1 to reserved bits " + hex(value & ~known));
      }
      if (((value & kIcsrPendSvSet) != 0U && (value & kIcsrPendSvClr) != 0U) ||
          ((value & kIcsrPendStSet) != 0U && (value & kIcsrPendStClr) != 0U)) {
        return refuse("ICSR", "write of " + hex(value) + " both sets and clears one pending bit");
      }
      if ((value & kIcsrNmiPendSet) != 0U) {
        system_pending_[kNmi] = true;
      }
      if ((value & kIcsrPendSvSet) != 0U) {
        system_pending_[kPendSv] = true;
      }
      if ((value & kIcsrPendSvClr) != 0U) {
        system_pending_[kPendSv] = false;
      }
      if ((value & kIcsrPendStSet) != 0U) {
        system_pending_[kSysTick] = true;
      }
      if ((value & kIcsrPendStClr) != 0U) {
        system_pending_[kSysTick] = false;
      }
      changed();
      return std::nullopt;
    }
    case kVtor:
      if ((value & ~0x3FFFFF80U) != 0U) {
        return refuse("VTOR", "write of " + hex(value) + ": TBLOFF is bits 29:7, the table is 128-byte aligned");
      }
      vtor_ = value;
      return std::nullopt;
    case kAircr: {
      if ((value >> 16U) != 0x05FAU) {
        return refuse("AIRCR", "write of " + hex(value) + " without the key 0x05FA in VECTKEY (the chip ignores it)");
      }
      const std::uint32_t rest = value & 0xFFFFU;
      if ((rest & 0x7U) != 0U) {
        return refuse("AIRCR", "write of " + hex(value) + " requests a reset (VECTRESET, VECTCLRACTIVE or SYSRESETREQ), which this board does not model");
      }
      if ((rest & ~0x700U) != 0U) {
        return refuse("AIRCR", "write of 1 to read-only or reserved bits " + hex(rest & ~0x700U));
      }
      prigroup_ = (rest >> 8U) & 7U;
      changed();
      return std::nullopt;
    }
    case kScr:
      if ((value & ~0x16U) != 0U) {
        return refuse("SCR", "write of 1 to reserved bits " + hex(value & ~0x16U));
      }
      if ((value & 0x2U) != 0U) {
        return refuse("SCR", "SLEEPONEXIT is not modelled");
      }
      scr_ = value;
      return std::nullopt;
    case kCcr:
      if (value != ccr_) {
        return refuse("CCR", "write of " + hex(value) + " changes the configuration (" + hex(ccr_) +
                                 " at reset), which this board does not model");
      }
      return std::nullopt;
    case kShcsr: {
      const std::uint32_t state = shcsr() & ~kShcsrEnables;
      if ((value & ~kShcsrEnables) != state) {
        return refuse("SHCSR", "write of " + hex(value) + " changes active or pended bits (only the fault enables may be written)");
      }
      shcsr_enables_ = value & kShcsrEnables;
      changed();
      return std::nullopt;
    }
    case kCfsr:
      cfsr_ &= ~value;
      return std::nullopt;
    case kHfsr:
      hfsr_ &= ~value;
      return std::nullopt;
    case kCpacr:
      if ((value & ~(0xFU << 20U)) != 0U) {
        return refuse("CPACR", "write of 1 to reserved bits " + hex(value & ~(0xFU << 20U)) + " (only CP10 and CP11 exist)");
      }
      cpacr_ = value;
      return std::nullopt;
    case kStir:
      if (value >= kIrqCount) {
        return refuse("STIR", "write of " + std::to_string(value) + ": this chip has interrupts 0 to 81");
      }
      pend(kFirstIrq + value);
      return std::nullopt;
    case kCpuidOff:
    case kIctr:
      return refuse(offset == kCpuidOff ? "CPUID" : "ICTR", "write to a read-only register");
    default:
      return AccessError{"SCS: write of " + hex(value) + " to offset " + hex(offset) + " (address " +
                         hex(kBase + offset) + "), a register this board does not model"};
  }
}

ReadResult SystemControl::read_bytes(std::uint32_t offset, unsigned width) const {
  if ((width != 1U && width != 2U && width != 4U) || (offset % width) != 0U) {
    return AccessError{"SCS: unaligned " + std::to_string(width) + "-byte read at offset " + hex(offset)};
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t off = offset + i;
    unsigned e = 0;
    if (off >= kIpr && off < kIprEnd) {
      e = kFirstIrq + (off - kIpr);
      if (e >= kCount) {
        continue;  // beyond the chip's interrupts: reads 0
      }
    } else {
      e = 4U + (off - kShpr);
      if (!is_system_configurable(e)) {
        continue;
      }
    }
    v |= static_cast<std::uint32_t>(priority_[e]) << (8U * i);
  }
  return v;
}

WriteResult SystemControl::write_bytes(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if ((width != 1U && width != 2U && width != 4U) || (offset % width) != 0U) {
    return AccessError{"SCS: unaligned " + std::to_string(width) + "-byte write at offset " + hex(offset)};
  }
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t off = offset + i;
    const std::uint32_t byte = (value >> (8U * i)) & 0xFFU;
    const bool ipr = off >= kIpr && off < kIprEnd;
    const unsigned e = ipr ? kFirstIrq + (off - kIpr) : 4U + (off - kShpr);
    const std::string reg = ipr ? "IPR of interrupt " + std::to_string(e - kFirstIrq)
                                : "SHPR byte of exception " + std::to_string(e);
    if ((ipr && e >= kCount) || (!ipr && !is_system_configurable(e))) {
      if (byte != 0U) {
        return refuse(reg, "write of " + hex(byte) + " to a priority that does not exist");
      }
      continue;
    }
    if ((byte & 0x0FU) != 0U) {
      return refuse(reg, "write of " + hex(byte) + ": only the top 4 priority bits are implemented");
    }
    priority_[e] = static_cast<std::uint8_t>(byte);
  }
  changed();
  return std::nullopt;
}

}  // namespace korvel::emu
