/*
 * Decodes a byte stream into packet events and encodes payloads into packets. take() is a state
 * machine that holds all progress in the reader, so a packet may be split over calls at any byte;
 * both feed() forms come down to it. start() resets the state of a packet, append() adds decoded
 * bytes within the payload limit, and finish() judges the result once both checksum digits are in.
 * Errors inside a packet are only noted in flags, so that the reader stays in step until the
 * packet ends.
 */
#include "korvel/gdbrsp/packet.hpp"

#include "korvel/gdbrsp/hex.hpp"

namespace korvel::gdb {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint8_t kInterruptByte = 0x03;
constexpr std::uint8_t kEscapeXor = 0x20;
// A run-length count byte n stands for n - 29 more bytes; GDB's counts are
// the printable bytes from ' ' (3 more) to '~' (97 more).
constexpr std::uint8_t kRunLengthBias = 29;
constexpr std::uint8_t kFirstCount = ' ';
constexpr std::uint8_t kLastCount = '~';

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

void PacketReader::start() {
  state_ = State::Payload;
  payload_.clear();
  raw_bytes_ = 0;
  sum_ = 0;
  too_long_ = false;
  malformed_ = false;
}

void PacketReader::append(char c, std::size_t count) {
  if (too_long_) return;
  // The payload never exceeds the limit, so the subtraction cannot wrap. With 16380 of 16384 bytes
  // held, a count of 4 fits and 5 drops the whole payload.
  if (count > limits_.max_payload_bytes - payload_.size()) {
    too_long_ = true;
    payload_.clear();
    payload_.shrink_to_fit();
    return;
  }
  payload_.append(count, c);
}

Event PacketReader::finish(std::uint8_t second_digit) {
  state_ = State::Idle;
  // Tested before the checksum, so an overlong packet is reported as Oversized whatever its digits
  // are.
  if (too_long_) return Oversized{raw_bytes_};
  const int hi = hex_value(first_digit_);
  const int lo = hex_value(static_cast<char>(second_digit));
  if (malformed_ || hi < 0 || lo < 0 || hi * 16 + lo != sum_) return BadChecksum{};
  Packet packet{std::move(payload_)};
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  payload_.clear();
  return packet;
}

std::optional<Event> PacketReader::take(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  switch (state_) {
    case State::Idle:
      if (c == '$') start();
      if (c == '+') return Ack{};
      if (c == '-') return Nack{};
      if (byte == kInterruptByte) return Interrupt{};
      return std::nullopt;
    case State::Payload:
    case State::Escape:
    case State::RepeatCount:
      // '$' and '#' are tested before the state is looked at, so neither can serve as an escaped
      // byte or as a run-length count (they would stand for 7 and 6 more).
      if (c == '$') {
        start();  // the packet before was cut short
        return std::nullopt;
      }
      if (c == '#') {
        if (state_ != State::Payload) malformed_ = true;  // an escape or a count with nothing after it
        state_ = State::Checksum1;
        return std::nullopt;
      }
      // The sum covers the bytes as they arrive, '}' and '*' included, and wraps modulo 256.
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      // Counting goes on past the limit, so that Oversized can give the full length sent.
      if (++raw_bytes_ > limits_.max_raw_bytes) {
        too_long_ = true;
        payload_.clear();
        payload_.shrink_to_fit();
      }
      if (state_ == State::Escape) {
        state_ = State::Payload;
        append(static_cast<char>(byte ^ kEscapeXor), 1);
      } else if (state_ == State::RepeatCount) {
        state_ = State::Payload;
        if (byte < kFirstCount || byte > kLastCount) {
          malformed_ = true;
        } else if (!too_long_ && !payload_.empty()) {
          // In "0* " the count is 32 - 29 = 3, which makes "0000". The byte repeated is the last
          // decoded one, so an escaped byte is repeated in its restored form.
          append(payload_.back(), static_cast<std::size_t>(byte - kRunLengthBias));
        }
      } else if (c == '}') {
        state_ = State::Escape;
      } else if (c == '*' && limits_.run_length) {
        // A count with nothing before it to repeat is wrong; in a packet
        // already too long the count is only skipped.
        if (payload_.empty() && !too_long_) malformed_ = true;
        state_ = State::RepeatCount;
      } else {
        append(c, 1);
      }
      return std::nullopt;
    case State::Checksum1:
      first_digit_ = c;
      state_ = State::Checksum2;
      return std::nullopt;
    case State::Checksum2:
      return finish(byte);
  }
  return std::nullopt;
}

void PacketReader::feed(std::span<const std::uint8_t> bytes, std::vector<Event>& events) {
  for (const std::uint8_t byte : bytes) {
    if (auto event = take(byte)) events.push_back(std::move(*event));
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
  // The 4 are '$', '#' and two checksum digits; each escape needs one byte more, for which the
  // string grows.
  out.reserve(payload.size() + 4);
  out.push_back('$');
  std::uint8_t sum = 0;
  for (const char c : payload) {
    if (needs_escape(c)) {
      // '#' (0x23) goes out as '}' and 0x03; the same XOR in take() restores it.
      const auto escaped = static_cast<char>(static_cast<std::uint8_t>(c) ^ kEscapeXor);
      out.push_back('}');
      out.push_back(escaped);
      sum = static_cast<std::uint8_t>(sum + '}' + static_cast<std::uint8_t>(escaped));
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

}  // namespace korvel::gdb
