// The system control space: which of its devices an access goes to, and
// their reset together.
#include "korvel/emu/system_control.hpp"

namespace korvel::emu {

namespace {

// Half-open range: kFirst belongs to SysTick, kEnd no longer does.
bool in_systick(std::uint32_t offset) { return offset >= scs::SysTick::kFirst && offset < scs::SysTick::kEnd; }

}  // namespace

// The callback runs when a count expires with TICKINT set. It captures this, so the object must
// stay at one address while the scheduler can still fire.
SystemControl::SystemControl(Scheduler& scheduler)
    : systick_(scheduler, kBase, [this] { nvic_.pend(exception::kSysTick); }) {}

void SystemControl::reset() {
  systick_.reset();
  nvic_.reset();
  scb_.reset();
  // Comes last, when all three devices are back in their reset state.
  nvic_.changed();
}

ReadResult SystemControl::read(std::uint32_t offset, unsigned width) {
  if (in_systick(offset)) {
    return systick_.read(offset, width);
  }
  if (scs::Nvic::holds(offset)) {
    return nvic_.read(offset, width);
  }
  // The SCB is the fallback: it gets each offset that neither SysTick nor the NVIC claims.
  return scb_.read(offset, width);
}

WriteResult SystemControl::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (in_systick(offset)) {
    return systick_.write(offset, width, value);
  }
  if (scs::Nvic::holds(offset)) {
    return nvic_.write(offset, width, value);
  }
  return scb_.write(offset, width, value);
}

// Must route exactly as read() does, or the answer would come from the wrong device.
bool SystemControl::read_is_pure(std::uint32_t offset) const {
  if (in_systick(offset)) {
    return systick_.read_is_pure(offset);
  }
  if (scs::Nvic::holds(offset)) {
    return nvic_.read_is_pure(offset);
  }
  return scb_.read_is_pure(offset);
}

}  // namespace korvel::emu
