// A history kept for a user who may never drain it: the most recent
// entries up to a limit, and a count of those dropped to stay under it.
//
//   korvel::emu::History<LineByte> h(4);   // keeps at most 4
//   for (int i = 0; i < 5; ++i) h.push(...);
//   h.items().size();                       // 3: the 4th push filled it, the 5th dropped the older half
//   h.dropped();                            // 2
//
// When a push finds the history full, the older half of it is dropped
// first (so a push costs O(1) amortised); the entries kept are always the
// most recent ones, in order, at most `limit` of them. A limit of 0 keeps
// nothing: every entry is counted as dropped (a user of observers only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace korvel::emu {

// No limit: the history keeps every entry.
inline constexpr std::size_t kUnlimitedHistory = std::numeric_limits<std::size_t>::max();

// What the board's histories keep unless told otherwise: at the full rate
// of a 115200-baud line, the last 3 to 6 seconds.
inline constexpr std::size_t kDefaultHistoryLimit = 65536;

template <typename Entry>
class History {
 public:
  explicit History(std::size_t limit) : limit_(limit) {}

  void push(Entry entry) {
    if (limit_ == 0U) {
      ++dropped_;
      return;
    }
    if (items_.size() >= limit_) {
      const std::size_t drop = items_.size() - limit_ / 2U;
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(drop));
      dropped_ += drop;
    }
    items_.push_back(std::move(entry));
  }
  // The entries kept, oldest first.
  const std::vector<Entry>& items() const { return items_; }
  // Entries dropped since the last reset() (clear() does not count).
  std::uint64_t dropped() const { return dropped_; }
  std::size_t limit() const { return limit_; }
  // Empties the history; the drop count stays.
  void clear() { items_.clear(); }
  // Empties it and sets the drop count back to 0.
  void reset() {
    items_.clear();
    dropped_ = 0;
  }

 private:
  std::size_t limit_;
  std::vector<Entry> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace korvel::emu
