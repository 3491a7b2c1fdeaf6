/*
 * Carries packets over a connected socket, with each wait bounded by the caller's deadline and the
 * stop check. send() frames a payload, writes it and reads bytes until the peer acknowledges;
 * receive() then feeds further bytes to the reader until a packet comes out. Both draw on
 * next_byte() and its one buffer, so bytes that arrive right behind an acknowledgement are kept
 * for the reply. The reader is shared too: a '$' seen by send() opens the packet that receive()
 * completes. Failures leave as ChannelError, whose fault tells them apart.
 */
#include "korvel/gdbrsp/channel.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace korvel::gdb {
namespace {

int poll_milliseconds(Clock::time_point deadline) {
  // Rounding up keeps the last fraction of a millisecond from becoming 0, which would make wait()
  // spin: 0.3 ms left gives 1, while 250 ms is cut to 100.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Short waits, so that the stop check is looked at often also without a signal.
  return left > 100 ? 100 : static_cast<int>(left);
}

std::string fault_text(ChannelFault fault) {
  switch (fault) {
    case ChannelFault::timed_out:
      return "no answer (time-out)";
    case ChannelFault::stopped:
      return "interrupted";
    case ChannelFault::closed:
      return "the connection closed";
    case ChannelFault::not_reading:
      return "the server does not read (time-out)";
    case ChannelFault::refused:
      return "the server refused the packet";
    case ChannelFault::oversized:
      return "a reply beyond the limit";
  }
  return "failed";
}

}  // namespace

PacketChannel::PacketChannel(int fd, PacketLimits limits, StopCheck stop)
    : fd_(fd), reader_(limits), stop_(std::move(stop)) {}

void PacketChannel::check(Clock::time_point deadline, ChannelFault on_time_out) const {
  // The stop check comes first, so a stop request wins over a deadline that has passed as well. An
  // empty stop_ is not called.
  if (stop_ && stop_()) throw ChannelError(ChannelFault::stopped, fault_text(ChannelFault::stopped));
  if (Clock::now() >= deadline) throw ChannelError(on_time_out, fault_text(on_time_out));
}

void PacketChannel::wait(short events, Clock::time_point deadline, ChannelFault on_time_out) {
  for (;;) {
    check(deadline, on_time_out);
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, poll_milliseconds(deadline));
    // An error or a hang-up also counts as ready; the caller's next recv or send finds out which
    // it is.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw ChannelError(ChannelFault::closed, std::strerror(errno));
  }
}

std::uint8_t PacketChannel::next_byte(Clock::time_point deadline) {
  // Checked for each byte, even while the buffer still holds some; otherwise a flooding peer could
  // keep send() or receive() busy past the deadline.
  check(deadline, ChannelFault::timed_out);
  while (next_ == buffered_) {
    // MSG_DONTWAIT keeps this from blocking whatever the descriptor's mode, so that the waiting
    // happens in wait(), where the stop check is looked at.
    const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n > 0) {
      buffered_ = static_cast<std::size_t>(n);
      next_ = 0;
    } else if (n == 0) {
      throw ChannelError(ChannelFault::closed, fault_text(ChannelFault::closed));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      wait(POLLIN, deadline, ChannelFault::timed_out);
    } else {
      throw ChannelError(ChannelFault::closed, fault_text(ChannelFault::closed) + ": " + std::strerror(errno));
    }
  }
  ++bytes_received_;
  return static_cast<std::uint8_t>(buffer_[next_++]);
}

void PacketChannel::write_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    check(deadline, ChannelFault::not_reading);
    // The kernel may take only part of the bytes; the rest goes out in the next round.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait(POLLOUT, deadline, ChannelFault::not_reading);
    } else {
      throw ChannelError(ChannelFault::closed, fault_text(ChannelFault::closed));
    }
  }
}

void PacketChannel::acknowledge(char answer, Clock::time_point deadline) {
  try {
    write_all(std::string_view(&answer, 1), deadline);
  } catch (const ChannelError& e) {
    // A server that closes after its last reply (a refusal) need not take
    // the acknowledgement; what it sent is still read.
    if (e.fault() != ChannelFault::closed) throw;
  }
}

void PacketChannel::send(std::string_view payload, Clock::time_point deadline) {
  const std::string packet = frame(payload);
  // Each '-' uses up one attempt, noise uses none, and the one deadline covers all attempts
  // together.
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    write_all(packet, deadline);
    for (;;) {
      const std::uint8_t byte = next_byte(deadline);
      if (byte == '+') return;
      if (byte == '-') break;
      if (byte == '$') {
        (void)reader_.take(byte);  // the reply starts: no acknowledgements on this connection
        return;
      }
      // Anything else before the acknowledgement is noise.
    }
  }
  throw ChannelError(ChannelFault::refused, fault_text(ChannelFault::refused));
}

std::string PacketChannel::receive(Clock::time_point deadline) {
  for (;;) {
    const auto event = reader_.take(next_byte(deadline));
    if (!event) continue;
    if (auto* packet = std::get_if<Packet>(&*event)) {
      acknowledge('+', deadline);
      const std::string& p = packet->payload;
      // "O68656c6c6f" is acknowledged and skipped, while "OK" and a lone "O" are returned as
      // replies.
      if (p.size() > 1 && p[0] == 'O' && p != "OK") continue;  // console output
      return std::move(packet->payload);
    }
    if (std::holds_alternative<BadChecksum>(*event)) {
      acknowledge('-', deadline);
    } else if (const auto* big = std::get_if<Oversized>(&*event)) {
      // Acknowledged although nothing was kept: a '-' would ask for the same overlong reply again.
      acknowledge('+', deadline);
      throw ChannelError(ChannelFault::oversized, "a reply longer than " +
                                                      std::to_string(reader_.limits().max_payload_bytes) +
                                                      " bytes (" + std::to_string(big->raw_bytes) + " bytes sent)");
    }
    // '+', '-' and 0x03 between replies mean nothing here.
  }
}

}  // namespace korvel::gdb
