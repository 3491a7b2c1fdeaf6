/*
 * Converts between bytes or numbers and hexadecimal text. Decoding goes through hex_value() digit
 * by digit and gives nullopt at the first bad one, so a caller never sees a partial result;
 * encoding ends in the span form of to_hex().
 */
#include "korvel/gdbrsp/hex.hpp"

namespace korvel::gdb {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xFU]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  // The loop below reads digits in pairs, so an even length keeps hex[i + 1] in range. Empty text
  // gives an empty vector, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::uint64_t> parse_hex_number(std::string_view hex) {
  // Sixteen digits fill 64 bits exactly, so the loop cannot overflow; leading zeros count towards
  // the sixteen.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : hex) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16U + static_cast<std::uint64_t>(v);
  }
  return value;
}

std::string le32_hex(std::uint32_t value) {
  // Shifts put the lowest byte first whatever the host's byte order: 0x08000194 becomes
  // "94010008".
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(std::span(bytes));
}

}  // namespace korvel::gdb
