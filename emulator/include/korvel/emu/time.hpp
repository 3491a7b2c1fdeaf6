// Board time: ticks of a 576 MHz reference, so that one cycle of every
// clock the board runs on (8 MHz HSI or HSE, 36 and 72 MHz from the PLL)
// is a whole number of ticks and nothing drifts. The core advances time by
// the cycles of each executed instruction at the core clock; every
// peripheral event is scheduled on the same time line.
#pragma once

#include <cstdint>
#include <limits>

namespace korvel::emu {

using Time = std::uint64_t;
inline constexpr Time kTicksPerSecond = 576'000'000;
inline constexpr Time kNever = std::numeric_limits<Time>::max();  // no event, no deadline

// Ticks per cycle of a clock of `hz`; exact for every divisor of 576 MHz.
constexpr Time ticks_per_cycle(std::uint32_t hz) { return kTicksPerSecond / hz; }

constexpr Time nanoseconds(std::uint64_t n) { return n * kTicksPerSecond / 1'000'000'000U; }
constexpr Time microseconds(std::uint64_t n) { return n * (kTicksPerSecond / 1'000'000U); }
constexpr Time milliseconds(std::uint64_t n) { return n * (kTicksPerSecond / 1'000U); }
constexpr Time seconds(std::uint64_t n) { return n * kTicksPerSecond; }
constexpr double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kTicksPerSecond); }

}  // namespace korvel::emu
