/*
 * Builds and checks the text lines exchanged with the board, on the host. Requests are assembled
 * around one checksum routine, and check_line applies the rules in a fixed order and reports the
 * first one broken. The parsing of requests and the expected acknowledgement both rest on that
 * check, so they can't disagree with it about which lines are accepted. Acknowledgements have
 * their own, stricter parser. No state is kept between calls.
 */
#include "korvel/protocol/frame.hpp"

#include <cstdio>
#include <utility>

namespace korvel::protocol {
namespace {

// Accepts both letter cases and returns -1 for anything else, so callers test for a negative
// result before using the value.
int hex_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') {
    return u - '0';
  }
  if (u >= 'A' && u <= 'F') {
    return u - 'A' + 10;
  }
  if (u >= 'a' && u <= 'f') {
    return u - 'a' + 10;
  }
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hex2(std::uint8_t v) {
  // Two digits and the terminating NUL fit, since a byte never needs more than two. The zero
  // padding turns 10 into "0A".
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::uint8_t checksum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) {
    // The cast keeps bytes above 0x7F from counting as negative where char is signed. "S,1,0A"
    // adds up to 0x14D, which the mask below cuts to 0x4D.
    sum += static_cast<unsigned char>(c);
  }
  return static_cast<std::uint8_t>(sum & 0xFFU);
}

std::string request(std::string_view sequence_text, std::string_view payload_hex) {
  std::string body = "S,";
  body += sequence_text;
  body += ',';
  body += payload_hex;
  // Summed before the last comma is added, because that comma is outside the checksum. Neither
  // argument is validated, so a caller can also build lines that check_line refuses.
  const std::uint8_t sum = checksum(body);
  body += ',';
  body += hex2(sum);
  return body;
}

std::string request(std::uint32_t sequence, std::string_view payload_hex) {
  return request(std::to_string(sequence), payload_hex);
}

std::string request_line(std::uint32_t sequence, std::string_view payload_hex, std::string_view terminator) {
  std::string line = request(sequence, payload_hex);
  line += terminator;
  return line;
}

namespace {

struct RuleInfo {
  FrameRule rule;
  std::string_view name;
  std::string_view text;
};

// Keep accepted first: info falls back on entry 0 for a value that is not in the table. Other
// lookups go by value or name, not by position.
constexpr RuleInfo kRules[] = {
    {FrameRule::accepted, "accepted", "the board accepts the line and acknowledges it"},
    {FrameRule::terminator, "terminator", "a CR or LF inside the text ends the line there"},
    {FrameRule::empty, "empty", "an empty line does nothing"},
    {FrameRule::printable, "printable", "only printable ASCII (0x20 to 0x7E) may enter a line"},
    {FrameRule::length, "length", "a line holds at most 95 characters"},
    {FrameRule::start, "start", "a frame starts with \"S,\""},
    {FrameRule::checksum_field, "checksum_field", "exactly two hexadecimal digits follow the last comma"},
    {FrameRule::checksum, "checksum", "the checksum is the 8-bit sum of every character before the last comma"},
    {FrameRule::sequence_digit, "sequence_digit", "a decimal digit follows \"S,\""},
    {FrameRule::sequence_range, "sequence_range", "the sequence number is at most 4294967295"},
    {FrameRule::sequence_end, "sequence_end",
     "a comma follows the sequence number, and it is not the last comma"},
    {FrameRule::payload_length, "payload_length", "the payload is an even number of hexadecimal digits, at most 64"},
    {FrameRule::payload_digits, "payload_digits", "the payload holds hexadecimal digits only"},
};

const RuleInfo& info(FrameRule rule) {
  for (const RuleInfo& r : kRules) {
    if (r.rule == rule) {
      return r;
    }
  }
  return kRules[0];
}

// The sum stays 0 for rules that fail before the checksum is computed.
FrameCheck broken(FrameRule rule, std::uint8_t sum = 0) {
  FrameCheck c;
  c.rule = rule;
  c.computed_sum = sum;
  return c;
}

}  // namespace

std::string_view rule_name(FrameRule rule) { return info(rule).name; }

std::string_view rule_text(FrameRule rule) { return info(rule).text; }

std::optional<FrameRule> rule_named(std::string_view name) {
  for (const RuleInfo& r : kRules) {
    if (r.name == name) {
      return r.rule;
    }
  }
  return std::nullopt;
}

FrameCheck check_line(std::string_view line) {
  // The line assembler, byte by byte: a non-printable byte or a 96th
  // character ends the line's chances, whichever comes first.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto u = static_cast<unsigned char>(line[i]);
    if (u == '\r' || u == '\n') {
      return broken(FrameRule::terminator);
    }
    if (u < 0x20U || u > 0x7EU) {
      return broken(FrameRule::printable);
    }
    // Index 95 is the 96th character. This test comes after the printable one, so a control byte
    // in that position is reported as printable, not length.
    if (i >= kMaxLine) {
      return broken(FrameRule::length);
    }
  }
  if (line.empty()) {
    return broken(FrameRule::empty);
  }

  // The frame check, in the board's order.
  const std::size_t last = line.rfind(',');
  // The length test comes first so that the two index reads stay inside the line.
  if (line.size() < 2 || line[0] != 'S' || line[1] != ',' || last == std::string_view::npos) {
    return broken(FrameRule::start);
  }
  // The exact length test also guards the reads at last + 1 and last + 2.
  if (line.size() - last - 1 != 2 || hex_value(line[last + 1]) < 0 || hex_value(line[last + 2]) < 0) {
    return broken(FrameRule::checksum_field);
  }
  const std::uint8_t sum = checksum(line.substr(0, last));
  const auto received = static_cast<std::uint8_t>(hex_value(line[last + 1]) * 16 + hex_value(line[last + 2]));
  if (sum != received) {
    return broken(FrameRule::checksum, sum);
  }
  std::size_t i = 2;
  // Index 2 exists: the last comma is at 1 or later and two digits follow it.
  if (!is_digit(line[i])) {
    return broken(FrameRule::sequence_digit, sum);
  }
  std::uint32_t seq = 0;
  while (i < line.size() && is_digit(line[i])) {
    const auto d = static_cast<std::uint32_t>(line[i] - '0');
    // Tests before multiplying, so seq can't wrap. With seq at 429496729 a next digit 5 passes and
    // gives 4294967295, while 6 is refused. Leading zeros leave seq at 0, so they are harmless.
    if (seq > (4294967295U - d) / 10U) {
      return broken(FrameRule::sequence_range, sum);
    }
    seq = seq * 10U + d;
    ++i;
  }
  // "S,53" has a matching checksum but gets here with no comma after the number. Where i equals
  // last, the comma found is the checksum's and the payload field is absent.
  if (i >= line.size() || line[i] != ',' || i == last) {
    return broken(FrameRule::sequence_end, sum);
  }
  ++i;
  // May be empty, as in "S,1,,DC", and that is accepted.
  const std::string_view payload = line.substr(i, last - i);
  if (payload.size() % 2U != 0U || payload.size() > kMaxPayloadDigits) {
    return broken(FrameRule::payload_length, sum);
  }
  for (char c : payload) {
    if (hex_value(c) < 0) {
      return broken(FrameRule::payload_digits, sum);
    }
  }
  FrameCheck c;
  c.request = Request{seq, std::string(payload), sum};
  c.computed_sum = sum;
  return c;
}

std::optional<Request> parse_request(std::string_view line) {
  FrameCheck c = check_line(line);
  if (c.rule != FrameRule::accepted) {
    return std::nullopt;
  }
  return std::move(c.request);
}

std::string ack_line(std::uint32_t sequence, std::uint8_t sum) {
  return "A," + std::to_string(sequence) + "," + hex2(sum) + "\r\n";
}

std::optional<std::string> expected_reply(std::string_view request_text) {
  const auto r = parse_request(request_text);
  if (!r) {
    return std::nullopt;
  }
  // Leading zeros vanish from the number but still count in the checksum, which is the one of the
  // request as sent.
  return ack_line(r->sequence, r->checksum);
}

std::optional<Ack> parse_ack(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
    line.remove_suffix(2);
  }
  // Six characters is the shortest form, such as "A,1,4D".
  if (line.size() < 6 || line[0] != 'A' || line[1] != ',') {
    return std::nullopt;
  }
  const std::size_t comma = line.find(',', 2);
  // A comma at index 2 means an empty sequence number.
  if (comma == std::string_view::npos || comma == 2 || line.size() - comma - 1 != 2) {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(2, comma - 2);
  if (digits.size() > 1 && digits[0] == '0') {
    return std::nullopt;  // the board never sends leading zeros
  }
  std::uint64_t seq = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    seq = seq * 10U + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so seq enters a step no larger than 4294967295 and the 64-bit
    // product can't overflow, however long the text.
    if (seq > 4294967295U) {
      return std::nullopt;
    }
  }
  const char hi = line[comma + 1];
  const char lo = line[comma + 2];
  // Lower case is refused here although hex_value would take it.
  const auto upper_hex = [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); };
  if (!upper_hex(hi) || !upper_hex(lo)) {
    return std::nullopt;
  }
  return Ack{static_cast<std::uint32_t>(seq), static_cast<std::uint8_t>(hex_value(hi) * 16 + hex_value(lo))};
}

std::vector<std::string> split_lines(std::string_view stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    // Only the CR LF pair splits; a lone CR or LF stays in its line, and two pairs in a row yield
    // an empty line.
    const std::size_t end = stream.find("\r\n", start);
    if (end == std::string_view::npos) {
      break;
    }
    lines.emplace_back(stream.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace korvel::protocol
