/*
 * Builds the whole list of test frames before anything is sent. Each frame starts as a valid
 * request; a due fault then alters its text, and expected_reply is asked about the altered text,
 * so the recorded expectation follows from the bytes and not from the fault's name. One seeded
 * generator supplies the payloads, which makes a plan repeatable within one build for the same
 * settings.
 */
#include "stress_plan.hpp"

#include <random>

#include "arguments.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::link {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

struct FaultInfo {
  Fault fault;
  std::string_view name;
};
constexpr FaultInfo kFaults[] = {{Fault::none, "none"},
                                 {Fault::bad_sum, "bad-sum"},
                                 {Fault::bad_char, "bad-char"},
                                 {Fault::overlong, "overlong"},
                                 {Fault::seq_gap, "seq-gap"}};

std::string sequence_text(std::uint32_t sequence, unsigned digits) {
  std::string text = std::to_string(sequence);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace

std::string_view fault_name(Fault f) {
  for (const auto& i : kFaults) {
    if (i.fault == f) return i.name;
  }
  return "none";
}

std::optional<Fault> fault_named(std::string_view name) {
  for (const auto& i : kFaults) {
    if (i.name == name && i.fault != Fault::none) return i.fault;
  }
  return std::nullopt;
}

std::vector<PlannedFrame> plan_frames(const PlanSettings& settings) {
  std::mt19937_64 random(settings.seed);
  std::uniform_int_distribution<unsigned> payload_size(0, protocol::kMaxPayloadDigits / 2U);
  std::uniform_int_distribution<std::size_t> digit(0, 15);
  std::vector<PlannedFrame> frames;
  frames.reserve(settings.count);
  std::uint32_t sequence = settings.first_sequence;
  std::size_t next_fault = 0;
  for (std::uint64_t i = 0; i < settings.count; ++i) {
    Fault fault = Fault::none;
    // With fault_every at 10, the frames at index 9, 19, 29 and so on carry a fault. It must not
    // be zero when faults are given, because it is the divisor.
    if (!settings.faults.empty() && i % settings.fault_every == settings.fault_every - 1U) {
      fault = settings.faults[next_fault++ % settings.faults.size()];
    }
    if (fault == Fault::seq_gap) sequence = sequence + 1U;  // one number left out
    const unsigned bytes = settings.payload_bytes ? *settings.payload_bytes : payload_size(random);
    std::string payload;
    for (unsigned d = 0; d < 2U * bytes; ++d) payload.push_back(kHexDigits[digit(random)]);
    std::string text = protocol::request(sequence_text(sequence, settings.sequence_digits), payload);
    // Checked before the fault is applied, since an overlong frame has to pass this limit on
    // purpose.
    if (text.size() > protocol::kMaxLine) {
      throw ArgumentError("a frame of " + std::to_string(bytes) + " payload bytes and " +
                          std::to_string(settings.sequence_digits) + " sequence digits has " +
                          std::to_string(text.size()) + " characters; the board takes at most 95");
    }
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
        // A text of 20 characters with a limit of 95 gets 95 + 1 - 20 + 2 = 78 zeros and ends up
        // at 98, three past the limit.
        text.insert(2, protocol::kMaxLine + 1U - text.size() + 2U, '0');  // leading zeros beyond the line
        break;
      case Fault::none:
      case Fault::seq_gap:
        break;
    }
    const auto reply = protocol::expected_reply(text);
    f.answered = reply.has_value();
    // The number advances with an answered frame only. If frame 10 is spoilt, the next one is
    // numbered 10 again, so a rejected frame leaves no hole in the answered numbers.
    if (reply) {
      f.reply = *reply;
      f.sequence = sequence;
      sequence = sequence + 1U;
    }
    f.bytes = text + settings.terminator;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace korvel::link
