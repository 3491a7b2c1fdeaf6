// The board's line rules as the host knows them, written from the rules and
// not from the firmware: a line assembler (CR, LF or CR LF end a line; only
// printable ASCII 0x20 to 0x7E enters one; at most kMaxLine characters;
// after a resynchronisation everything up to the next CR or LF is dropped)
// feeding the frame check of frame.hpp, with the sequence tracking of
// accepted frames. It counts what the board's line counters count, and
// shows the state the board keeps for the line in progress.
//
//   korvel::protocol::LineModel model;
//   for (std::uint8_t b : std::string_view("S,1,0A,4D\r\n")) model.feed(b);
//   model.counts().accepted_lines;   // 1
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/protocol/frame.hpp"

namespace korvel::protocol {

struct LineCounts {
  std::uint64_t accepted_lines = 0;
  std::uint64_t invalid_lines = 0;    // not a valid frame, or a character outside 0x20 to 0x7E
  std::uint64_t line_overflows = 0;   // more than kMaxLine characters
  std::uint64_t sequence_discontinuities = 0;
  bool operator==(const LineCounts&) const = default;
};

class LineModel {
 public:
  // One byte as the board's main loop hands it to its line assembler.
  // Returns the request when the byte ends a line that is a valid frame
  // (the board then acknowledges it).
  std::optional<Request> feed(std::uint8_t byte);
  // The recovery service threw the line away: drop up to the next CR or LF.
  void resynchronise();

  const LineCounts& counts() const { return counts_; }
  // The characters of the line in progress.
  const std::string& line() const { return line_; }
  // Dropping characters up to the next CR or LF.
  bool discarding() const { return discarding_; }
  // The last byte was a CR, so an LF right now only ends the CR LF pair.
  bool after_cr() const { return after_cr_; }
  // A frame has been accepted, and the sequence number the next one should carry.
  bool sequence_known() const { return sequence_known_; }
  std::uint32_t expected_sequence() const { return expected_sequence_; }

 private:
  std::optional<Request> close_line();

  LineCounts counts_;
  std::string line_;
  bool discarding_ = false;
  bool after_cr_ = false;
  bool sequence_known_ = false;
  std::uint32_t expected_sequence_ = 0;
};

}  // namespace korvel::protocol
