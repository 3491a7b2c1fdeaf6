/*
 * Makes the frames of a load test one by one from seeded random numbers, some of them broken on
 * purpose. The constructor refuses settings whose frames could outgrow the board's line; each
 * next() then picks a fault, builds a valid request, damages its text and asks the protocol what
 * reply that text earns. The sequence number, the turn of the faults and the counts carry over
 * between calls, and done() follows the number of frames made.
 */
#include "stress_plan.hpp"

#include <algorithm>

#include "arguments.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::link {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
// The digits of the largest sequence number, 4294967295.
constexpr unsigned kLongestSequenceDigits = 10;

struct FaultInfo {
  Fault fault;
  std::string_view name;
};
constexpr FaultInfo kFaultNames[] = {{Fault::none, "none"},
                                     {Fault::bad_sum, "bad-sum"},
                                     {Fault::bad_char, "bad-char"},
                                     {Fault::overlong, "overlong"},
                                     {Fault::seq_gap, "seq-gap"}};

// Pads but does not cut: with 4 digits, 42 gives "0042" and 12345 stays "12345".
std::string sequence_text(std::uint32_t sequence, unsigned digits) {
  std::string text = std::to_string(sequence);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace

std::string_view fault_name(Fault f) {
  for (const auto& i : kFaultNames) {
    if (i.fault == f) return i.name;
  }
  return "none";
}

std::optional<Fault> fault_named(std::string_view name) {
  for (const auto& i : kFaultNames) {
    // The name "none" finds nothing, so it cannot be asked for as a fault.
    if (i.name == name && i.fault != Fault::none) return i.fault;
  }
  return std::nullopt;
}

std::uint64_t PlanCounts::of(Fault f) const {
  for (std::size_t i = 0; i < kFaults.size(); ++i) {
    if (kFaults[i] == f) return faults[i];
  }
  return 0;
}

FramePlan::FramePlan(const PlanSettings& settings)
    : settings_(settings), random_(settings.seed), sequence_(settings.first_sequence) {
  // "S," number "," payload "," two checksum digits: the longest valid frame
  // the settings can make, before any fault.
  const unsigned payload = settings.payload_bytes.value_or(protocol::kMaxPayloadDigits / 2U);
  // With 4 payload bytes and no padding this is 2 + 10 + 1 + 8 + 3 = 24.
  const std::size_t longest = 2U + std::max(settings.sequence_digits, kLongestSequenceDigits) + 1U + 2U * payload + 3U;
  if (longest > protocol::kMaxLine) {
    throw ArgumentError("a frame of " + std::to_string(payload) + " payload bytes and " +
                        std::to_string(settings.sequence_digits) + " sequence digits can have " +
                        std::to_string(longest) + " characters; the board takes at most " +
                        std::to_string(protocol::kMaxLine));
  }
}

PlannedFrame FramePlan::next() {
  std::uniform_int_distribution<unsigned> payload_size(0, protocol::kMaxPayloadDigits / 2U);
  std::uniform_int_distribution<std::size_t> digit(0, 15);
  const std::uint64_t i = counts_.made;
  Fault fault = Fault::none;
  // With fault_every at 10 the faults fall on i = 9, 19, 29; the divisor is used only when there
  // are faults to place.
  if (!settings_.faults.empty() && i % settings_.fault_every == settings_.fault_every - 1U) {
    fault = settings_.faults[next_fault_++ % settings_.faults.size()];
  }
  if (fault == Fault::seq_gap) sequence_ = sequence_ + 1U;  // one number left out
  const unsigned bytes = settings_.payload_bytes ? *settings_.payload_bytes : payload_size(random_);
  std::string payload;
  for (unsigned d = 0; d < 2U * bytes; ++d) payload.push_back(kHexDigits[digit(random_)]);
  std::string text = protocol::request(sequence_text(sequence_, settings_.sequence_digits), payload);
  PlannedFrame f;
  f.fault = fault;
  switch (fault) {
    case Fault::bad_sum:
      text.back() = text.back() == '0' ? '1' : '0';  // the low digit of the checksum
      break;
    case Fault::bad_char:
      text.insert(2, 1, '\x01');  // one non-printable byte after "S,"
      break;
    case Fault::overlong:
      // The result has kMaxLine + 3 characters whatever the frame's length; the constructor's
      // bound keeps the subtraction from wrapping.
      text.insert(2, protocol::kMaxLine + 1U - text.size() + 2U, '0');  // leading zeros beyond the line
      break;
    case Fault::none:
    case Fault::seq_gap:
      break;
  }
  // Asked after the damage, so the expected reply fits the bytes really sent. Only an answered
  // frame uses up its number: if 7 goes out with a bad checksum, the next frame starts from 7
  // again and the board sees no unplanned gap.
  const auto reply = protocol::expected_reply(text);
  f.answered = reply.has_value();
  if (reply) {
    f.reply = *reply;
    f.sequence = sequence_;
    sequence_ = sequence_ + 1U;
  }
  f.bytes = text + settings_.terminator;

  counts_.made = counts_.made + 1U;
  // Fault::none is not in kFaults, so a frame without a fault raises only made.
  for (std::size_t k = 0; k < kFaults.size(); ++k) {
    if (kFaults[k] == fault) counts_.faults[k] = counts_.faults[k] + 1U;
  }
  if (counts_.shortest_bytes == 0 || f.bytes.size() < counts_.shortest_bytes) counts_.shortest_bytes = f.bytes.size();
  counts_.longest_bytes = std::max(counts_.longest_bytes, f.bytes.size());
  return f;
}

std::vector<PlannedFrame> plan_frames(const PlanSettings& settings) {
  FramePlan plan(settings);
  std::vector<PlannedFrame> frames;
  while (!plan.done()) frames.push_back(plan.next());
  return frames;
}

}  // namespace korvel::link
