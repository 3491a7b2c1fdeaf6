// Host bytes on their way to the board's RX wire at the line's rate.
//
// Bytes read from the host wait here (a bounded buffer) and are handed to
// the board's line only a few byte times ahead of board time, so that the
// line never runs faster than 10 bit times per byte and a host that writes
// faster is held back: while the buffer is full the emulator reads nothing
// more, the host's writes fill the kernel's buffer and then block. No byte
// is ever dropped here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu_cli {

using korvel::emu::Time;

class LinePacer {
 public:
  // `capacity`: host bytes kept waiting; `ahead`: bytes handed to the line
  // before board time reaches them (at least 1).
  LinePacer(std::size_t capacity, std::size_t ahead);

  std::size_t room() const { return capacity_ - waiting_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  // Takes at most room() bytes from the host.
  void take(std::span<const std::uint8_t> bytes);

  // Hands waiting bytes to `send` while the line is booked less than
  // `ahead` bytes beyond `now`. Each byte goes back to back after the one
  // before it, or starts at `now` when the line is idle.
  void feed(Time now, Time byte_time, const std::function<void(std::uint8_t)>& send);

  // When feed() must run again to keep the line busy without a gap;
  // nullopt when no host byte waits.
  std::optional<Time> next_feed(Time byte_time) const;
  // When the last byte handed to the line has left it.
  Time line_free_at() const { return booked_until_; }

 private:
  std::size_t capacity_;
  std::size_t ahead_;
  std::deque<std::uint8_t> waiting_;
  Time booked_until_ = 0;
};

}  // namespace korvel::emu_cli
