// The GDB packet fuzzer: the packet layer of tools/gdbrsp, the one under
// korvel-emu's server and the host client, on an arbitrary byte stream.
//
// - For a server's reader (debugger packets) and a client's reader (replies
//   with run lengths) alike, the events do not depend on how the stream is
//   cut: fed at once, byte by byte, or in two pieces at a point the input
//   chooses, the reader gives the same events.
// - No payload is longer than the reader's limit, run lengths or not; a
//   reader with small limits never keeps more than those.
// - Every packet found survives a round trip: framed again with frame(), it
//   reads back as exactly that packet in both readers; so does the whole
//   input taken as a payload.
// - The client channel, handed the input as a server's replies on a socket,
//   returns exactly the client reader's packets (less console output), looks
//   at its stop check before every byte it takes, and ends when the bytes do.
// - The hex helpers invert each other.
// Any failure prints the input and aborts.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/gdbrsp/channel.hpp"
#include "korvel/gdbrsp/hex.hpp"
#include "korvel/gdbrsp/packet.hpp"

namespace {

namespace gdb = korvel::gdb;

constexpr gdb::PacketLimits kServerLimits{};
constexpr gdb::PacketLimits kClientLimits{.max_raw_bytes = 16384, .max_payload_bytes = 16384, .run_length = true};
constexpr gdb::PacketLimits kSmallLimits{.max_raw_bytes = 48, .max_payload_bytes = 64, .run_length = true};
// Inputs up to this size go through the channel: a socket pair takes them whole.
constexpr std::size_t kChannelInputBytes = 64 * 1024;

[[noreturn]] void fail(std::span<const std::uint8_t> input, const char* what) {
  std::fprintf(stderr, "gdb packet fuzzer: %s\ninput (%zu bytes):", what, input.size());
  for (const std::uint8_t b : input) {
    std::fprintf(stderr, " %02x", static_cast<unsigned>(b));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

// The events as comparable text: "P<payload>", "B", "O<raw bytes>", "I", "+", "-".
std::vector<std::string> shapes(const std::vector<gdb::Event>& events) {
  std::vector<std::string> out;
  for (const gdb::Event& e : events) {
    if (const auto* p = std::get_if<gdb::Packet>(&e)) {
      out.push_back("P" + p->payload);
    } else if (std::holds_alternative<gdb::BadChecksum>(e)) {
      out.emplace_back("B");
    } else if (const auto* o = std::get_if<gdb::Oversized>(&e)) {
      out.push_back("O" + std::to_string(o->raw_bytes));
    } else if (std::holds_alternative<gdb::Interrupt>(e)) {
      out.emplace_back("I");
    } else if (std::holds_alternative<gdb::Ack>(e)) {
      out.emplace_back("+");
    } else {
      out.emplace_back("-");
    }
  }
  return out;
}

bool reads_back_as(std::string_view payload, const gdb::PacketLimits& limits) {
  gdb::PacketReader reader(limits);
  const std::vector<gdb::Event> events = reader.feed(gdb::frame(payload));
  if (events.size() != 1) {
    return false;
  }
  const auto* p = std::get_if<gdb::Packet>(&events.front());
  return p != nullptr && p->payload == payload;
}

// The reader's events on `input`, checked to be the same however the input is cut.
std::vector<std::string> events_of(std::span<const std::uint8_t> input, const gdb::PacketLimits& limits) {
  gdb::PacketReader whole(limits);
  const std::vector<std::string> at_once = shapes(whole.feed(input));

  gdb::PacketReader single(limits);
  std::vector<gdb::Event> one_by_one;
  for (const std::uint8_t byte : input) {
    if (auto event = single.take(byte)) {
      one_by_one.push_back(std::move(*event));
    }
  }
  if (shapes(one_by_one) != at_once) {
    fail(input, "byte by byte the reader finds other events");
  }

  const std::size_t cut = input.empty() ? 0 : input[0] % (input.size() + 1);
  gdb::PacketReader two(limits);
  std::vector<gdb::Event> in_two;
  two.feed(input.first(cut), in_two);
  two.feed(input.subspan(cut), in_two);
  if (shapes(in_two) != at_once) {
    fail(input, "in two pieces the reader finds other events");
  }
  for (const std::string& shape : at_once) {
    if (shape.front() == 'P' && shape.size() - 1 > limits.max_payload_bytes) {
      fail(input, "a payload longer than the reader's limit");
    }
  }
  return at_once;
}

// The payloads the client channel returns for `input` sent by a server.
std::vector<std::string> channel_payloads(std::span<const std::uint8_t> input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fail(input, "no socket pair");
  }
  const int buffer = static_cast<int>(2 * kChannelInputBytes);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      fail(input, "the socket pair does not take the input");
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  std::uint64_t looks = 0;
  gdb::PacketChannel channel(fds[0], kClientLimits, [&looks] {
    ++looks;
    return false;
  });
  std::vector<std::string> payloads;
  const auto deadline = gdb::Clock::now() + std::chrono::hours(1);
  for (;;) {
    try {
      payloads.push_back(channel.receive(deadline));
    } catch (const gdb::ChannelError& e) {
      if (e.fault() == gdb::ChannelFault::oversized) {
        payloads.emplace_back("<oversized>");
        continue;
      }
      if (e.fault() != gdb::ChannelFault::closed) {
        fail(input, "the channel ended otherwise than with the input");
      }
      break;
    }
  }
  if (channel.bytes_received() != input.size()) {
    fail(input, "the channel did not take every byte");
  }
  if (looks < channel.bytes_received()) {
    fail(input, "the channel took a byte without looking at its stop check");
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  for (const gdb::PacketLimits& limits : {kServerLimits, kClientLimits}) {
    for (const std::string& shape : events_of(input, limits)) {
      if (shape.front() != 'P') {
        continue;
      }
      const std::string_view payload = std::string_view(shape).substr(1);
      if (!reads_back_as(payload, kServerLimits) || !reads_back_as(payload, kClientLimits)) {
        fail(input, "a packet framed again does not read back");
      }
    }
  }
  (void)events_of(input, kSmallLimits);

  const std::string_view as_text(reinterpret_cast<const char*>(data), size);
  if (size <= gdb::PacketReader::kMaxPayload / 2 &&
      (!reads_back_as(as_text, kServerLimits) || !reads_back_as(as_text, kClientLimits))) {
    fail(input, "the input framed as a payload does not read back");
  }

  if (size <= kChannelInputBytes) {
    std::vector<std::string> expected;
    for (const std::string& shape : events_of(input, kClientLimits)) {
      if (shape.front() == 'O') {
        expected.emplace_back("<oversized>");
      } else if (shape.front() == 'P' && !(shape.size() > 2 && shape[1] == 'O' && shape != "POK")) {
        expected.push_back(shape.substr(1));
      }
    }
    if (channel_payloads(input) != expected) {
      fail(input, "the channel returns other replies than the reader finds");
    }
  }

  const std::optional<std::vector<std::uint8_t>> decoded = gdb::from_hex(gdb::to_hex(input));
  if (!decoded || *decoded != std::vector<std::uint8_t>(input.begin(), input.end())) {
    fail(input, "from_hex(to_hex(bytes)) is not the bytes");
  }
  if (const std::optional<std::vector<std::uint8_t>> raw = gdb::from_hex(as_text)) {
    if (raw->size() * 2 != size || gdb::to_hex(*raw).size() != size) {
      fail(input, "from_hex of hex text gives the wrong length");
    }
  }
  if (const std::optional<std::uint64_t> number = gdb::parse_hex_number(as_text)) {
    if (size == 0 || size > 16) {
      fail(input, "parse_hex_number reads an empty or over-long number");
    }
    if (size <= 8 && gdb::le32_hex(static_cast<std::uint32_t>(*number)).size() != 8) {
      fail(input, "le32_hex is not eight digits");
    }
  }
  return 0;
}
