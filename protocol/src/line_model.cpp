/*
 * Turns a byte stream into checked, counted frames. Printable bytes gather in line_ until a CR or
 * LF passes them to close_line, which parses them and updates the counters and the expected
 * sequence. An unprintable byte, a 96th character or a resynchronisation drops the line instead,
 * and only the next terminator ends that.
 */
#include "korvel/protocol/line_model.hpp"

namespace korvel::protocol {

namespace {
constexpr std::uint8_t kCr = 0x0DU;
constexpr std::uint8_t kLf = 0x0AU;
constexpr std::uint8_t kFirstPrintable = 0x20U;
constexpr std::uint8_t kLastPrintable = 0x7EU;
}  // namespace

std::optional<Request> LineModel::feed(std::uint8_t byte) {
  if (byte == kCr || byte == kLf) {
    if (byte == kLf && after_cr_) {
      after_cr_ = false;  // the second half of CR LF
      return std::nullopt;
    }
    after_cr_ = byte == kCr;
    std::optional<Request> accepted;
    if (discarding_) {
      discarding_ = false;
    } else if (!line_.empty()) {
      accepted = close_line();
    }
    line_.clear();
    return accepted;
  }
  after_cr_ = false;
  // Tested before discarding_, so each unprintable byte counts, even in a line already being
  // dropped.
  if (byte < kFirstPrintable || byte > kLastPrintable) {
    counts_.invalid_lines += 1U;
    line_.clear();
    discarding_ = true;
    return std::nullopt;
  }
  if (discarding_) return std::nullopt;
  if (line_.size() < kMaxLine) {
    line_.push_back(static_cast<char>(byte));
    return std::nullopt;
  }
  counts_.line_overflows += 1U;
  line_.clear();
  discarding_ = true;
  return std::nullopt;
}

void LineModel::resynchronise() {
  line_.clear();
  discarding_ = true;
  after_cr_ = false;
}

std::optional<Request> LineModel::close_line() {
  std::optional<Request> request = parse_request(line_);
  if (!request) {
    counts_.invalid_lines += 1U;
    return std::nullopt;
  }
  if (sequence_known_ && request->sequence != expected_sequence_) counts_.sequence_discontinuities += 1U;
  sequence_known_ = true;
  // Unsigned arithmetic wraps, so 0 follows 4294967295 without a gap.
  expected_sequence_ = request->sequence + 1U;
  counts_.accepted_lines += 1U;
  return request;
}

}  // namespace korvel::protocol
