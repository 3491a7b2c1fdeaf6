// The one shape of a tool's message: its name, a colon, a space and the
// text, on one line ("korvel-link: /dev/ttyUSB0: no such device"), and the
// bounded queue on standard error that a tool's messages go through.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/cli/output_queue.hpp"

namespace korvel::cli {

// "tool: text\n", with every line break and other control character of
// `text` written as a space, so that a message is always one line.
std::string message_line(std::string_view tool, std::string_view text);

// A tool's messages on standard error, never waiting on its reader: see
// OutputQueue for what happens when nobody reads.
class Messages {
 public:
  static constexpr std::size_t kDefaultLimitBytes = 64 * 1024;

  explicit Messages(std::string tool, std::size_t limit_bytes = kDefaultLimitBytes);

  // Queues "tool: text" as one line and writes what standard error takes.
  void say(std::string_view text);
  // Writes what standard error takes now.
  void pump() { queue_.pump(); }
  // Before exit: waits at most `timeout` for standard error to take the rest.
  bool drain(std::chrono::milliseconds timeout) { return queue_.drain(timeout); }

  const std::string& tool() const { return tool_; }
  OutputQueue& queue() { return queue_; }

 private:
  std::string tool_;
  OutputQueue queue_;
};

}  // namespace korvel::cli
