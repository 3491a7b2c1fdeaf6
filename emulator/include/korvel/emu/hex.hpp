// The hex formats of the emulator's messages and fault reports: addresses,
// PCs and written values as "0x" and eight upper-case digits
// (format_hex(0x40013830) is "0x40013830"); offsets inside a register
// block and field values without leading zeros (format_hex_short(0x34) is
// "0x34").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::emu {

inline std::string format_hex(std::uint32_t value) {
  char text[12];
  (void)std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

inline std::string format_hex_short(std::uint32_t offset) {
  char text[12];
  (void)std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(offset));
  return text;
}

}  // namespace korvel::emu
