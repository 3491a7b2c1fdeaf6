/*
 * Queues bytes in one string and lets a head index move past those already written, so a partial
 * write moves no memory. Both push and send keep the time from which a stall is measured.
 */
#include "peer_output.hpp"

#include <algorithm>

#include "posix_io.hpp"

namespace korvel::emu_cli {

std::size_t PeerOutput::push(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  return push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), now);
}

std::size_t PeerOutput::push(std::string_view bytes, Clock::time_point now) {
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 10 and 8
  // waiting, 5 new bytes leave 2 kept.
  const std::size_t kept = std::min(bytes.size(), limit_ - std::min(limit_, waiting()));
  if (kept == 0) return 0;
  if (empty()) progress_ = now;  // the wait starts with the first byte
  // Erasing only once half the buffer is spent keeps the copying small.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  buffer_.append(bytes.substr(0, kept));
  return kept;
}

bool PeerOutput::send(int fd, Clock::time_point now) {
  if (empty()) return true;
  bool broken = false;
  const std::size_t written = write_some(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()) + head_, waiting()), broken);
  if (written > 0) {
    progress_ = now;
    head_ += written;
    if (empty()) clear();
  }
  return !broken;
}

PeerOutput::Clock::duration PeerOutput::stalled(Clock::time_point now) const {
  if (empty()) return Clock::duration::zero();
  return now - progress_;
}

void PeerOutput::clear() {
  buffer_.clear();
  head_ = 0;
}

}  // namespace korvel::emu_cli
