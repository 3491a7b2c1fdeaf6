// How the board's time follows the code it runs: one core clock cycle per
// instruction, or the cycle-approximate cost model of the Cortex-M4 core,
// the flash and the buses (emulator/README.md says what it models).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::emu {

enum class Timing : std::uint8_t {
  Instructions,  // every instruction takes one core clock cycle
  Cycles,        // the cycle-approximate cost model
};

// The names the command lines use: "instructions", "cycles".
constexpr std::string_view to_string(Timing timing) {
  return timing == Timing::Cycles ? "cycles" : "instructions";
}

constexpr std::optional<Timing> timing_from_string(std::string_view name) {
  if (name == "instructions") {
    return Timing::Instructions;
  }
  if (name == "cycles") {
    return Timing::Cycles;
  }
  return std::nullopt;
}

}  // namespace korvel::emu
