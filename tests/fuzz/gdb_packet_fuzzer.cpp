// The GDB packet fuzzer: korvel-emu's packet layer (gdb_packet.hpp) on an
// arbitrary byte stream from a debugger.
//
// - The events do not depend on how the stream is cut: fed at once, byte by
//   byte, or in two pieces at a point the input chooses, the reader gives
//   the same events.
// - No payload is longer than the reader's limit.
// - Every packet the reader finds survives a round trip: framed again with
//   frame(), it reads back as exactly that packet; so does the whole input
//   taken as a payload.
// - The hex helpers invert each other.
// Any failure prints the input and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gdb_packet.hpp"

namespace {

namespace gdb = korvel::gdb;

[[noreturn]] void fail(std::span<const std::uint8_t> input, const char* what) {
  std::fprintf(stderr, "gdb packet fuzzer: %s\ninput (%zu bytes):", what, input.size());
  for (const std::uint8_t b : input) {
    std::fprintf(stderr, " %02x", static_cast<unsigned>(b));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

// The events as comparable text: "P<payload>", "B", "I", "+", "-".
std::vector<std::string> shapes(const std::vector<gdb::Event>& events) {
  std::vector<std::string> out;
  for (const gdb::Event& e : events) {
    if (const auto* p = std::get_if<gdb::Packet>(&e)) {
      out.push_back("P" + p->payload);
    } else if (std::holds_alternative<gdb::BadChecksum>(e)) {
      out.emplace_back("B");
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

bool reads_back_as(std::string_view payload) {
  gdb::PacketReader reader;
  const std::vector<gdb::Event> events = reader.feed(gdb::frame(payload));
  if (events.size() != 1) {
    return false;
  }
  const auto* p = std::get_if<gdb::Packet>(&events.front());
  return p != nullptr && p->payload == payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  gdb::PacketReader whole;
  const std::vector<std::string> at_once = shapes(whole.feed(input));

  gdb::PacketReader single;
  std::vector<gdb::Event> one_by_one;
  for (std::size_t i = 0; i < size; ++i) {
    single.feed(input.subspan(i, 1), one_by_one);
  }
  if (shapes(one_by_one) != at_once) {
    fail(input, "byte by byte the reader finds other events");
  }

  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  gdb::PacketReader two;
  std::vector<gdb::Event> in_two;
  two.feed(input.first(cut), in_two);
  two.feed(input.subspan(cut), in_two);
  if (shapes(in_two) != at_once) {
    fail(input, "in two pieces the reader finds other events");
  }

  for (const std::string& shape : at_once) {
    if (shape.front() != 'P') {
      continue;
    }
    const std::string_view payload = std::string_view(shape).substr(1);
    if (payload.size() > gdb::PacketReader::kMaxPayload) {
      fail(input, "a payload longer than the reader's limit");
    }
    if (!reads_back_as(payload)) {
      fail(input, "a packet framed again does not read back");
    }
  }

  const std::string_view as_text(reinterpret_cast<const char*>(data), size);
  if (size <= gdb::PacketReader::kMaxPayload && !reads_back_as(as_text)) {
    fail(input, "the input framed as a payload does not read back");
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
