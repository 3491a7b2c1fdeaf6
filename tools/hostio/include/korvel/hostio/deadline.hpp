// Time-outs and deadlines on the steady clock. Every wait of the host I/O
// library ends at a deadline; time-outs come from the command line only
// through parse_seconds, which refuses what the clock arithmetic cannot hold.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace korvel::hostio {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::microseconds;

// The longest time-out accepted anywhere: one hour.
inline constexpr double kMaxTimeoutSeconds = 3600.0;

// A decimal number of seconds from 0 to kMaxTimeoutSeconds (no nan, no
// inf, no exponent beyond that), or nullopt.
std::optional<Duration> parse_seconds(std::string_view text);

// Milliseconds left until `deadline` for poll(): 0 when it has passed,
// rounded up so that a wait never ends before the deadline.
int poll_milliseconds(Clock::time_point deadline);

}  // namespace korvel::hostio
