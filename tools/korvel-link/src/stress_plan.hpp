// The frames of a load test: valid requests with rising sequence numbers,
// and, when asked, deliberately broken ones spread evenly among them. Each
// frame knows what the board must do with it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::link {

enum class Fault { none, bad_sum, bad_char, overlong, seq_gap };

// "bad-sum", "bad-char", "overlong", "seq-gap".
std::string_view fault_name(Fault f);
std::optional<Fault> fault_named(std::string_view name);

struct PlanSettings {
  std::uint64_t count = 100;
  std::optional<unsigned> payload_bytes = 4;  // nullopt: random, 0 to 32
  unsigned sequence_digits = 0;               // pad the number with leading zeros to this many digits
  std::uint32_t first_sequence = 1;
  std::string terminator = "\r\n";
  std::vector<Fault> faults;                  // taken in turn
  std::uint64_t fault_every = 10;             // one frame in this many carries a fault
  std::uint64_t seed = 1;
};

struct PlannedFrame {
  std::string bytes;                     // the line with its terminator
  Fault fault = Fault::none;
  bool answered = true;                  // the board must acknowledge it
  std::uint32_t sequence = 0;            // when answered
  std::string reply;                     // the acknowledgement, with CR LF, when answered
};

// Throws ArgumentError when the settings make no valid frame (a frame
// longer than the board's line).
std::vector<PlannedFrame> plan_frames(const PlanSettings& settings);

}  // namespace korvel::link
