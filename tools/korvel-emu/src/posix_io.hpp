// Small POSIX helpers for the front ends: non-blocking reads and bounded
// writes, and a TCP listener bound to the loopback interface. The owned file
// descriptor is the host I/O library's.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/hostio/fd.hpp"

namespace korvel::emu_cli {

using Fd = korvel::hostio::Fd;

// The text of errno, for one-line messages.
std::string errno_text();
// Throws std::runtime_error with `what` and the errno text.
[[noreturn]] void throw_errno(const std::string& what);

void set_nonblocking(int fd);

// Result of a non-blocking read.
struct ReadResult {
  std::size_t bytes = 0;
  bool closed = false;  // end of file, or the peer went away
};
ReadResult read_some(int fd, std::span<std::uint8_t> out);
// Writes what the descriptor takes now without blocking, also a blocking
// descriptor shared with other processes (standard output); returns how
// many bytes were written (0 when it would block). `broken` is set when
// the peer has gone away.
std::size_t write_some(int fd, std::span<const std::uint8_t> bytes, bool& broken);
// Writes everything, waiting at most `timeout` in all; false when the peer
// has gone or has not taken everything in time.
bool write_all(int fd, std::span<const std::uint8_t> bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A listening TCP socket on 127.0.0.1 only.
class TcpListener {
 public:
  // Port 0: the system picks a free port; port() tells which.
  explicit TcpListener(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // A waiting client, or an invalid Fd when there is none.
  Fd accept_client();

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace korvel::emu_cli
