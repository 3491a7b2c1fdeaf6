// The one hex format of the emulator's messages and fault reports:
// "0x" and eight upper-case digits, e.g. format_hex(0x40013830) is
// "0x40013830".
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

}  // namespace korvel::emu
