// Python arguments checked before they reach the board or the host I/O
// library: every refusal is a ValueError or a TypeError whose message names
// the argument, never a crash or a silent wrap-around.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/emu/time.hpp"

namespace korvel::python {

namespace py = pybind11;

// The longest time an argument may give, in seconds (board or wall).
inline constexpr double kLongestSeconds = 1.0e6;
// The most bytes one call may hand to a line: some 90 s at 115200 baud.
inline constexpr std::size_t kMostBytesPerCall = 1U << 20U;

// A number of seconds from 0 to kLongestSeconds (ValueError for nan, inf,
// a negative or a larger number).
double checked_seconds(double seconds, const char* argument);
// The same as board time, to the nearest tick.
korvel::emu::Time board_ticks(double seconds, const char* argument);
// Board time in seconds.
double board_seconds(korvel::emu::Time ticks);

// bytes, bytearray, a contiguous buffer of bytes (memoryview) or str (its
// UTF-8 encoding), at most `most` bytes; TypeError for anything else.
std::string byte_string(const py::handle& data, const char* argument, std::size_t most = kMostBytesPerCall);

}  // namespace korvel::python
