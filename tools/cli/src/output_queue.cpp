/*
 * Feeds a slow descriptor from a bounded buffer. push appends a chunk or counts it as dropped,
 * then calls pump, which passes the bytes from head_ on to write_available; that repeats
 * write_once until the descriptor takes no more or fails. drain alternates pump with short polls
 * until its deadline. Once broken_ is set, the queue writes nothing more.
 */
#include "korvel/cli/output_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace korvel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// One write that does not wait, or -1 with errno (EAGAIN when the
// descriptor takes nothing now).
ssize_t write_once(int fd, std::span<const char> bytes) {
  // MSG_DONTWAIT makes this one call non-blocking without touching the mode other processes share,
  // and MSG_NOSIGNAL gives EPIPE without a SIGPIPE. A pipe, file or terminal answers ENOTSOCK and
  // is handled below.
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0 || errno != ENOTSOCK) return sent;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return ::write(fd, bytes.data(), bytes.size());
  pollfd ready{fd, POLLOUT, 0};
  const int count = ::poll(&ready, 1, 0);
  if (count < 0) return -1;
  if (count == 0) {
    errno = EAGAIN;
    return -1;
  }
  if ((ready.revents & (POLLERR | POLLNVAL)) != 0 && (ready.revents & POLLOUT) == 0) {
    errno = EPIPE;
    return -1;
  }
  // POLLOUT on a blocking pipe promises room for PIPE_BUF bytes, so a larger write could wait.
  return ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
}

}  // namespace

std::size_t write_available(int fd, std::span<const char> bytes, bool& broken) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_once(fd, bytes.subspan(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken = true;  // an error, or a write that took nothing
    break;
  }
  return done;
}

OutputQueue::OutputQueue(int fd, std::string tool, std::string where, std::size_t limit_bytes)
    : fd_(fd), tool_(std::move(tool)), where_(std::move(where)), limit_bytes_(limit_bytes) {}

bool OutputQueue::push(std::string_view chunk) {
  if (broken_) return false;
  // With a limit of 1024 and 1000 bytes waiting, 24 bytes fit and 25 do not. A drop note can
  // exceed the limit; min() then makes the room 0 instead of letting the unsigned subtraction
  // wrap.
  const bool fits = chunk.size() <= limit_bytes_ - std::min(limit_bytes_, waiting_bytes());
  if (fits) {
    // Erasing only once about half the buffer is written keeps the bytes moved in proportion to
    // the bytes already sent.
    if (head_ > 0 && head_ >= buffer_.size() / 2U) {
      buffer_.erase(0, head_);
      head_ = 0;
    }
    buffer_.append(chunk);
  } else {
    ++unnoted_chunks_;
    unnoted_bytes_ += chunk.size();
    ++dropped_chunks_total_;
    dropped_bytes_total_ += chunk.size();
  }
  pump();
  return fits;
}

void OutputQueue::pump() {
  if (broken_) return;
  if (waiting_bytes() > 0) {
    head_ += write_available(fd_, std::span(buffer_).subspan(head_), broken_);
    if (waiting_bytes() == 0) {
      buffer_.clear();
      head_ = 0;
    }
  }
  // The note waits until the kept chunks are out, because queue_drop_note replaces the whole
  // buffer.
  if (unnoted_chunks_ > 0 && waiting_bytes() == 0 && !broken_) {
    queue_drop_note();
    head_ += write_available(fd_, std::span(buffer_).subspan(head_), broken_);
  }
}

bool OutputQueue::drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump();
    if (broken_) return false;
    if (waiting_bytes() == 0 && unnoted_chunks_ == 0) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100))) < 0 &&
        errno != EINTR) {
      broken_ = true;
      return false;
    }
  }
}

void OutputQueue::queue_drop_note() {
  buffer_.clear();
  head_ = 0;
  buffer_ = tool_ + ": " + std::to_string(unnoted_chunks_) + (unnoted_chunks_ == 1U ? " message (" : " messages (") +
            std::to_string(unnoted_bytes_) + " bytes) dropped: " + where_ + " was not read\n";
  unnoted_chunks_ = 0;
  unnoted_bytes_ = 0;
}

}  // namespace korvel::cli
