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

Scheduler::Id EventScheduler::schedule(Time when, std::function<void()>&& action, bool quiet) {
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
  const Entry e{when, id, quiet};
  const bool earliest = queue_.empty() || when < queue_.back().when;
  // After the entries due later: the queue runs from the last due to the
  // next, and the search from the next (most events are due soon). Ids
  // only grow, so of the events of its time it runs last.
  auto at = queue_.end();
  while (at != queue_.begin() && !(at - 1)->after(e)) {
    --at;
  }
  queue_.insert(at, e);
  if (earliest && on_earlier_) {
    on_earlier_(when);
  }
  return id;
}

Time EventScheduler::next_loud_time() const {
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (!it->quiet) {
      return it->when;
    }
  }
  return kNever;
}

void EventScheduler::release(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.id = 0;
  s.run = nullptr;
  free_slots_.push_back(slot);
}

void EventScheduler::cancel(Id id) {
  const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
  if (id == 0U || slot >= slots_.size() || slots_[slot].id != id) {
    return;
  }
  release(slot);
  queue_.erase(std::find_if(queue_.begin(), queue_.end(), [id](const Entry& e) { return e.id == id; }));
}

unsigned EventScheduler::dispatch_until(Time t) {
  unsigned ran = 0;
  while (!queue_.empty() && queue_.back().when <= t) {
    const Entry top = queue_.back();
    queue_.pop_back();
    const auto slot = static_cast<std::uint32_t>(top.id & kSlotMask);
    std::function<void()> action = std::move(slots_[slot].run);
    release(slot);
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
  return ran;
}

void EventScheduler::clear() {
  queue_.clear();
  slots_.clear();
  free_slots_.clear();
  now_ = 0;
  event_time_ = 0;
  dispatching_ = false;
}

}  // namespace korvel::emu
