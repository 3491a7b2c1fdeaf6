// The frames of a load test: valid requests with rising sequence numbers,
// and, when asked, deliberately broken ones spread evenly among them. Each
// frame knows what the board must do with it. Frames are made one at a
// time as the test sends them, so that a long test holds only the frames
// in flight.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::link {

enum class Fault { none, bad_sum, bad_char, overlong, seq_gap };
inline constexpr std::array<Fault, 4> kFaults = {Fault::bad_sum, Fault::bad_char, Fault::overlong, Fault::seq_gap};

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

// What the frames made so far hold, for the report and the ledger.
struct PlanCounts {
  std::uint64_t made = 0;
  std::array<std::uint64_t, kFaults.size()> faults{};  // in the order of kFaults
  std::size_t shortest_bytes = 0;                      // 0 before the first frame
  std::size_t longest_bytes = 0;

  std::uint64_t of(Fault f) const;
};

class FramePlan {
 public:
  // Throws ArgumentError when the settings can make a frame longer than the
  // board's line.
  explicit FramePlan(const PlanSettings& settings);

  bool done() const { return counts_.made == settings_.count; }
  std::uint64_t count() const { return settings_.count; }
  // The next frame; only while !done().
  PlannedFrame next();
  const PlanCounts& counts() const { return counts_; }

 private:
  PlanSettings settings_;
  std::mt19937_64 random_;
  std::uint32_t sequence_;
  std::size_t next_fault_ = 0;
  PlanCounts counts_;
};

// Every frame of `settings` at once, for tests of the plan.
std::vector<PlannedFrame> plan_frames(const PlanSettings& settings);

}  // namespace korvel::link
