// The one way korvel-emu writes an address or a register value in its
// messages: "0x" and eight lower-case hex digits, e.g. "0x080001a4".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::emu_cli {

inline std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

}  // namespace korvel::emu_cli
