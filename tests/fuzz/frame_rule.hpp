// The frame rules a second time, written as fields rather than as a scan,
// for the codec fuzzer to hold the host codec to.
//
// A request is a line of at most 95 characters with exactly four
// comma-separated fields: "S"; one or more decimal digits of a value up to
// 4294967295; an even number (0 to 64) of hexadecimal digits; two
// hexadecimal digits equal to the 8-bit sum of every character before the
// third comma. An acknowledgement is "A", the sequence
// in decimal without leading zeros, and the checksum as two upper-case
// hexadecimal digits, ended by CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

struct FrameFields {
  std::uint32_t sequence = 0;
  std::string payload;
  std::uint8_t checksum = 0;
};

inline std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) {
      return fields;
    }
    text.remove_prefix(comma + 1);
  }
}

inline bool all_of_set(std::string_view text, std::string_view set) {
  return text.find_first_not_of(set) == std::string_view::npos;
}

// The line assembler keeps at most this many characters of a line.
inline constexpr std::size_t kMaxLineCharacters = 95;

inline constexpr std::string_view kDecimal = "0123456789";
inline constexpr std::string_view kHex = "0123456789ABCDEFabcdef";
inline constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// The value of a run of decimal digits, when it fits in 32 bits.
inline std::optional<std::uint32_t> decimal_value(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 10 || !all_of_set(digits, kDecimal)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10U + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

inline std::uint8_t hex_pair(std::string_view two) {
  return static_cast<std::uint8_t>(std::stoul(std::string(two), nullptr, 16));
}

inline std::optional<FrameFields> frame_fields(std::string_view line) {
  const std::vector<std::string_view> f = split_commas(line);
  if (line.size() > kMaxLineCharacters || f.size() != 4 || f[0] != "S") {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> sequence = decimal_value(f[1]);
  if (!sequence || f[2].size() % 2 != 0 || f[2].size() > 64 || !all_of_set(f[2], kHex) || f[3].size() != 2 ||
      !all_of_set(f[3], kHex)) {
    return std::nullopt;
  }
  unsigned sum = 0;
  for (const char c : line.substr(0, line.size() - 3)) {
    sum += static_cast<unsigned char>(c);
  }
  const std::uint8_t checksum = hex_pair(f[3]);
  if ((sum & 0xFFU) != checksum) {
    return std::nullopt;
  }
  return FrameFields{*sequence, std::string(f[2]), checksum};
}

struct AckFields {
  std::uint32_t sequence = 0;
  std::uint8_t checksum = 0;
};

// An acknowledgement exactly as the board sends it, CR LF included.
inline std::optional<AckFields> ack_fields(std::string_view text) {
  if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") {
    return std::nullopt;
  }
  const std::vector<std::string_view> f = split_commas(text.substr(0, text.size() - 2));
  if (f.size() != 3 || f[0] != "A" || (f[1].size() > 1 && f[1].front() == '0') || f[2].size() != 2 ||
      !all_of_set(f[2], kUpperHex)) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> sequence = decimal_value(f[1]);
  if (!sequence) {
    return std::nullopt;
  }
  return AckFields{*sequence, hex_pair(f[2])};
}

}  // namespace korvel::fuzz
