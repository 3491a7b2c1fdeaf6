// Checked conversions of korvel-link's argument values, each giving a
// one-line message naming the option on failure (thrown as ArgumentError).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvel/hostio/deadline.hpp"

namespace korvel::link {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decimal integer from `min` to `max`, no sign, no spaces.
std::uint64_t parse_unsigned(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max);
// A time-out in seconds (hostio::parse_seconds), greater than 0.
hostio::Duration parse_timeout(std::string_view option, std::string_view text);
// A rate in frames a second: a decimal number above 0 and at most kMaxRateFps.
inline constexpr double kMaxRateFps = 100000.0;
double parse_rate(std::string_view option, std::string_view text);

}  // namespace korvel::link
