/* The fake's records and programmed results, the register blocks in host
 * memory, and the core intrinsics. */
#include "fake_state.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform_backend.h"

namespace korvel::fake
{

void Results::next(std::initializer_list<HAL_StatusTypeDef> results)
{
  queued_.insert(queued_.end(), results.begin(), results.end());
}

void Results::clear()
{
  queued_.clear();
  next_ = 0U;
  always_.reset();
}

void Results::always(HAL_StatusTypeDef result)
{
  always_ = result;
}

std::optional<HAL_StatusTypeDef> Results::take_programmed()
{
  if (next_ < queued_.size())
  {
    const HAL_StatusTypeDef result = queued_[next_];
    next_ = next_ + 1U;
    if (next_ == queued_.size())
    {
      queued_.clear();
      next_ = 0U;
    }
    return result;
  }
  return always_;
}

HAL_StatusTypeDef Results::take(HAL_StatusTypeDef natural)
{
  return take_programmed().value_or(natural);
}

namespace detail
{

State &state()
{
  static State instance;
  return instance;
}

namespace
{

/* Every call name recorded so far, for the whole run: the records point
 * into it, so recording a known call allocates nothing. */
std::string_view known_name(std::string_view name)
{
  static std::set<std::string, std::less<>> names;
  auto found = names.find(name);
  if (found == names.end())
  {
    found = names.emplace(name).first;
  }
  return *found;
}

} // namespace

void record_call(std::string_view name)
{
  state().calls.push_back(known_name(name));
}

} // namespace detail

namespace
{

/* One zero-filled 4 KB block per peripheral base address. The map never
 * drops a block, so the address given out for a base stays the same for the
 * whole run. */
using Block = std::array<uint32_t, 1024>;

std::map<uint32_t, Block> &blocks()
{
  static std::map<uint32_t, Block> instance;
  return instance;
}

void write_primask(uint32_t value)
{
  detail::State &s = detail::state();
  const uint32_t before = s.primask;

  s.primask = value & 1U;
  s.primask_writes.push_back(s.primask);
  if ((before == 0U) || (s.primask != 0U) || s.in_interrupt)
  {
    return;
  }
  if (s.at_every_unmask != nullptr)
  {
    detail::run_interrupt(s.at_every_unmask);
  }
  if (!s.after_unmask.empty())
  {
    /* What the interrupts queue runs after a later unmask. Both lists keep
     * their storage from one unmask to the next. */
    s.after_unmask.swap(s.running_after_unmask);
    for (const auto &isr : s.running_after_unmask)
    {
      detail::run_interrupt(isr);
    }
    s.running_after_unmask.clear();
  }
}

} // namespace

void reset()
{
  /* Cleared in place: the records keep their storage from one test (or
   * fuzzer input) to the next, so that a reset and the run after it
   * allocate next to nothing. A running Firmware keeps its hook. */
  detail::State &s = detail::state();
  for (Results &r : s.results)
  {
    r.clear();
  }
  s.transmits.clear();
  s.toggles.clear();
  s.arms.clear();
  s.aborts.clear();
  s.calls.clear();
  s.primask = 0U;
  s.primask_writes.clear();
  s.barriers = 0U;
  s.tick = 0U;
  s.irq_handler_calls = 0U;
  s.at_every_unmask = nullptr;
  s.after_unmask.clear();
  s.running_after_unmask.clear();
  s.in_interrupt = false;
  for (auto &entry : blocks())
  {
    entry.second.fill(0U);
  }
}

Results &results(Op op)
{
  return detail::state().results.at(static_cast<std::size_t>(op));
}

const std::vector<Transmit> &transmits()
{
  return detail::state().transmits;
}

const std::vector<Toggle> &toggles()
{
  return detail::state().toggles;
}

const std::vector<Arm> &arms()
{
  return detail::state().arms;
}

const std::vector<Abort> &aborts()
{
  return detail::state().aborts;
}

const std::vector<std::string_view> &calls()
{
  return detail::state().calls;
}

uint32_t primask()
{
  return detail::state().primask;
}

void set_primask(uint32_t value)
{
  detail::state().primask = value & 1U;
}

const std::vector<uint32_t> &primask_writes()
{
  return detail::state().primask_writes;
}

uint32_t barriers()
{
  return detail::state().barriers;
}

void set_tick(uint32_t ms)
{
  detail::state().tick = ms;
}

void interrupt_after_next_unmask(std::function<void()> isr)
{
  detail::state().after_unmask.push_back(std::move(isr));
}

void interrupt_at_every_unmask(void (*isr)())
{
  detail::state().at_every_unmask = isr;
}

uint32_t irq_handler_calls()
{
  return detail::state().irq_handler_calls;
}

} // namespace korvel::fake

using korvel::fake::detail::state;

extern "C" void *korvel_fake_block(uint32_t base)
{
  return korvel::fake::blocks()[base].data();
}

extern "C" void __DMB(void)
{
  state().barriers = state().barriers + 1U;
}

extern "C" void __DSB(void) {}

extern "C" void __ISB(void) {}

extern "C" void __NOP(void)
{
  throw korvel::fake::Halted{state().primask};
}

extern "C" void __disable_irq(void)
{
  korvel::fake::write_primask(1U);
}

extern "C" void __enable_irq(void)
{
  korvel::fake::write_primask(0U);
}

/* The recovery service reads PRIMASK first thing in every main-loop pass:
 * this is where Firmware counts and stops passes. */
extern "C" uint32_t __get_PRIMASK(void)
{
  if (state().pass_hook)
  {
    state().pass_hook();
  }
  return state().primask;
}

extern "C" void __set_PRIMASK(uint32_t priMask)
{
  korvel::fake::write_primask(priMask);
}
