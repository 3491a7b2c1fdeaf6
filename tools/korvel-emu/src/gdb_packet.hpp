// The packet layer of the GDB remote serial protocol: framing
// ($payload#cs), acknowledgements, the out-of-band interrupt byte and the
// hexadecimal and binary encodings that the commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::gdb {

// What the reader found in the byte stream from the debugger.
struct Packet {
  std::string payload;  // with '}' escapes undone
};
struct BadChecksum {};  // a packet whose checksum did not match; answer '-'
struct Interrupt {};    // 0x03 between packets: the debugger asks to halt
struct Ack {};          // '+'
struct Nack {};         // '-': the debugger asks for the last packet again

using Event = std::variant<Packet, BadChecksum, Interrupt, Ack, Nack>;

// Cuts the byte stream into events. Bytes outside a packet other than '+',
// '-' and 0x03 are ignored, as gdbserver does.
class PacketReader {
 public:
  // Feeds bytes; every complete event is appended to `events`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Event>& events);
  std::vector<Event> feed(std::span<const std::uint8_t> bytes);
  std::vector<Event> feed(std::string_view bytes);

  // The longest payload accepted; longer packets are answered as bad.
  static constexpr std::size_t kMaxPayload = 16384;

 private:
  enum class State { Idle, Payload, Escape, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string payload_;     // raw, still escaped
  std::uint8_t sum_ = 0;
  char first_digit_ = 0;
  bool too_long_ = false;
};

// "$payload#cs" with '#', '$', '}' and '*' escaped, so binary replies
// (qXfer) need no further care.
std::string frame(std::string_view payload);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Two hex digits per byte; nullopt for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hexadecimal number as in "m20000000,4"; nullopt when empty or invalid.
std::optional<std::uint64_t> parse_hex_number(std::string_view hex);

// A 32-bit value as target bytes (little endian), in hex.
std::string le32_hex(std::uint32_t value);

}  // namespace korvel::gdb
