// The board's time line: virtual time and the queue of timed events.
//
// Time is kept by the core (it advances by the cycles of every executed
// instruction); the queue holds what the peripheral models and SysTick
// scheduled. While an event's action runs, now() is the event's own time,
// so that a model's timing does not depend on the instruction boundary at
// which its event was dispatched.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu {

class EventScheduler final : public Scheduler {
 public:
  Time now() const override { return dispatching_ ? event_time_ : now_; }
  Id at(Time when, std::function<void()> action) override;
  // An event that cannot change anything the core sees (the host end of
  // the serial line): the idle skip need not look again after it.
  Id at_quiet(Time when, std::function<void()> action);
  void cancel(Id id) override;

  // The core's clock, which the core advances itself.
  Time& clock() { return now_; }

  // Time of the earliest pending event, kNever when there is none.
  Time next_time() const { return queue_.empty() ? kNever : queue_.back().when; }
  // Time of the earliest pending event that is not quiet.
  Time next_loud_time() const;
  // Runs every event due at or before `t`, in time order (ties in the order
  // they were scheduled), including those the actions schedule. Returns the
  // number of actions run that were not quiet.
  unsigned dispatch_until(Time t);
  std::size_t pending() const { return slots_.size() - free_slots_.size(); }
  void clear();

  // Called whenever an event is scheduled earlier than every other one, so
  // that the core can look at the clock sooner.
  void on_earlier(std::function<void(Time)> listener) { on_earlier_ = std::move(listener); }

 private:
  // An event's id holds its place in `slots_` in the low bits and the order
  // it was scheduled in above them: ids never repeat (not even after
  // clear()), order ties, and find their action without a lookup.
  static constexpr unsigned kSlotBits = 20;
  static constexpr Id kSlotMask = (Id{1} << kSlotBits) - 1U;
  struct Entry {
    Time when;
    Id id;
    bool quiet;
    // Due after `other`: later, or at the same time and scheduled later.
    bool after(const Entry& other) const { return when != other.when ? when > other.when : id > other.id; }
  };
  struct Slot {
    Id id = 0;  // 0: free
    std::function<void()> run;
  };
  Id schedule(Time when, std::function<void()>&& action, bool quiet);
  void release(std::uint32_t slot);

  Time now_ = 0;
  Time event_time_ = 0;
  bool dispatching_ = false;
  Id next_order_ = 1;
  // The pending events, the last due first: the next one is at the back.
  // Only a handful are ever pending (one or two per model), so a sorted
  // array costs less than a heap; a cancelled event leaves it at once, so
  // that its back is always an event that will run.
  std::vector<Entry> queue_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::function<void(Time)> on_earlier_;
};

}  // namespace korvel::emu
