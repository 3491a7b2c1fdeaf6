// The hexadecimal encodings of the GDB remote serial protocol: bytes as two
// lower-case digits each, numbers as in "m20000000,4", target words as
// little-endian bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::gdb {

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char digit);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Two hex digits per byte; nullopt for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hexadecimal number of 1 to 16 digits; nullopt when empty, longer or invalid.
std::optional<std::uint64_t> parse_hex_number(std::string_view hex);

// A 32-bit value as target bytes (little endian), in hex: eight digits.
std::string le32_hex(std::uint32_t value);

}  // namespace korvel::gdb
