/* The fake's own state, shared by its sources. */
#ifndef KORVEL_FAKE_STATE_H
#define KORVEL_FAKE_STATE_H

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_fake.h"

namespace korvel::fake::detail
{

inline constexpr std::size_t op_count = static_cast<std::size_t>(Op::uart_abort_receive) + 1U;

struct State
{
  std::array<Results, op_count> results;
  std::vector<Transmit> transmits;
  std::vector<Toggle> toggles;
  std::vector<Arm> arms;
  std::vector<Abort> aborts;
  std::vector<std::string_view> calls; /* names kept by record_call */
  uint32_t primask = 0U;
  std::vector<uint32_t> primask_writes;
  uint32_t barriers = 0U;
  uint32_t tick = 0U;
  uint32_t irq_handler_calls = 0U;
  void (*at_every_unmask)() = nullptr;
  std::vector<std::function<void()>> after_unmask;
  std::vector<std::function<void()>> running_after_unmask; /* being run, by write_primask */
  bool in_interrupt = false;
  std::function<void()> pass_hook; /* set by Firmware */
};

State &state();

/* Records a HAL call; allocates only for a name not seen before. */
void record_call(std::string_view name);

/* Runs an interrupt body with the in-interrupt mark set, so that it is not
 * entered again from within. */
template <typename Isr> void run_interrupt(const Isr &isr)
{
  State &s = state();
  const bool was_in_interrupt = s.in_interrupt;
  s.in_interrupt = true;
  isr();
  s.in_interrupt = was_in_interrupt;
}

} // namespace korvel::fake::detail

#endif /* KORVEL_FAKE_STATE_H */
