/* Firmware: the firmware's main on a thread of its own, stopped at the start
 * of each main-loop pass until the test lets it go on. The two threads hand
 * the turn to each other under one mutex, so they never run together and
 * each sees everything the other wrote. */
#include "fake_state.h"

namespace korvel::fake
{

Firmware::Firmware(int (*entry)())
{
  detail::state().pass_hook = [this] { pass_start(); };
  thread_ = std::thread([this, entry] { body(entry); });

  std::unique_lock<std::mutex> lock(mutex_);
  turn_changed_.wait(lock, [this] { return turn_ == Turn::test; });
  if (failure_)
  {
    /* Start-up failed in a way the fake does not model: report it here. */
    const std::exception_ptr failure = std::exchange(failure_, nullptr);
    lock.unlock();
    thread_.join();
    detail::state().pass_hook = nullptr;
    std::rethrow_exception(failure);
  }
}

Firmware::~Firmware()
{
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_)
    {
      stopping_ = true;
      turn_ = Turn::firmware;
      turn_changed_.notify_all();
    }
  }
  thread_.join();
  detail::state().pass_hook = nullptr;
}

uint32_t Firmware::run(uint32_t passes)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const uint32_t before = passes_;

  if (!finished_)
  {
    budget_ = passes;
    turn_ = Turn::firmware;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return turn_ == Turn::test; });
  }
  if (failure_)
  {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  return passes_ - before;
}

std::optional<Halted> Firmware::halted() const
{
  const std::lock_guard<std::mutex> lock(mutex_);
  return halted_;
}

uint32_t Firmware::passes() const
{
  const std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

void Firmware::body(int (*entry)())
{
  try
  {
    (void)entry();
  }
  catch (const Halted &halt)
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    halted_ = halt;
  }
  catch (const Stop &)
  {
  }
  catch (...)
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::current_exception();
  }

  std::unique_lock<std::mutex> lock(mutex_);
  finished_ = true;
  hand_to_test(lock);
}

/* On the firmware's thread, at the start of a pass. */
void Firmware::pass_start()
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (budget_ == 0U)
  {
    hand_to_test(lock);
    turn_changed_.wait(lock, [this] { return turn_ == Turn::firmware; });
  }
  if (stopping_)
  {
    throw Stop{};
  }
  budget_ = budget_ - 1U;
  passes_ = passes_ + 1U;
}

void Firmware::hand_to_test(std::unique_lock<std::mutex> &lock)
{
  (void)lock;
  turn_ = Turn::test;
  turn_changed_.notify_all();
}

} // namespace korvel::fake
