// SysTick: its register table, the counter kept as the time it next
// reaches 0, and one scheduled event per period.
#include "korvel/emu/scs/systick.hpp"

#include <utility>

#include "korvel/emu/hex.hpp"

namespace korvel::emu::scs {

namespace {

// clang-format off
constexpr ScsRegister<SysTick> kRegisters[] = {
  // name        offset          words widths     reset read           write              pure
  {"SYST_CSR",   SysTick::kCsr,  1,    kWordOnly, 0U,   &SysTick::csr, &SysTick::set_csr, false},
  {"SYST_RVR",   SysTick::kRvr,  1,    kWordOnly, 0U,   &SysTick::rvr, &SysTick::set_rvr, false},
  {"SYST_CVR",   SysTick::kCvr,  1,    kWordOnly, 0U,   &SysTick::cvr, &SysTick::set_cvr, false},
};
// clang-format on

enum Index : unsigned { CSR, RVR, CVR };

// A write with any bit set outside these three is refused whole by set_csr, so ctrl_ never holds
// another bit.
constexpr std::uint32_t kCsrWritable = SysTick::kCsrEnable | SysTick::kCsrTickint | SysTick::kCsrClksource;

}  // namespace

const std::span<const ScsRegister<SysTick>> SysTick::registers{kRegisters};

SysTick::SysTick(Scheduler& scheduler, std::uint32_t scs_base, std::function<void()> pend_exception)
    : scheduler_(scheduler), scs_base_(scs_base), pend_exception_(std::move(pend_exception)) {}

ReadResult SysTick::read(std::uint32_t offset, unsigned width) {
  return read_register(*this, registers, scs_base_, offset, width);
}

WriteResult SysTick::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return write_register(*this, registers, scs_base_, offset, width, value);
}

bool SysTick::read_is_pure(std::uint32_t offset) const {
  return scs::read_is_pure(registers, offset);
}

// The pending event is cancelled first, so no expiry from before the reset can set COUNTFLAG or
// pend the exception. The core clock is kept.
void SysTick::reset() {
  stop_event();
  ctrl_ = kRegisters[CSR].reset;
  countflag_ = false;
  reload_ = kRegisters[RVR].reset;
  stopped_value_ = kRegisters[CVR].reset;
  zero_ = 0;
}

std::uint32_t SysTick::csr(unsigned /*word*/) {
  const std::uint32_t v = ctrl_ | (countflag_ ? kCsrCountflag : 0U);
  countflag_ = false;  // COUNTFLAG clears when read
  return v;
}

WriteResult SysTick::set_csr(unsigned /*word*/, std::uint32_t value) {
  if ((value & ~kCsrWritable) != 0U) {
    return refuse(kRegisters[CSR].name, "write of 1 to read-only or reserved bits " + format_hex(value & ~kCsrWritable));
  }
  const bool was_running = (ctrl_ & kCsrEnable) != 0U;
  // Sampled before ctrl_ changes, because value() depends on the old ENABLE and CLKSOURCE bits.
  const std::uint32_t v = this->value();
  ctrl_ = value;
  if ((value & kCsrEnable) != 0U) {
    restart(v);  // also re-bases a change of CLKSOURCE
  } else if (was_running) {
    stopped_value_ = v;
    stop_event();
  }
  return std::nullopt;
}

std::uint32_t SysTick::rvr(unsigned /*word*/) { return reload_; }

WriteResult SysTick::set_rvr(unsigned /*word*/, std::uint32_t value) {
  if ((value & 0xFF000000U) != 0U) {
    return refuse(kRegisters[RVR].name,
                  "write of " + format_hex(value) + " sets reserved bits 31:24 (RELOAD has 24 bits)");
  }
  reload_ = value;
  // A pending event keeps its time, and expired() applies the new RELOAD to the period after it.
  // Enabled without an event means the counter is parked at 0 because RELOAD was 0, so a nonzero
  // value starts it here.
  if ((ctrl_ & kCsrEnable) != 0U && !event_) {
    restart(this->value());
  }
  return std::nullopt;
}

std::uint32_t SysTick::cvr(unsigned /*word*/) { return value(); }

WriteResult SysTick::set_cvr(unsigned /*word*/, std::uint32_t /*value*/) {
  // Any write clears the counter and COUNTFLAG.
  countflag_ = false;
  stopped_value_ = 0;
  if ((ctrl_ & kCsrEnable) != 0U) {
    restart(0);
  }
  return std::nullopt;
}

void SysTick::set_core_clock(std::uint32_t hz) {
  if (hz == core_hz_ || hz == 0U) {
    return;
  }
  // The count is read at the old clock and restarted at the new one, so only the length of the
  // remaining ticks changes. A clock of 0 Hz is ignored.
  if ((ctrl_ & kCsrEnable) != 0U) {
    const std::uint32_t v = value();
    core_hz_ = hz;
    restart(v);
  } else {
    core_hz_ = hz;
  }
}

// Scheduler time per count: one core cycle with CLKSOURCE set, eight with it clear.
Time SysTick::tick() const {
  const Time core = ticks_per_cycle(core_hz_);
  return (ctrl_ & kCsrClksource) != 0U ? core : core * 8U;
}

std::uint32_t SysTick::value() const {
  if ((ctrl_ & kCsrEnable) == 0U) {
    return stopped_value_;
  }
  const Time t = scheduler_.now();
  const Time period = tick();
  if (t >= zero_) {
    return 0;
  }
  // Rounds up, so a count lasts its full tick: with period 10 and zero_ 100, times 70 to 79 read 3
  // and time 80 reads 2.
  const Time remaining = (zero_ - t + period - 1U) / period;
  // In the tick before a reload, remaining is RELOAD + 1 and the counter reads 0. With RELOAD 9,
  // it reads 0 for one tick, then 9 down to 1.
  return remaining > reload_ ? 0U : static_cast<std::uint32_t>(remaining);
}

void SysTick::stop_event() {
  if (event_) {
    scheduler_.cancel(*event_);
    event_.reset();
  }
}

// Replaces any pending event with one for when a counter now at value_now next reaches 0.
void SysTick::restart(std::uint32_t value_now) {
  stop_event();
  const Time period = tick();
  const Time now = scheduler_.now();
  if (value_now == 0U) {
    if (reload_ == 0U) {
      return;  // the counter stays at 0
    }
    // One tick to load RELOAD, then RELOAD ticks down: 999 gives 1000 ticks.
    zero_ = now + (static_cast<Time>(reload_) + 1U) * period;
  } else {
    zero_ = now + static_cast<Time>(value_now) * period;
  }
  event_ = scheduler_.at(zero_, [this] { expired(); });
}

void SysTick::expired() {
  // The event has fired, so its handle is dropped before anything could try to cancel it.
  event_.reset();
  countflag_ = true;
  if ((ctrl_ & kCsrTickint) != 0U) {
    pend_exception_();
  }
  if (reload_ != 0U) {
    // Counts from the previous zero_, not from now, so a late callback does not make the period
    // drift. With RELOAD 0 no further event follows.
    zero_ += (static_cast<Time>(reload_) + 1U) * tick();
    event_ = scheduler_.at(zero_, [this] { expired(); });
  }
}

}  // namespace korvel::emu::scs
