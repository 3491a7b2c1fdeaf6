/* Fiber: ucontext switches on the caller's thread, with the stack switches
 * announced to AddressSanitizer when its run-time is in the program (found
 * through weak symbols, so that this file need not be compiled with the
 * sanitizer itself: a fuzzer instruments only the code under test); with
 * them it knows which stack is in use, and its one-time warning that it
 * does not fully support swapcontext does not apply. Stacks and contexts
 * are kept for the next fiber, as tests and fuzzers make one fiber after
 * another. */
#include "fiber.h"

#include <ucontext.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

/* The sanitizer's fiber interface (sanitizer/common_interface_defs.h and
 * asan_interface.h); null without the sanitizer's run-time. */
extern "C"
{
  __attribute__((weak)) void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom,
                                                            std::size_t size);
  __attribute__((weak)) void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                                             std::size_t *size_old);
  __attribute__((weak)) void __asan_unpoison_memory_region(const volatile void *address, std::size_t size);
}

namespace korvel::fake::detail
{

struct Fiber::Contexts
{
  ucontext_t caller{};
  ucontext_t fiber{};
  const void *caller_stack = nullptr; /* the caller's stack, for the sanitizer */
  std::size_t caller_stack_bytes = 0U;
};

namespace
{

std::vector<std::unique_ptr<std::byte[]>> &spare_stacks()
{
  static std::vector<std::unique_ptr<std::byte[]>> stacks;
  return stacks;
}

std::vector<std::unique_ptr<Fiber::Contexts>> &spare_contexts()
{
  static std::vector<std::unique_ptr<Fiber::Contexts>> contexts;
  return contexts;
}

std::unique_ptr<Fiber::Contexts> take_contexts()
{
  std::vector<std::unique_ptr<Fiber::Contexts>> &spares = spare_contexts();
  if (spares.empty())
  {
    return std::make_unique<Fiber::Contexts>();
  }
  std::unique_ptr<Fiber::Contexts> contexts = std::move(spares.back());
  spares.pop_back();
  *contexts = Fiber::Contexts{};
  return contexts;
}

std::unique_ptr<std::byte[]> take_stack()
{
  std::vector<std::unique_ptr<std::byte[]>> &spares = spare_stacks();
  if (spares.empty())
  {
    return std::make_unique_for_overwrite<std::byte[]>(Fiber::stack_bytes);
  }
  std::unique_ptr<std::byte[]> stack = std::move(spares.back());
  spares.pop_back();
  if (__asan_unpoison_memory_region != nullptr)
  {
    /* An abandoned fiber leaves the marks of its frames behind. */
    __asan_unpoison_memory_region(stack.get(), Fiber::stack_bytes);
  }
  return stack;
}

} // namespace

Fiber::Fiber(std::function<void()> body)
    : body_(std::move(body)), stack_(take_stack()), contexts_(take_contexts())
{
  if (getcontext(&contexts_->fiber) != 0)
  {
    throw std::runtime_error("getcontext failed");
  }
  contexts_->fiber.uc_stack.ss_sp = stack_.get();
  contexts_->fiber.uc_stack.ss_size = stack_bytes;
  contexts_->fiber.uc_link = nullptr;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&contexts_->fiber, reinterpret_cast<void (*)()>(&Fiber::start), 2,
              static_cast<unsigned>(self >> 32U), static_cast<unsigned>(self & 0xFFFFFFFFU));
}

Fiber::~Fiber()
{
  spare_stacks().push_back(std::move(stack_));
  spare_contexts().push_back(std::move(contexts_));
}

void Fiber::start(unsigned high, unsigned low)
{
  Fiber &fiber = *reinterpret_cast<Fiber *>((static_cast<std::uintptr_t>(high) << 32U) | low);
  if (__sanitizer_finish_switch_fiber != nullptr)
  {
    __sanitizer_finish_switch_fiber(nullptr, &fiber.contexts_->caller_stack, &fiber.contexts_->caller_stack_bytes);
  }
  fiber.body_();
  fiber.finished_ = true;
  fiber.switch_out(true);
}

void Fiber::resume()
{
  if (finished_ || inside_)
  {
    return;
  }
  switch_in();
}

void Fiber::suspend()
{
  if (inside_)
  {
    switch_out(false);
  }
}

void Fiber::switch_in()
{
  inside_ = true;
  const bool announce = __sanitizer_start_switch_fiber != nullptr;
  void *fake_stack = nullptr;
  if (announce)
  {
    __sanitizer_start_switch_fiber(&fake_stack, stack_.get(), stack_bytes);
  }
  (void)swapcontext(&contexts_->caller, &contexts_->fiber);
  if (announce)
  {
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
  }
}

void Fiber::switch_out(bool for_good)
{
  inside_ = false;
  const bool announce = __sanitizer_start_switch_fiber != nullptr;
  void *fake_stack = nullptr;
  if (announce)
  {
    /* A fiber that leaves for good lets the sanitizer free its fake stack. */
    __sanitizer_start_switch_fiber(for_good ? nullptr : &fake_stack, contexts_->caller_stack,
                                   contexts_->caller_stack_bytes);
  }
  (void)swapcontext(&contexts_->fiber, &contexts_->caller);
  if (announce)
  {
    __sanitizer_finish_switch_fiber(fake_stack, &contexts_->caller_stack, &contexts_->caller_stack_bytes);
  }
}

} // namespace korvel::fake::detail
