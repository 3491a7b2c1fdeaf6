/* A body of code on a stack of its own, run on the caller's thread: resume()
 * runs it until it calls suspend() or ends, suspend() goes back to the
 * resume() that ran it. Handing over costs a register swap, not a thread
 * switch. Under AddressSanitizer every switch is announced to it, so that it
 * knows which stack is in use.
 *
 * The body must not let an exception escape it. A fiber destroyed while
 * suspended is abandoned: its stack is reused without unwinding it, so its
 * body must be brought to its end first when its frames own anything.
 */
#ifndef KORVEL_FAKE_FIBER_H
#define KORVEL_FAKE_FIBER_H

#include <cstddef>
#include <functional>
#include <memory>

namespace korvel::fake::detail
{

class Fiber
{
public:
  /* Enough for the firmware's main loop, its callbacks and a test's
   * interrupt bodies, with the sanitizers' larger frames. Kept small on
   * purpose: AddressSanitizer clears the shadow of the whole stack at every
   * switch into it, and remaps it (far slower) above 512 KiB. */
  static constexpr std::size_t stack_bytes = 128U * 1024U;

  explicit Fiber(std::function<void()> body);
  ~Fiber();
  Fiber(const Fiber &) = delete;
  Fiber &operator=(const Fiber &) = delete;

  /* From outside the body: runs it until it suspends or ends. Does nothing
   * once it has ended. */
  void resume();
  /* From inside the body: returns from the resume() that runs it; the body
   * goes on when resume() is called again. */
  void suspend();
  bool finished() const
  {
    return finished_;
  }

  /* The two saved register sets; kept for the next fiber like the stack. */
  struct Contexts;

private:
  static void start(unsigned high, unsigned low);
  void switch_in();
  void switch_out(bool for_good);

  std::function<void()> body_;
  std::unique_ptr<std::byte[]> stack_;
  std::unique_ptr<Contexts> contexts_;
  bool finished_ = false;
  bool inside_ = false;
};

} // namespace korvel::fake::detail

#endif /* KORVEL_FAKE_FIBER_H */
