// Bytes on their way to a peer that may read slowly or stop reading (a
// debugger, a serial client, whatever reads standard output): kept in order
// up to a limit and written without ever blocking, with the time the peer
// last took any, so that the caller can tell a slow peer from a stuck one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::emu_cli {

class PeerOutput {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerOutput(std::size_t limit) : limit_(limit) {}

  // Keeps as many of `bytes` as fit under the limit, after those already
  // waiting; returns how many it kept (the rest are the caller's to drop).
  std::size_t push(std::span<const std::uint8_t> bytes, Clock::time_point now);
  std::size_t push(std::string_view bytes, Clock::time_point now);

  // Writes what `fd` takes now, never waiting. False when the peer has gone
  // away; the bytes waiting stay, for the caller to count and clear.
  bool send(int fd, Clock::time_point now);

  std::size_t waiting() const { return buffer_.size() - head_; }
  bool empty() const { return waiting() == 0; }
  std::size_t limit() const { return limit_; }
  // How long bytes have waited with the peer taking none; zero when none wait.
  Clock::duration stalled(Clock::time_point now) const;
  void clear();

 private:
  std::string buffer_;     // waiting bytes from head_ on
  std::size_t head_ = 0;
  std::size_t limit_;
  Clock::time_point progress_{};  // the last write the peer took, or when bytes began to wait
};

}  // namespace korvel::emu_cli
