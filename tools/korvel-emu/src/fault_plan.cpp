#include "fault_plan.hpp"

#include <utility>

namespace korvel::emu_cli {

FaultPlan::FaultPlan(std::set<std::uint64_t> framing_on, std::set<std::uint64_t> noise_on, double framing_rate,
                     double noise_rate, std::uint64_t seed)
    : framing_on_(std::move(framing_on)),
      noise_on_(std::move(noise_on)),
      framing_rate_(framing_rate),
      noise_rate_(noise_rate),
      framing_state_(seed),
      noise_state_(~seed) {}

bool FaultPlan::draw(std::uint64_t& state, double rate) {
  // splitmix64: small, fixed, and the same on every compiler and library.
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  const double unit = static_cast<double>(z >> 11) * 0x1.0p-53;  // [0, 1)
  return unit < rate;
}

ByteFault FaultPlan::next() {
  const std::uint64_t index = index_++;
  // Each kind of error has its own stream of draws, one per byte, so the
  // bytes chosen for one do not move when the other's rate changes.
  const bool framing_drawn = draw(framing_state_, framing_rate_);
  const bool noise_drawn = draw(noise_state_, noise_rate_);
  if (framing_on_.contains(index) || framing_drawn) return ByteFault::Framing;
  if (noise_on_.contains(index) || noise_drawn) return ByteFault::Noise;
  return ByteFault::None;
}

}  // namespace korvel::emu_cli
