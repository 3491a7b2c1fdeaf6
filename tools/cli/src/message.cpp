/*
 * Builds a tool's one-line messages and passes them to its bounded standard error queue.
 */
#include "korvel/cli/message.hpp"

#include <unistd.h>

namespace korvel::cli {

std::string message_line(std::string_view tool, std::string_view text) {
  std::string line;
  line.reserve(tool.size() + text.size() + 3U);
  line.append(tool);
  line.append(": ");
  for (const char c : text) {
    // A plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and become spaces.
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(byte < 0x20U || byte == 0x7FU ? ' ' : c);
  }
  line.push_back('\n');
  return line;
}

Messages::Messages(std::string tool, std::size_t limit_bytes)
    : tool_(tool), queue_(STDERR_FILENO, std::move(tool), "standard error", limit_bytes) {}

void Messages::say(std::string_view text) { queue_.push(message_line(tool_, text)); }

}  // namespace korvel::cli
