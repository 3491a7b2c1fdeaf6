// What the bus does with an access to the chip's peripheral region
// (0x40000000 to 0x5FFFFFFF) at an address where no model is mapped, and
// the log of such accesses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::emu {

inline constexpr std::uint32_t kPeripheralRegionBase = 0x40000000U;
inline constexpr std::uint32_t kPeripheralRegionSize = 0x20000000U;

enum class Unmodelled {
  Stop,  // the run stops with a report naming the address and the PC (the chip would take a BusFault)
  Log,   // a read gives 0, a write is ignored, the access is logged and the run goes on
};

// "stop" or "log"; nullopt for any other text.
constexpr std::optional<Unmodelled> unmodelled_from_string(std::string_view text) {
  if (text == "stop") return Unmodelled::Stop;
  if (text == "log") return Unmodelled::Log;
  return std::nullopt;
}
constexpr std::string_view to_string(Unmodelled mode) { return mode == Unmodelled::Log ? "log" : "stop"; }

// Whether `address` lies in the peripheral region.
constexpr bool in_peripheral_region(std::uint32_t address) {
  return address - kPeripheralRegionBase < kPeripheralRegionSize;
}

// The accesses logged at one register address.
struct UnmodelledAccess {
  std::uint32_t address = 0;
  unsigned width = 0;             // bytes of the last access (1, 2 or 4)
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint32_t first_pc = 0;     // of the first access
  std::uint32_t last_written = 0; // the value of the last write (0 before one)

  friend bool operator==(const UnmodelledAccess&, const UnmodelledAccess&) = default;
};

// The STM32F303xC block an address of the peripheral region belongs to
// ("TIM2", "ADC1_2", ...), or "" where the chip has none.
std::string_view peripheral_block_name(std::uint32_t address);

// One line for an entry: "0x40000000 (TIM2), 4 bytes: 3 reads, 1 write,
// last written 0x00000001, first at PC 0x08000122" (the width of the
// last access; "last written" only after a write).
std::string describe(const UnmodelledAccess& access);

}  // namespace korvel::emu
