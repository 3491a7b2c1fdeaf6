// korvel-link send: request lines to the board, each answer awaited with a
// time-out and shown byte for byte against the acknowledgement the line
// protocol prescribes (or, for a line the board must reject, silence). Of
// an answer only the first kAnswerBytesKept bytes are kept and shown; the
// rest is counted, and such an answer is never the prescribed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/cli/exit_code.hpp"
#include "korvel/hostio/deadline.hpp"

namespace korvel::link {

inline constexpr std::size_t kAnswerBytesKept = 256;

struct SendSettings {
  std::string port;
  std::vector<std::string> lines;  // the text of each line, without terminator
  hostio::Duration ack_timeout = std::chrono::seconds(2);
  hostio::Duration quiet = std::chrono::milliseconds(300);
};

// What the peer answered to one line: the bytes kept, and how many came in all.
struct Answer {
  std::string kept;
  std::uint64_t total = 0;
  bool whole() const { return kept.size() == total; }
};

// Sends each line and prints what was sent and answered through `print`.
// success when every answer was the prescribed one, did_not_hold otherwise
// (or when a stop signal cut it short). Throws hostio::IoError when the
// device cannot be used.
korvel::cli::ExitCode run_send(const SendSettings& settings, const std::function<void(std::string_view)>& print);

}  // namespace korvel::link
