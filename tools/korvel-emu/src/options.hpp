// The command line of korvel-emu, parsed by CLI11.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/emu/timing.hpp"
#include "korvel/emu/unmodelled.hpp"

namespace korvel::emu_cli {

struct SerialChoice {
  enum class Kind { Pty, Stdio, Tcp, None };
  Kind kind = Kind::Pty;
  std::uint16_t port = 0;  // Tcp: 0 lets the system choose (the port is printed)
};

struct Options {
  std::filesystem::path image;
  bool fast = false;
  korvel::emu::Timing timing = korvel::emu::Timing::Instructions;
  SerialChoice serial;
  std::optional<std::uint16_t> gdb_port;  // 0: the system chooses (printed)
  bool gdb_wait = false;                   // hold the core at reset until the debugger continues
  std::optional<std::filesystem::path> vcd;
  bool vcd_exception_vector = false;       // the 8-bit exception number in the trace too
  double vcd_from = 0.0;                   // board seconds: the traced window starts here
  std::optional<double> vcd_until;         // board seconds: and ends here
  std::uint64_t vcd_limit = 0;             // bytes of the trace file at most (set to kDefaultVcdLimit)
  bool no_crystal = false;
  std::set<std::uint64_t> noise_on;        // host byte indexes, counted from 0
  std::set<std::uint64_t> framing_on;
  double noise_rate = 0.0;                 // chance per host byte, 0 to 1
  double framing_rate = 0.0;
  std::uint64_t seed = 1;
  std::optional<double> time_limit;        // board seconds
  bool counters = false;
  korvel::emu::Unmodelled unmodelled = korvel::emu::Unmodelled::Stop;  // accesses to peripherals without a model
  bool help = false;
};

// The shortest and the longest --time-limit, in board seconds. Board times
// (--time-limit, --vcd-from, --vcd-until) are decimal numbers of seconds,
// or with a unit: s, ms, us or ns ("0.5", "20ms", "150us").
inline constexpr double kShortestTimeLimit = 1.0e-6;
inline constexpr double kLongestTimeLimit = 1.0e6;
// The trace's size bound without --vcd-limit, and the smallest one taken.
inline constexpr std::uint64_t kDefaultVcdLimit = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kSmallestVcdLimit = std::uint64_t{4} << 10;
// Bytes a 115200-baud 8N1 line carries per second: 10 bit times each.
inline constexpr std::uint64_t kLineBytesPerSecond = 115200 / 10;
// The last host byte index --noise-on and --framing-on may choose: a run of
// the longest time limit, at the line's rate throughout, reaches no further.
inline constexpr std::uint64_t kLastReachableByte =
    static_cast<std::uint64_t>(kLongestTimeLimit) * kLineBytesPerSecond;
// How many bytes each of the two options may choose in all.
inline constexpr std::uint64_t kMostChosenBytes = 1'000'000;

// The options (arguments without the program name), or a one-line message
// saying what is wrong. --help gives Options with `help` set and nothing
// else checked.
std::variant<Options, std::string> parse_options(std::span<const std::string_view> args);

// The text of --help, ending with the exit-code table.
std::string usage();

}  // namespace korvel::emu_cli
