#include "korvel/emu/event_scheduler.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace korvel::emu {

Scheduler::Id EventScheduler::at(Time when, std::function<void()> action) {
  return schedule(when, std::move(action), false);
}

Scheduler::Id EventScheduler::at_quiet(Time when, std::function<void()> action) {
  return schedule(when, std::move(action), true);
}

Scheduler::Id EventScheduler::schedule(Time when, std::function<void()> action, bool quiet) {
  std::uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    if (slots_.size() > kSlotMask) {
      throw std::length_error("event scheduler: more than 2^20 events pending at once");
    }
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  const Id id = (next_order_++ << kSlotBits) | slot;
  slots_[slot].id = id;
  slots_[slot].run = std::move(action);
  const bool earliest = heap_.empty() || when < heap_.front().when;
  heap_.push_back({when, id, quiet});
  std::push_heap(heap_.begin(), heap_.end(), later);
  if (earliest && on_earlier_) {
    on_earlier_(when);
  }
  return id;
}

Time EventScheduler::next_loud_time() const {
  Time t = kNever;
  for (const Entry& e : heap_) {
    if (e.when < t && !e.quiet && live(e)) {
      t = e.when;
    }
  }
  return t;
}

void EventScheduler::release(Id id) {
  Slot& s = slots_[id & kSlotMask];
  s.id = 0;
  s.run = nullptr;
  free_slots_.push_back(static_cast<std::uint32_t>(id & kSlotMask));
}

void EventScheduler::cancel(Id id) {
  const Id slot = id & kSlotMask;
  if (id != 0U && slot < slots_.size() && slots_[slot].id == id) {
    release(id);
  }
  drop_cancelled_top();
}

void EventScheduler::drop_cancelled_top() {
  while (!heap_.empty() && !live(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
}

unsigned EventScheduler::dispatch_until(Time t) {
  unsigned ran = 0;
  while (!heap_.empty() && heap_.front().when <= t) {
    const Entry top = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    if (!live(top)) {
      continue;
    }
    std::function<void()> action = std::move(slots_[top.id & kSlotMask].run);
    release(top.id);
    const bool outer = dispatching_;
    const Time saved = event_time_;
    dispatching_ = true;
    event_time_ = top.when;
    action();
    dispatching_ = outer;
    event_time_ = saved;
    if (!top.quiet) {
      ++ran;
    }
  }
  drop_cancelled_top();
  return ran;
}

void EventScheduler::clear() {
  heap_.clear();
  slots_.clear();
  free_slots_.clear();
  now_ = 0;
  event_time_ = 0;
  dispatching_ = false;
}

}  // namespace korvel::emu
