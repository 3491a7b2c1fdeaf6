/*
 * Turns time-out text into a duration, and a deadline into a wait that poll() accepts.
 */
#include "korvel/hostio/deadline.hpp"

#include <charconv>
#include <climits>
#include <cmath>

namespace korvel::hostio {

std::optional<Duration> parse_seconds(std::string_view text) {
  double seconds = 0.0;
  const char* end = text.data() + text.size();
  // Parsing must consume the whole text, so "5s" is refused.
  const auto [stop, ec] = std::from_chars(text.data(), end, seconds);
  if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(seconds) || seconds < 0.0 ||
      seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  return Duration(static_cast<Duration::rep>(std::llround(seconds * 1e6)));
}

int poll_milliseconds(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.2 ms left this gives 1, not a 0 that would read as expired.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace korvel::hostio
