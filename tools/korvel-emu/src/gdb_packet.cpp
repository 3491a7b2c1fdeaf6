/*
 * Turns the debugger's raw bytes into protocol events, and replies into framed packets. The reader
 * is a state machine whose state, partial payload and running sum persist between calls, so a
 * packet may be split over several reads. Escapes are undone while reading and put in while
 * framing; on both sides the checksum covers the bytes as sent, escapes included. The hex helpers
 * keep no state, and their parsers return nullopt rather than a partial result.
 */
#include "gdb_packet.hpp"

namespace korvel::gdb {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

void PacketReader::feed(std::span<const std::uint8_t> bytes, std::vector<Event>& events) {
  for (const std::uint8_t byte : bytes) {
    const char c = static_cast<char>(byte);
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
          too_long_ = false;
        } else if (c == '+') {
          events.emplace_back(Ack{});
        } else if (c == '-') {
          events.emplace_back(Nack{});
        } else if (byte == 0x03) {
          events.emplace_back(Interrupt{});
        }
        break;
      case State::Payload:
      case State::Escape:
        // A '#' ends the payload only outside an escape; directly after '}' it is data like any
        // other byte.
        if (c == '#' && state_ == State::Payload) {
          state_ = State::Checksum1;
          break;
        }
        // The sum wraps at 256 and takes the byte before the escape is undone. For an escaped '#',
        // 0x7d and 0x03 add 0x80 to the sum, while 0x03 ^ 0x20 = 0x23 is stored.
        sum_ = static_cast<std::uint8_t>(sum_ + byte);
        if (state_ == State::Escape) {
          state_ = State::Payload;
          if (!too_long_) payload_.push_back(static_cast<char>(byte ^ 0x20U));
        } else if (c == '}') {
          state_ = State::Escape;
        } else if (!too_long_) {
          payload_.push_back(c);
        }
        // An overlong payload is dropped, but the states still run on to the '#' and its digits,
        // so the rest of the packet is not mistaken for new input. It then ends as BadChecksum.
        if (payload_.size() > kMaxPayload) {
          too_long_ = true;
          payload_.clear();
        }
        break;
      case State::Checksum1:
        first_digit_ = c;
        state_ = State::Checksum2;
        break;
      case State::Checksum2: {
        const int hi = hex_value(first_digit_);
        const int lo = hex_value(c);
        state_ = State::Idle;
        // The digit checks come before the arithmetic because hex_value returns -1 for a non-hex
        // character. "$g#67" passes: 'g' is 0x67, and 6 * 16 + 7 = 103.
        if (hi < 0 || lo < 0 || too_long_ || hi * 16 + lo != sum_) {
          events.emplace_back(BadChecksum{});
        } else {
          events.emplace_back(Packet{std::move(payload_)});
          payload_.clear();
        }
        break;
      }
    }
  }
}

std::vector<Event> PacketReader::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Event> events;
  feed(bytes, events);
  return events;
}

std::vector<Event> PacketReader::feed(std::string_view bytes) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  std::uint8_t sum = 0;
  for (const char c : payload) {
    if (needs_escape(c)) {
      out.push_back('}');
      out.push_back(static_cast<char>(c ^ 0x20));
      sum = static_cast<std::uint8_t>(sum + '}' + (static_cast<std::uint8_t>(c) ^ 0x20U));
    } else {
      out.push_back(c);
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
  }
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 0xFU]);
  return out;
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
  // Empty text is valid and gives an empty vector, which callers can tell from nullopt.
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
  // Sixteen digits fill 64 bits exactly, so the loop below cannot overflow; callers that need a
  // smaller range check it themselves.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : hex) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16U + static_cast<std::uint64_t>(v);
  }
  return value;
}

// The low byte comes first: 0x08000123 becomes "23010008".
std::string le32_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(std::span(bytes));
}

}  // namespace korvel::gdb
