/*
 * Gathers bytes into a line until CR or LF, then has close_line parse it and check its sequence
 * number. While discarding_ is set, text is dropped up to the next terminator, which is not
 * parsed.
 */
#include "line_model.hpp"

#include "korvel/protocol/frame.hpp"

namespace korvel::soak {

namespace {
constexpr std::uint8_t kCr = 0x0DU;
constexpr std::uint8_t kLf = 0x0AU;
constexpr std::uint8_t kFirstPrintable = 0x20U;
constexpr std::uint8_t kLastPrintable = 0x7EU;
}  // namespace

void LineModel::feed(std::uint8_t byte) {
  if (byte == kCr || byte == kLf) {
    if (byte == kLf && after_cr_) {
      after_cr_ = false;  // the second half of CR LF
      return;
    }
    after_cr_ = byte == kCr;
    if (discarding_) {
      discarding_ = false;
    } else if (!line_.empty()) {
      close_line();
    }
    line_.clear();
    return;
  }
  after_cr_ = false;
  if (byte < kFirstPrintable || byte > kLastPrintable) {
    counts_.invalid_lines += 1U;
    line_.clear();
    discarding_ = true;
    return;
  }
  if (discarding_) return;
  if (line_.size() < protocol::kMaxLine) {
    line_.push_back(static_cast<char>(byte));
    return;
  }
  counts_.line_overflows += 1U;
  line_.clear();
  discarding_ = true;
}

void LineModel::resynchronise() {
  line_.clear();
  discarding_ = true;
  // With the CR forgotten, an LF arriving next ends the discard instead of being swallowed.
  after_cr_ = false;
}

void LineModel::close_line() {
  const std::optional<protocol::Request> request = protocol::parse_request(line_);
  if (!request) {
    counts_.invalid_lines += 1U;
    return;
  }
  // The expectation follows the frame just read, so 1, 2, 5, 6 counts one discontinuity. The first
  // accepted frame only sets it.
  if (sequence_known_ && request->sequence != expected_sequence_) counts_.sequence_discontinuities += 1U;
  sequence_known_ = true;
  expected_sequence_ = request->sequence + 1U;
  counts_.accepted_lines += 1U;
}

}  // namespace korvel::soak
