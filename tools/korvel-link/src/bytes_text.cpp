/*
 * Renders raw line bytes as printable ASCII, either escaped or as spaced hexadecimal pairs.
 */
#include "bytes_text.hpp"

#include <cstdio>

namespace korvel::link {

std::string readable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Doubled, so that a backslash in the data cannot be mistaken for the start of an escape.
      out += "\\\\";
    } else if (u >= 0x20U && u < 0x7FU) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(u));
      out += hex;
    }
  }
  return out;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char hex[4];
    // Without the unsigned char step a negative char would widen to FFFFFF80 instead of 80.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    if (!out.empty()) out.push_back(' ');
    out += hex;
  }
  return out;
}

}  // namespace korvel::link
