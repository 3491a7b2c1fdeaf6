// The line rules as the host knows them, for checking the board's counters:
// a line assembler (CR, LF or CR LF; printable ASCII only; at most 95
// characters; after a resynchronisation everything up to the next CR or LF
// is dropped) feeding the frame codec of protocol/, with the sequence
// tracking of accepted frames. It counts what the board's link words of the
// line protocol count.
//
//   korvel::soak::LineModel model;
//   for (std::uint8_t b : std::string_view("S,1,0A,4D\r\n")) model.feed(b);
//   model.counts().accepted_lines;   // 1
#pragma once

#include <cstdint>
#include <string>

namespace korvel::soak {

struct LineCounts {
  std::uint64_t accepted_lines = 0;
  std::uint64_t invalid_lines = 0;
  std::uint64_t line_overflows = 0;
  std::uint64_t sequence_discontinuities = 0;
  bool operator==(const LineCounts&) const = default;
};

class LineModel {
 public:
  // One byte as the main loop hands it to the line assembler.
  void feed(std::uint8_t byte);
  // The recovery service threw the line away: discard up to the next CR or LF.
  void resynchronise();
  const LineCounts& counts() const { return counts_; }

 private:
  void close_line();

  LineCounts counts_;
  std::string line_;
  bool discarding_ = false;
  bool after_cr_ = false;
  bool sequence_known_ = false;
  std::uint32_t expected_sequence_ = 0;
};

}  // namespace korvel::soak
