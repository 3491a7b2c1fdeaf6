/*
 * Wraps the raw calls for descriptors whose peer may stall or vanish. Failures while setting up
 * become exceptions carrying the errno text, while reads and writes report them through `closed`
 * and `broken`. write_some is the base for output, and write_all repeats it with a poll in between
 * until a deadline.
 */
#include "posix_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace korvel::emu_cli {

std::string errno_text() { return std::strerror(errno); }

void throw_errno(const std::string& what) { throw std::runtime_error(what + ": " + errno_text()); }

void set_nonblocking(int fd) {
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
}

ReadResult read_some(int fd, std::span<std::uint8_t> out) {
  // A zero-length read returns 0, which would look like end of file below.
  if (out.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n > 0) return {static_cast<std::size_t>(n), false};
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, true};  // EIO on a pty without a peer, ECONNRESET, ...
  }
}

namespace {

// A write to a descriptor that is not a socket (a pty, a pipe, a file, a
// terminal) that does not wait. A descriptor shared with other processes
// (standard output) stays blocking, as they expect: it is written only when
// poll says it takes data, and at most PIPE_BUF bytes at a time, which a
// pipe with room takes whole.
ssize_t write_without_waiting(int fd, std::span<const std::uint8_t> bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return ::write(fd, bytes.data(), bytes.size());
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    // Makes a full descriptor look to write_some like a non-blocking write that would block.
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
}

}  // namespace

std::size_t write_some(int fd, std::span<const std::uint8_t> bytes, bool& broken) {
  std::size_t done = 0;
  bool socket = true;
  while (done < bytes.size()) {
    const auto rest = bytes.subspan(done);
    // MSG_DONTWAIT affects this call alone, and MSG_NOSIGNAL turns a vanished peer into an EPIPE
    // error instead of a SIGPIPE.
    const ssize_t n = socket ? ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write_without_waiting(fd, rest);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // The first send doubles as the test for a socket; on ENOTSOCK the same bytes are tried again
    // the other way.
    if (socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    broken = true;
    break;
  }
  return done;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    bool broken = false;
    done += write_some(fd, bytes.subspan(done), broken);
    if (broken) return false;
    if (done < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of at most 100 ms: with 250 ms left it polls for 100, then tries to write
      // again and works out the remainder afresh.
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) < 0 && errno != EINTR) {
        return false;
      }
    }
  }
  return true;
}

TcpListener::TcpListener(std::uint16_t port) {
  fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) throw_errno("socket");
  const int on = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    throw_errno("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd_.get(), 1) < 0) throw_errno("listen");
  socklen_t length = sizeof address;
  // With port 0 the number is known only after binding, so it is read back from the socket.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) throw_errno("getsockname");
  port_ = ntohs(address.sin_port);
}

Fd TcpListener::accept_client() {
  Fd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (client) {
    // Sends small replies at once instead of holding them back to be merged with later ones.
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return client;
}

}  // namespace korvel::emu_cli
