/* Firmware: the firmware's main on a fiber of the test's thread, stopped at
 * the start of each main-loop pass until the test lets it go on. The test
 * and the firmware hand over by switching stacks, so they never run
 * together and each sees everything the other wrote. */
#include <stdexcept>

#include "fake_state.h"
#include "fiber.h"

namespace korvel::fake
{

Firmware::Firmware(int (*entry)())
{
  if (detail::state().pass_hook)
  {
    throw std::logic_error("one Firmware at a time: another one is still running");
  }
  fiber_ = std::make_unique<detail::Fiber>([this, entry] { body(entry); });
  detail::state().pass_hook = [this] { pass_start(); };
  fiber_->resume();
  if (failure_)
  {
    /* Start-up failed in a way the fake does not model: report it here. */
    detail::state().pass_hook = nullptr;
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

Firmware::~Firmware()
{
  if (!fiber_->finished())
  {
    stopping_ = true;
    fiber_->resume();
  }
  detail::state().pass_hook = nullptr;
}

uint32_t Firmware::run(uint32_t passes)
{
  const uint32_t before = passes_;
  if (!fiber_->finished())
  {
    budget_ = passes;
    fiber_->resume();
  }
  if (failure_)
  {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  return passes_ - before;
}

std::optional<Halted> Firmware::halted() const
{
  return halted_;
}

uint32_t Firmware::passes() const
{
  return passes_;
}

/* On the fiber: nothing may leave it by an exception. */
void Firmware::body(int (*entry)())
{
  try
  {
    (void)entry();
  }
  catch (const Halted &halt)
  {
    halted_ = halt;
  }
  catch (const Stop &)
  {
  }
  catch (...)
  {
    failure_ = std::current_exception();
  }
}

/* On the fiber, at the start of a pass. */
void Firmware::pass_start()
{
  if (budget_ == 0U)
  {
    fiber_->suspend();
  }
  if (stopping_)
  {
    throw Stop{};
  }
  budget_ = budget_ - 1U;
  passes_ = passes_ + 1U;
}

} // namespace korvel::fake
