#include "korvel/emu/event_scheduler.hpp"

#include <algorithm>
#include <utility>

namespace korvel::emu {

Scheduler::Id EventScheduler::at(Time when, std::function<void()> action) {
  return schedule(when, std::move(action), false);
}

Scheduler::Id EventScheduler::at_quiet(Time when, std::function<void()> action) {
  return schedule(when, std::move(action), true);
}

Scheduler::Id EventScheduler::schedule(Time when, std::function<void()> action, bool quiet) {
  const Id id = next_id_++;
  const bool earliest = heap_.empty() || when < heap_.front().when;
  heap_.push_back({when, id});
  std::push_heap(heap_.begin(), heap_.end(), later);
  actions_.emplace(id, Action{std::move(action), quiet});
  if (earliest && on_earlier_) {
    on_earlier_(when);
  }
  return id;
}

Time EventScheduler::next_loud_time() const {
  Time t = kNever;
  for (const Entry& e : heap_) {
    if (e.when < t) {
      const auto it = actions_.find(e.id);
      if (it != actions_.end() && !it->second.quiet) {
        t = e.when;
      }
    }
  }
  return t;
}

void EventScheduler::cancel(Id id) {
  actions_.erase(id);
  drop_cancelled_top();
}

void EventScheduler::drop_cancelled_top() {
  while (!heap_.empty() && !actions_.contains(heap_.front().id)) {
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
    auto it = actions_.find(top.id);
    if (it == actions_.end()) {
      continue;
    }
    std::function<void()> action = std::move(it->second.run);
    const bool quiet = it->second.quiet;
    actions_.erase(it);
    const bool outer = dispatching_;
    const Time saved = event_time_;
    dispatching_ = true;
    event_time_ = top.when;
    action();
    dispatching_ = outer;
    event_time_ = saved;
    if (!quiet) {
      ++ran;
    }
  }
  drop_cancelled_top();
  return ran;
}

void EventScheduler::clear() {
  heap_.clear();
  actions_.clear();
  now_ = 0;
  event_time_ = 0;
  dispatching_ = false;
}

}  // namespace korvel::emu
