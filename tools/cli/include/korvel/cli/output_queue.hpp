// Output to a descriptor whose reader may be slow or gone (standard error
// in a pipe nobody reads, a terminal on hold): kept in order up to a bound
// and written only when the descriptor takes data, so that the program
// never waits on it. What does not fit is dropped whole and counted; once
// there is room again the queue itself adds one line saying how much was
// dropped ("korvel-emu: 120 messages (5400 bytes) dropped: standard error
// was not read").
//
//   OutputQueue errors(STDERR_FILENO, "korvel-emu", "standard error", 64 * 1024);
//   errors.push(message_line("korvel-emu", "gdb attached"));
//   errors.pump();                           // in the program's loop
//   errors.drain(std::chrono::seconds(1));   // before exit
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::cli {

// Writes what `fd` takes now without waiting, also on a blocking
// descriptor shared with other processes (standard output and error keep
// their mode): such a descriptor is written only when poll() says it takes
// data, at most PIPE_BUF bytes a write. Returns the bytes written; sets
// `broken` when the reader has gone or the descriptor failed (EPIPE,
// ENOSPC, EIO...).
std::size_t write_available(int fd, std::span<const char> bytes, bool& broken);

class OutputQueue {
 public:
  // `tool` and `where` name the program and the descriptor in the drop
  // note; `limit_bytes` bounds what waits (the note may add one line).
  OutputQueue(int fd, std::string tool, std::string where, std::size_t limit_bytes);

  // Queues `chunk` whole when it fits under the limit, else drops it whole
  // and counts it; then writes what the descriptor takes now. Returns
  // whether the chunk was kept.
  bool push(std::string_view chunk);
  // Writes what the descriptor takes now, never waiting.
  void pump();
  // Writes for at most `timeout`, waiting on the descriptor; true when
  // nothing is left (the drop note included).
  bool drain(std::chrono::milliseconds timeout);

  std::size_t waiting_bytes() const { return buffer_.size() - head_; }
  // Chunks and bytes dropped since the start (also those already noted).
  std::uint64_t dropped_chunks() const { return dropped_chunks_total_; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_total_; }
  // The descriptor failed or its reader went away; nothing more is written.
  bool broken() const { return broken_; }
  int fd() const { return fd_; }

 private:
  void queue_drop_note();

  int fd_;
  std::string tool_;
  std::string where_;
  std::size_t limit_bytes_;
  std::string buffer_;  // waiting bytes from head_ on
  std::size_t head_ = 0;
  bool broken_ = false;
  std::uint64_t unnoted_chunks_ = 0;  // dropped since the last note
  std::uint64_t unnoted_bytes_ = 0;
  std::uint64_t dropped_chunks_total_ = 0;
  std::uint64_t dropped_bytes_total_ = 0;
};

}  // namespace korvel::cli
