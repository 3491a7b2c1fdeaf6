/*
 * Turns the text of command-line values into checked numbers. A parser takes its text as a whole
 * or throws an ArgumentError that opens with the option, a colon and a space, a form checked_by in
 * main.cpp relies on.
 */
#include "arguments.hpp"

#include <charconv>
#include <cmath>

namespace korvel::link {

std::uint64_t parse_unsigned(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so comparing stop with end refuses
  // "12x"; a number beyond 64 bits sets ec.
  if (text.empty() || ec != std::errc{} || stop != end || value < min || value > max) {
    throw ArgumentError(std::string(option) + ": '" + std::string(text) + "' is not a whole number from " +
                        std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

hostio::Duration parse_timeout(std::string_view option, std::string_view text) {
  const auto seconds = hostio::parse_seconds(text);
  if (!seconds || seconds->count() == 0) {
    throw ArgumentError(std::string(option) + ": '" + std::string(text) +
                        "' is not a number of seconds above 0 and at most 3600");
  }
  return *seconds;
}

}  // namespace korvel::link

namespace korvel::link {

double parse_rate(std::string_view option, std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan"; NaN passes both range comparisons, so only isfinite
  // keeps it out.
  if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(value) || value <= 0.0 ||
      value > kMaxRateFps) {
    throw ArgumentError(std::string(option) + ": '" + std::string(text) +
                        "' is not a number of frames a second above 0 and at most 100000");
  }
  return value;
}

}  // namespace korvel::link
