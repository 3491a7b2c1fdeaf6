// The codec fuzzer: the host frame codec of protocol/ on arbitrary text,
// held to the rules written as fields (frame_rule.hpp). The input is taken
// as a request line, as an acknowledgement and as a stream of board output;
// its bytes also seed a request that must survive a round trip. Any
// disagreement prints what was given and aborts.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame_rule.hpp"
#include "korvel/protocol/frame.hpp"

namespace {

namespace protocol = korvel::protocol;
using korvel::fuzz::ack_fields;
using korvel::fuzz::frame_fields;

// Does not return, so the code after each check may rely on what it compared. check_request, for
// instance, reads the parsed fields without testing them again once both sides agree that the line
// is valid.
[[noreturn]] void fail(std::string_view input, const char* what) {
  std::fprintf(stderr, "codec fuzzer: %s\ninput (%zu bytes):", what, input.size());
  for (const char c : input) {
    std::fprintf(stderr, " %02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

void check_request(std::string_view text) {
  const std::optional<protocol::Request> parsed = protocol::parse_request(text);
  const std::optional<korvel::fuzz::FrameFields> rule = frame_fields(text);
  if (parsed.has_value() != rule.has_value()) {
    fail(text, parsed ? "parse_request accepts a line the rules reject" : "parse_request rejects a valid line");
  }
  const std::optional<std::string> reply = protocol::expected_reply(text);
  if (!rule) {
    // A line that the rules reject must get no acknowledgement either, and there are no fields
    // left to compare.
    if (reply) {
      fail(text, "expected_reply answers a line the rules reject");
    }
    return;
  }
  if (parsed->sequence != rule->sequence || parsed->payload != rule->payload || parsed->checksum != rule->checksum) {
    fail(text, "parse_request reads other fields than the rules");
  }
  // The last three characters are the third comma and the two checksum digits, which the sum
  // leaves out. For "S,1,,DC" it covers "S,1,": 0x53 + 0x2c + 0x31 + 0x2c = 0xdc.
  if (protocol::checksum(text.substr(0, text.size() - 3)) != rule->checksum) {
    fail(text, "checksum() differs from the sum of the characters");
  }
  if (!reply || *reply != protocol::ack_line(rule->sequence, rule->checksum)) {
    fail(text, "expected_reply is not the acknowledgement of the frame");
  }
  const std::optional<protocol::Ack> ack = protocol::parse_ack(*reply);
  if (!ack || ack->sequence != rule->sequence || ack->checksum != rule->checksum) {
    fail(text, "parse_ack does not read back the reply");
  }
  // The same frame made by the codec: the same text, checksum in upper case.
  std::string upper(text);
  // Just the two checksum digits change case; the payload must come back as it was written.
  std::transform(upper.end() - 2, upper.end(), upper.end() - 2,
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  // Takes the digits as text, because a number would lose leading zeros: "007" has to be rebuilt
  // as "007", not as "7". The comma is certain to be found, since the rules have already seen four
  // fields.
  const std::string_view digits = text.substr(2, text.find(',', 2) - 2);
  if (protocol::request(digits, rule->payload) != upper) {
    fail(text, "request() does not rebuild the frame");
  }
}

void check_ack(std::string_view text) {
  const std::optional<protocol::Ack> parsed = protocol::parse_ack(text);
  // parse_ack is held to one rule with or without the line ending, while ack_fields demands it, so
  // it is added when absent. The size test keeps the subtraction from wrapping on short input.
  const bool terminated = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  const std::optional<korvel::fuzz::AckFields> rule =
      ack_fields(terminated ? std::string(text) : std::string(text) + "\r\n");
  if (parsed.has_value() != rule.has_value()) {
    fail(text, parsed ? "parse_ack accepts what the board never sends" : "parse_ack rejects an acknowledgement");
  }
  if (rule && (parsed->sequence != rule->sequence || parsed->checksum != rule->checksum)) {
    fail(text, "parse_ack reads other fields than the rules");
  }
}

void check_split(std::string_view text) {
  std::string joined;
  for (const std::string& line : protocol::split_lines(text)) {
    // Joining alone would miss this: "a\r\nb\r\n" returned as the single line "a\r\nb" joins back
    // to the same bytes.
    if (line.find("\r\n") != std::string::npos) {
      fail(text, "split_lines gives a line with a CR LF inside");
    }
    joined += line + "\r\n";
  }
  const std::size_t last = text.rfind("\r\n");
  // What follows the last CR LF is an unfinished line and must not be returned: "a\r\nb" yields
  // just "a", and text without any CR LF yields no lines.
  const std::string_view whole = (last == std::string_view::npos) ? std::string_view() : text.substr(0, last + 2);
  if (joined != whole) {
    fail(text, "split_lines loses or adds bytes");
  }
}

// A request made from the input's bytes must parse back to what made it.
void check_round_trip(std::string_view text) {
  // The first four bytes, most significant first; shorter input gives a smaller number and empty
  // input 0.
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    sequence = (sequence << 8U) | static_cast<unsigned char>(text[i]);
  }
  std::string payload;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0 && payload.size() < protocol::kMaxPayloadDigits) {
      payload.push_back(c);
    }
  }
  // Clearing the lowest bit makes the length even, since two digits form a byte: five digits
  // become four.
  payload.resize(payload.size() & ~std::size_t{1});
  const std::string line = protocol::request(sequence, payload);
  const std::optional<protocol::Request> back = protocol::parse_request(line);
  if (!back || back->sequence != sequence || back->payload != payload || line.size() > protocol::kMaxLine ||
      protocol::request_line(sequence, payload) != line + "\r\n") {
    fail(text, "a request made by the codec does not parse back");
  }
}

}  // namespace

// Called by libFuzzer once per input. The bytes may include zeros and have no terminator, so the
// view carries the length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_request(text);
  check_ack(text);
  check_split(text);
  check_round_trip(text);
  return 0;
}
