// A client's end of a GDB remote connection: packets sent and acknowledged,
// replies received, on a connected non-blocking stream socket. Every wait
// ends at the caller's deadline or when its stop check says so, looked at
// before every byte taken from the peer: a server that floods (endless
// acknowledgements, bad checksums, console output, a packet that never
// ends) cannot hold the client past either.
//
//   PacketChannel channel(fd, {.run_length = true}, [] { return stop_requested(); });
//   channel.send("m20000000,4", deadline);
//   std::string reply = channel.receive(deadline);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvel/gdbrsp/packet.hpp"

namespace korvel::gdb {

using Clock = std::chrono::steady_clock;
// True when the caller wants the wait to end now (a signal arrived).
using StopCheck = std::function<bool()>;

// Why the channel could not do what it was asked.
enum class ChannelFault {
  timed_out,   // the deadline passed
  stopped,     // the stop check said so
  closed,      // the peer closed the connection or the socket failed
  not_reading, // the peer took no bytes until the deadline
  refused,     // the peer answered '-' to every attempt
  oversized,   // a reply beyond the reader's limits
};

class ChannelError : public std::runtime_error {
 public:
  ChannelError(ChannelFault fault, const std::string& what) : std::runtime_error(what), fault_(fault) {}
  ChannelFault fault() const { return fault_; }

 private:
  ChannelFault fault_;
};

class PacketChannel {
 public:
  static constexpr int kSendAttempts = 3;

  // `fd`: a connected, non-blocking stream socket that stays open while the
  // channel is used (the caller owns it).
  PacketChannel(int fd, PacketLimits limits, StopCheck stop);

  // Sends `payload` framed and waits for its '+'; sends it again on '-', at
  // most kSendAttempts times. A '$' instead of the acknowledgement is taken
  // as the start of the reply (a server without acknowledgements). Throws
  // ChannelError.
  void send(std::string_view payload, Clock::time_point deadline);
  // The next packet's payload, acknowledged; bad packets are answered '-'
  // and waited past, console output ('O' packets) is skipped. Throws
  // ChannelError.
  std::string receive(Clock::time_point deadline);

  // Bytes taken from the peer so far, for messages.
  std::uint64_t bytes_received() const { return bytes_received_; }

 private:
  std::uint8_t next_byte(Clock::time_point deadline);
  void write_all(std::string_view bytes, Clock::time_point deadline);
  // '+' or '-' for a packet received.
  void acknowledge(char answer, Clock::time_point deadline);
  // Waits for `events` on the socket until `deadline` or a stop.
  void wait(short events, Clock::time_point deadline, ChannelFault on_time_out);
  void check(Clock::time_point deadline, ChannelFault on_time_out) const;

  int fd_;
  PacketReader reader_;
  StopCheck stop_;
  char buffer_[4096];
  std::size_t buffered_ = 0;
  std::size_t next_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace korvel::gdb
