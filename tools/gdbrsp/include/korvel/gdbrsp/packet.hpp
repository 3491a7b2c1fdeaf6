// The packet layer of the GDB remote serial protocol, the same for a server
// and a client: framing ($payload#cs), the checksum, acknowledgements, the
// out-of-band interrupt byte, '}' escapes and, in a server's replies,
// run-length encoding. The reader takes one byte at a time and keeps at
// most its limits of any packet, whatever the peer sends.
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

struct PacketLimits {
  // Bytes between '$' and '#' as they arrive (escaped, run-length coded).
  std::size_t max_raw_bytes = 16384;
  // Payload bytes once escapes and run lengths are undone.
  std::size_t max_payload_bytes = 16384;
  // "x*n" stands for x and n - 29 more of it, as in a server's replies;
  // without it '*' is an ordinary byte (a debugger's packets escape it).
  bool run_length = false;
};

// What the reader found in the byte stream.
struct Packet {
  std::string payload;  // escapes and run lengths undone
};
struct BadChecksum {};  // a packet whose checksum, escapes or run lengths are wrong; answer '-'
struct Oversized {      // a packet beyond the limits: nothing of it was kept
  std::size_t raw_bytes = 0;
};
struct Interrupt {};  // 0x03 between packets: the debugger asks to halt
struct Ack {};        // '+'
struct Nack {};       // '-': the peer asks for the last packet again

using Event = std::variant<Packet, BadChecksum, Oversized, Interrupt, Ack, Nack>;

// Cuts the byte stream into events. Bytes between packets other than '+',
// '-' and 0x03 are ignored, as gdbserver does; a '$' inside a packet starts
// a new one (the old one was cut short); '#' always ends one.
class PacketReader {
 public:
  // The default limit of a packet's payload, also the server's PacketSize.
  static constexpr std::size_t kMaxPayload = 16384;

  PacketReader() = default;
  explicit PacketReader(PacketLimits limits) : limits_(limits) {}

  // Takes one byte; returns the event it completes, if any.
  std::optional<Event> take(std::uint8_t byte);
  // Feeds bytes; every complete event is appended to `events`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Event>& events);
  std::vector<Event> feed(std::span<const std::uint8_t> bytes);
  std::vector<Event> feed(std::string_view bytes);

  // A packet has started and not ended; raw_bytes() of it have arrived.
  bool inside_packet() const { return state_ != State::Idle; }
  std::size_t raw_bytes() const { return raw_bytes_; }
  const PacketLimits& limits() const { return limits_; }

 private:
  enum class State { Idle, Payload, Escape, RepeatCount, Checksum1, Checksum2 };
  void start();
  void append(char c, std::size_t count);
  Event finish(std::uint8_t second_digit);

  PacketLimits limits_{};
  State state_ = State::Idle;
  std::string payload_;  // decoded so far
  std::size_t raw_bytes_ = 0;
  std::uint8_t sum_ = 0;
  char first_digit_ = 0;
  bool too_long_ = false;
  bool malformed_ = false;
};

// "$payload#cs" with '#', '$', '}' and '*' escaped, so that binary payloads
// (qXfer, X) need no further care and no byte reads as a run length.
std::string frame(std::string_view payload);

}  // namespace korvel::gdb
