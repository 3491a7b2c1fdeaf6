// The host side of korvel's line protocol: the one place where the frame
// rules live for host code (the board tests, the benchmark, the tools).
//
// Request, host to board:  S,<sequence>,<payload>,<checksum>  then CR LF
//   sequence: unsigned decimal, 0 to 4294967295 (leading zeros allowed)
//   payload:  an even number of hexadecimal digits, 0 to 64
//   checksum: two hexadecimal digits, the 8-bit sum of every character
//             before the last comma
// Acknowledgement, board to host: A,<sequence>,<checksum> then CR LF, the
//   sequence without leading zeros and the checksum in upper case.
//
//   std::string line = korvel::protocol::request_line(1, "0A");   // "S,1,0A,4D\r\n"
//   auto ack = korvel::protocol::parse_ack("A,1,4D\r\n");         // {1, 0x4D}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

inline constexpr std::size_t kMaxLine = 95;          // characters before the terminator
inline constexpr std::size_t kMaxPayloadDigits = 64;

// The 8-bit sum of the character codes.
std::uint8_t checksum(std::string_view text);

// "S,<sequence>,<payload>,<checksum>" with the right checksum, no terminator.
// `sequence_text` lets a caller send leading zeros ("007").
std::string request(std::uint32_t sequence, std::string_view payload_hex);
std::string request(std::string_view sequence_text, std::string_view payload_hex);
// The same followed by `terminator` (CR LF by default).
std::string request_line(std::uint32_t sequence, std::string_view payload_hex, std::string_view terminator = "\r\n");

struct Request {
  std::uint32_t sequence = 0;
  std::string payload;       // the hexadecimal digits as sent
  std::uint8_t checksum = 0;
};

// The rules a line meets before the board acknowledges it, in the order the
// board checks them: first the line assembler's, then the frame check's.
enum class FrameRule : std::uint8_t {
  accepted,        // every rule holds
  terminator,      // a CR or LF inside the text would end the line there
  empty,           // an empty line does nothing at all
  printable,       // only 0x20 to 0x7E enter a line
  length,          // at most kMaxLine characters
  start,           // "S," first
  checksum_field,  // exactly two hexadecimal digits after the last comma
  checksum,        // they equal the 8-bit sum of everything before that comma
  sequence_digit,  // a decimal digit right after "S,"
  sequence_range,  // the number fits in 32 bits
  sequence_end,    // a comma after the number, and not the last one
  payload_length,  // an even number of digits, at most kMaxPayloadDigits
  payload_digits,  // hexadecimal digits only
};

// The rule's name as the case table and `korvel-link check` write it.
std::string_view rule_name(FrameRule rule);
// What the rule asks of a line, one short sentence.
std::string_view rule_text(FrameRule rule);
// The rule called `name`, or nullopt.
std::optional<FrameRule> rule_named(std::string_view name);

struct FrameCheck {
  FrameRule rule = FrameRule::accepted;  // the first rule the line breaks
  Request request;                       // filled when accepted
  std::uint8_t computed_sum = 0;         // when the checksum field was read
};

// Checks the text of one line (without its terminator) as the board does,
// byte by byte through the line assembler and then the frame check, and
// names the first rule it breaks.
FrameCheck check_line(std::string_view line);

// The accepted request of a line, or nullopt for a line the board rejects.
std::optional<Request> parse_request(std::string_view line);

struct Ack {
  std::uint32_t sequence = 0;
  std::uint8_t checksum = 0;
  bool operator==(const Ack&) const = default;
};

// "A,<sequence>,<checksum>\r\n" as the board sends it.
std::string ack_line(std::uint32_t sequence, std::uint8_t checksum);
// The acknowledgement the board must send for `request_text` (a valid
// request line without terminator); nullopt when it sends none.
std::optional<std::string> expected_reply(std::string_view request_text);
// Parses one acknowledgement, with or without its CR LF; nullopt when the
// text is not exactly one in the board's format.
std::optional<Ack> parse_ack(std::string_view line);

// Splits a byte stream from the board into its CR LF terminated lines
// (without terminators); an unterminated tail is left out.
std::vector<std::string> split_lines(std::string_view stream);

}  // namespace korvel::protocol
