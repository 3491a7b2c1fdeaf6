/*
 * Checks the firmware's global link state on its own and against the model. Each check comes as a
 * pair: a predicate that only answers yes or no, and a function that repeats the tests to explain
 * a failure. The fuzzer calls the predicate first and asks for text once it has failed, so a rule
 * added to one half belongs in the other too, or a failure is reported without a reason. The link
 * words are compared by code generated from link_counters.def, the rest from the ring, the line
 * buffer and the fake's records of calls.
 */
#include "link_check.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "link_state.h"

namespace korvel::fuzz {
namespace {

// Two lower-case digits per byte with no separator: 0x0D 0x0A gives "0d0a", and no bytes give an
// empty string.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char two[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
    text += two;
  }
  return text;
}

// Gives hex rather than the characters, so that line endings and control bytes show in a report:
// "OK\r" becomes "4f4b0d".
std::string printable(const std::string& text) {
  return hex_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

namespace {

bool line_is_printable() {
  // The bound of 95 does not rely on line_length being valid: invariant_faults() calls this even
  // after finding line_length too large.
  for (std::uint32_t i = 0; i < line_length && i < 95U; ++i) {
    const auto c = static_cast<unsigned char>(line_buffer[i]);
    if (c < 0x20U || c > 0x7EU) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool invariants_hold() {
  // ring_drops and loss_epoch rise together when a byte finds the ring full, as in the model's
  // ring_push(), so they must stay equal.
  return rx_head < 256U && rx_tail < 256U && recovery_pending <= 1U && ring_drops == loss_epoch &&
         sequence_valid <= 1U && line_discard <= 1U && ignore_lf <= 1U && !(line_discard != 0U && ignore_lf != 0U) &&
         line_length <= 95U && line_is_printable();
}

std::string invariant_faults() {
  std::string faults;
  const auto check = [&faults](bool ok, const char* what) {
    if (!ok) {
      faults += what;
      faults += "; ";
    }
  };
  check(rx_head < 256U && rx_tail < 256U, "a ring index outside 0 to 255");
  check(recovery_pending <= 1U, "recovery_pending neither 0 nor 1");
  check(ring_drops == loss_epoch, "ring_drops and loss_epoch apart");
  check(sequence_valid <= 1U && line_discard <= 1U && ignore_lf <= 1U, "a flag neither 0 nor 1");
  check(!(line_discard != 0U && ignore_lf != 0U), "line_discard and ignore_lf both set");
  check(line_length <= 95U, "line_length above 95");
  check(line_is_printable(), "a character outside 0x20 to 0x7E in the line");
  return faults;
}

std::string FirmwareComparison::differences(const LinkModel& model, const korvel::fake::Firmware& firmware) const {
  std::string out;
  const LinkWords expected = model.words();
// Each entry of the list becomes one if statement: ::name is the firmware's global and
// expected.name the model's value. An entry therefore needs a global and a LinkWords member of the
// same name.
#define KORVEL_LINK_WORD(name, type, meaning)                                                     \
  if (static_cast<std::uint32_t>(::name) != expected.name) {                                      \
    out += #name ": expected " + std::to_string(expected.name) + ", is " + std::to_string(::name) + "; "; \
  }
#include "link_counters.def"
#undef KORVEL_LINK_WORD

  std::vector<std::uint8_t> queued;
  // Reducing both indices modulo 256 keeps the reads inside the ring and makes the walk end even
  // when an index is out of range. With tail 254 and head 1 it takes slots 254, 255 and 0.
  for (std::uint32_t i = rx_tail % 256U; i != rx_head % 256U; i = (i + 1U) % 256U) {
    queued.push_back(rx_ring[i]);
  }
  if (queued != model.queued()) {
    out += "ring holds " + hex_bytes(queued) + ", expected " + hex_bytes(model.queued()) + "; ";
  }
  // The length is tested first because building the string reads line_length characters from
  // line_buffer.
  if (line_length <= 95U && std::string(line_buffer, line_length) != model.line()) {
    out += "line in progress \"" + std::string(line_buffer, line_length) + "\", expected \"" + model.line() + "\"; ";
  }

  const auto& transmits = korvel::fake::transmits();
  const auto& replies = model.replies();
  // Runs to the longer list so that a missing or surplus reply is found too, and stops at the
  // first difference. With three sent and two expected, replies 0 and 1 are compared and reply 2
  // is reported as not expected.
  for (std::size_t i = 0; i < std::max(transmits.size(), replies.size()); ++i) {
    if (i >= transmits.size()) {
      out += "reply " + std::to_string(i) + " not sent, expected " + printable(replies[i].bytes) + "; ";
      break;
    }
    const korvel::fake::Transmit& t = transmits[i];
    const std::string sent(t.bytes.begin(), t.bytes.end());
    if (i >= replies.size()) {
      out += "reply " + std::to_string(i) + " " + printable(sent) + " sent, none expected; ";
      break;
    }
    // Equal bytes are not enough: the result, the UART handle and the time-out must match as well,
    // so a report can show the same bytes on both sides.
    if (sent != replies[i].bytes || static_cast<std::uint32_t>(t.result) != replies[i].result ||
        t.huart != link_uart_ || t.timeout != transmit_timeout_ms_) {
      out += "reply " + std::to_string(i) + " is " + printable(sent) + " (result " + std::to_string(t.result) +
             ", timeout " + std::to_string(t.timeout) + "), expected " + printable(replies[i].bytes) + " (result " +
             std::to_string(replies[i].result) + "); ";
      break;
    }
  }
  if (korvel::fake::toggles().size() != model.toggles()) {
    out += "LED toggled " + std::to_string(korvel::fake::toggles().size()) + " times, expected " +
           std::to_string(model.toggles()) + "; ";
  }
  if (korvel::fake::arms().size() != model.arms()) {
    out += std::to_string(korvel::fake::arms().size()) + " arming calls, expected " + std::to_string(model.arms()) +
           "; ";
  }
  if (korvel::fake::aborts().size() != model.aborts()) {
    out += std::to_string(korvel::fake::aborts().size()) + " abort calls, expected " +
           std::to_string(model.aborts()) + "; ";
  }
  // Masked interrupts count as a difference only while the firmware runs; in the fatal stop they
  // are required, which the test of halted()->primask below covers.
  if (!firmware.halted().has_value() && korvel::fake::primask() != 0U) {
    out += "interrupts still masked between passes; ";
  }
  if (firmware.halted().has_value() != model.halted()) {
    out += model.halted() ? "still running, expected the fatal stop; " : "in the fatal stop, expected running; ";
  } else if (firmware.halted().has_value() && firmware.halted()->primask != 1U) {
    out += "in the fatal stop with interrupts unmasked; ";
  }
  return out;
}

// The comparisons of differences(), stopping at the first that fails.
bool FirmwareComparison::agrees(const LinkModel& model, const korvel::fake::Firmware& firmware) {
  const LinkWords expected = model.words();
#define KORVEL_LINK_WORD(name, type, meaning)                  \
  if (static_cast<std::uint32_t>(::name) != expected.name) { \
    return false;                                            \
  }
#include "link_counters.def"
#undef KORVEL_LINK_WORD
  // Compares in place, without the vectors that differences() builds. This needs the model to keep
  // each byte in the same slot as the firmware, not just in the same order.
  for (std::uint32_t i = rx_tail % 256U; i != rx_head % 256U; i = (i + 1U) % 256U) {
    if (rx_ring[i] != model.ring()[i]) {
      return false;
    }
  }
  if (line_length <= 95U && std::string_view(line_buffer, line_length) != model.line()) {
    return false;
  }
  const auto& transmits = korvel::fake::transmits();
  const auto& replies = model.replies();
  // Equal sizes are established first, as the loop below indexes both lists with one counter.
  if (transmits.size() != replies.size()) {
    return false;
  }
  // The counter moves past a reply only after it matched, so with ten replies already checked and
  // an eleventh added, only index 10 is compared. It is not reset here: a new input needs a new
  // FirmwareComparison.
  for (; replies_checked_ < replies.size(); ++replies_checked_) {
    const korvel::fake::Transmit& t = transmits[replies_checked_];
    const Reply& r = replies[replies_checked_];
    // The cast matters for bytes from 0x80 up, which a signed char would hold as negative numbers
    // that equal no uint8_t. This form of std::equal also rejects different lengths.
    if (!std::equal(t.bytes.begin(), t.bytes.end(), r.bytes.begin(), r.bytes.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) ||
        static_cast<std::uint32_t>(t.result) != r.result || t.huart != link_uart_ || t.timeout != transmit_timeout_ms_) {
      return false;
    }
  }
  if (korvel::fake::toggles().size() != model.toggles() || korvel::fake::arms().size() != model.arms() ||
      korvel::fake::aborts().size() != model.aborts()) {
    return false;
  }
  if (!firmware.halted().has_value() && korvel::fake::primask() != 0U) {
    return false;
  }
  return firmware.halted().has_value() == model.halted() &&
         (!firmware.halted().has_value() || firmware.halted()->primask == 1U);
}

}  // namespace korvel::fuzz
