// A small time line and interrupt lines for testing the peripheral models
// without the core, and helpers to talk to a model as the firmware does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu::testing {

inline constexpr Time kUs = kTicksPerSecond / 1'000'000U;
inline constexpr Time kMs = kTicksPerSecond / 1'000U;

class FakeScheduler final : public Scheduler {
 public:
  Time now() const override { return now_; }
  Id at(Time when, std::function<void()> action) override {
    EXPECT_GE(when, now_) << "an event was scheduled in the past";
    const Id id = next_id_++;
    queue_.push_back({when, id, std::move(action)});
    return id;
  }
  void cancel(Id id) override {
    std::erase_if(queue_, [id](const Event& e) { return e.id == id; });
  }
  // Runs every event due up to `t` in order, then stands at `t`.
  void run_until(Time t) {
    while (run_next(t)) {
    }
    if (t > now_) now_ = t;
  }
  void advance(Time d) { run_until(now_ + d); }
  // Runs events until `condition` holds after one of them, or `limit`
  // passes; returns the time it held.
  std::optional<Time> run_until_true(const std::function<bool()>& condition, Time limit) {
    const Time end = now_ + limit;
    if (condition()) return now_;
    while (run_next(end)) {
      if (condition()) return now_;
    }
    now_ = end;
    return std::nullopt;
  }
  std::size_t pending() const { return queue_.size(); }

 private:
  struct Event {
    Time when;
    Id id;
    std::function<void()> action;
  };
  // Runs the earliest event due by `t` (ties in scheduling order).
  bool run_next(Time t) {
    std::size_t best = queue_.size();
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      const Event& e = queue_[i];
      if (e.when <= t && (best == queue_.size() || e.when < queue_[best].when ||
                          (e.when == queue_[best].when && e.id < queue_[best].id))) {
        best = i;
      }
    }
    if (best == queue_.size()) return false;
    Event e = std::move(queue_[best]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(best));
    now_ = e.when;
    e.action();
    return true;
  }

  Time now_ = 0;
  Id next_id_ = 1;
  std::vector<Event> queue_;
};

class FakeInterruptLines final : public InterruptLines {
 public:
  void set_level(unsigned irq, bool high) override {
    level[irq] = high;
    changes.push_back({irq, high});
  }
  bool high(unsigned irq) const {
    const auto it = level.find(irq);
    return it != level.end() && it->second;
  }
  std::map<unsigned, bool> level;
  std::vector<std::pair<unsigned, bool>> changes;
};

// Access helpers: a word read or write that must be accepted.
inline std::uint32_t read32(Peripheral& p, std::uint32_t offset) {
  const ReadResult r = p.read(offset, 4);
  if (const auto* e = std::get_if<AccessError>(&r)) {
    ADD_FAILURE() << "read of " << p.name() << " +0x" << std::hex << offset << " refused: " << e->reason;
    return 0;
  }
  return std::get<std::uint32_t>(r);
}

inline void write32(Peripheral& p, std::uint32_t offset, std::uint32_t value) {
  const WriteResult r = p.write(offset, 4, value);
  if (r) ADD_FAILURE() << "write of " << p.name() << " +0x" << std::hex << offset << " refused: " << r->reason;
}

inline void set_bits(Peripheral& p, std::uint32_t offset, std::uint32_t bits) {
  write32(p, offset, read32(p, offset) | bits);
}

inline void clear_bits(Peripheral& p, std::uint32_t offset, std::uint32_t bits) {
  write32(p, offset, read32(p, offset) & ~bits);
}

inline void modify(Peripheral& p, std::uint32_t offset, std::uint32_t clear, std::uint32_t set) {
  write32(p, offset, (read32(p, offset) & ~clear) | set);
}

// The refusal's reason, or "" when the access was accepted.
inline std::string refusal(const ReadResult& r) {
  const auto* e = std::get_if<AccessError>(&r);
  return e != nullptr ? e->reason : std::string();
}
inline std::string refusal(const WriteResult& r) { return r ? r->reason : std::string(); }

}  // namespace korvel::emu::testing
