// What the frames' 8-bit sum does not catch: for valid request frames, the
// share of single corruptions that turn the line into another valid frame,
// by class of corruption, measured over the host codec (parse_request).
//
// Frames are drawn with a seed (sequence numbers of 1 to 10 digits, payloads
// of 0 to 64 digits); for each frame every corruption of each class is tried
// (exhaustive per frame). Corruptions touch the characters of the line, not
// its terminator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::checksum {

enum class Corruption {
  bit_flip,         // one bit of one character inverted
  replaced,         // one character replaced by any other byte
  adjacent_swap,    // two neighbouring, different characters exchanged
  any_swap,         // two different characters anywhere exchanged
  dropped,          // one character left out
  doubled,          // one character sent twice
  two_bit_flips,    // two bits anywhere in the line inverted
};
inline constexpr Corruption kCorruptions[] = {Corruption::bit_flip,      Corruption::replaced, Corruption::adjacent_swap,
                                              Corruption::any_swap,      Corruption::dropped,  Corruption::doubled,
                                              Corruption::two_bit_flips};

const char* describe(Corruption c);

struct Tally {
  std::uint64_t tried = 0;       // corrupted lines that differ from the frame
  std::uint64_t undetected = 0;  // of these, valid frames
  std::uint64_t same_ack = 0;    // of these, frames with the same sequence number and checksum
  Tally& operator+=(const Tally& other);
};

// Every corruption of class `c` of one valid frame (without terminator).
Tally measure(std::string_view frame, Corruption c);

// `count` valid frames drawn from `seed`, without terminators.
std::vector<std::string> sample_frames(std::size_t count, std::uint64_t seed);

}  // namespace korvel::checksum
