/*
 * Keeps a queue of host bytes and one time mark, booked_until_: feed() moves the mark on by a byte
 * time for each byte sent, and next_feed() derives from it when to call again.
 */
#include "line_pacer.hpp"

#include <algorithm>

namespace korvel::emu_cli {

// Both are at least 1: with no capacity room() would stay 0, and with `ahead` 0 the horizon would
// equal `now` and nothing would be sent.
LinePacer::LinePacer(std::size_t capacity, std::size_t ahead)
    : capacity_(std::max<std::size_t>(capacity, 1)), ahead_(std::max<std::size_t>(ahead, 1)) {}

void LinePacer::take(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), room());
  waiting_.insert(waiting_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void LinePacer::feed(Time now, Time byte_time, const std::function<void(std::uint8_t)>& send) {
  booked_until_ = std::max(booked_until_, now);
  // With `now` 1000, a byte time of 100 and `ahead` 2, an idle line gets bytes at 1000 and 1100,
  // then stops at 1200.
  const Time horizon = now + static_cast<Time>(ahead_) * byte_time;
  while (!waiting_.empty() && booked_until_ < horizon) {
    send(waiting_.front());
    waiting_.pop_front();
    booked_until_ += byte_time;
  }
}

std::optional<Time> LinePacer::next_feed(Time byte_time) const {
  if (waiting_.empty()) return std::nullopt;
  // Feeding again once the line holds a single booked byte keeps it busy.
  return booked_until_ > byte_time ? booked_until_ - byte_time : 0;
}

}  // namespace korvel::emu_cli
