// Which host bytes reach the board's RX line with an error: chosen by
// index, or drawn at a rate from a seeded generator, so that the same seed
// and the same input give the same faulty bytes on every machine.
#pragma once

#include <cstdint>
#include <set>

#include "korvel/emu/peripherals/line_byte.hpp"

namespace korvel::emu_cli {

using korvel::emu::ByteFault;

class FaultPlan {
 public:
  FaultPlan(std::set<std::uint64_t> framing_on, std::set<std::uint64_t> noise_on, double framing_rate,
            double noise_rate, std::uint64_t seed);

  // The fault of the next host byte; bytes are numbered from 0 in the
  // order they are handed to the line. A byte chosen for both errors gets
  // the framing error.
  ByteFault next();
  std::uint64_t bytes_seen() const { return index_; }

 private:
  // One draw of a generator: true with chance `rate`.
  static bool draw(std::uint64_t& state, double rate);

  std::set<std::uint64_t> framing_on_;
  std::set<std::uint64_t> noise_on_;
  double framing_rate_;
  double noise_rate_;
  std::uint64_t framing_state_;
  std::uint64_t noise_state_;
  std::uint64_t index_ = 0;
};

}  // namespace korvel::emu_cli
