/*
 * Turns finished campaign reports into strings and leaves the printing to the caller. The text
 * form is one run of appended lines per image. The JSON form is built from the inside out: small
 * helpers make numbers and quoted strings, object joins them, and each finished object goes into
 * the next one as ready text. Nothing checks that text on the way, so every value handed to object
 * must already be valid JSON.
 */
#include "report.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace korvel::soak {

namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

// Keeps one decimal, so 12.34 gives "12.3". A text too long for the buffer is cut to 31 characters
// rather than written past its end.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20U) {
      // An escape is six characters plus the closing zero, seven in all.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Only the key is quoted here. A string value must come through json_string first, while numbers,
// true, false, null and nested objects go in bare. Fields keep the order given, a repeated key is
// not caught, and an empty list gives "{}".
std::string object(const Fields& fields) {
  std::string s = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0U) s += ", ";
    s += json_string(fields[i].first) + ": " + fields[i].second;
  }
  return s + "}";
}

// Serves both the board's counters and the line model's, so the two objects carry the same keys
// and can be compared field by field.
std::string lines_object(const LineCounts& c) {
  return object({{"accepted_lines", n(c.accepted_lines)},
                 {"invalid_lines", n(c.invalid_lines)},
                 {"line_overflows", n(c.line_overflows)},
                 {"sequence_discontinuities", n(c.sequence_discontinuities)}});
}

std::string image_object(const CampaignReport& r) {
  const LedgerTotals& l = r.ledger;
  const FaultCounts& f = r.faults;
  std::string problems = "[";
  // The separator goes before every entry but the first, so no comma trails and an empty list
  // stays "[]". The + joins strings only because json_string returns a std::string; the separator
  // itself is a plain character pointer.
  for (std::size_t i = 0; i < r.problems.size(); ++i) problems += (i != 0U ? ", " : "") + json_string(r.problems[i]);
  problems += "]";
  return object({
      {"image", json_string(r.image)},
      {"ok", r.ok() ? "true" : "false"},
      {"seed", n(r.seed)},
      {"rounds", n(r.rounds)},
      {"frames", n(r.frames)},
      {"probes", n(r.probes)},
      {"probes_answered", n(r.probes_answered)},
      {"host_bytes", n(l.host_bytes)},
      {"mid_byte_frames", n(l.mid_byte_frames)},
      {"faults", object({{"framing", n(f.framing)},
                         {"noise", n(f.noise)},
                         {"on_terminators", n(f.on_terminators)},
                         {"bursts", n(f.bursts)},
                         {"holds", n(f.holds)},
                         {"holds_in_ack", n(f.holds_in_ack)},
                         {"stuck_transmitter", n(f.stuck_transmitter)},
                         {"start_ups", n(f.start_ups)}})},
      {"lost", object({{"not_received", n(l.not_received)},
                       {"before_arming", n(l.before_arming)},
                       {"faulty", n(l.faulty)},
                       {"reception_off", n(l.reception_off)},
                       {"hold_overrun", n(l.hold_overrun)}})},
      {"offered", n(l.offered)},
      {"ring_drops", n(l.ring_drops)},
      {"discarded_on_resync", n(l.discarded_on_resync)},
      {"fed", n(l.fed)},
      {"queued", n(l.queued)},
      {"board", object({{"rx_bytes", n(l.rx_bytes)},
                        {"ring_drops", n(l.board_ring_drops)},
                        {"recoveries", n(l.recoveries)},
                        {"uart_errors", n(l.uart_errors)},
                        {"tx_failures", n(l.tx_failures)},
                        {"lines", lines_object(l.lines)}})},
      {"line_model", lines_object(l.model)},
      {"unaccounted", n(l.unaccounted)},
      {"stopped", r.stopped ? json_string(*r.stopped) : "null"},
      {"problems", problems},
      {"board_seconds", seconds(r.board_seconds)},
      {"wall_seconds", seconds(r.wall_seconds)},
  });
}

}  // namespace

// The line model's counts and the board's own ring_drops appear only in the JSON form; the ring
// drops shown here are the ledger's figure.
std::string summary(const CampaignReport& r) {
  const LedgerTotals& l = r.ledger;
  const FaultCounts& f = r.faults;
  std::string s;
  s += r.image + ": seed " + n(r.seed) + ", " + n(r.rounds) + " rounds, " + n(r.frames) + " frames, " +
       n(l.host_bytes) + " host bytes, " + seconds(r.board_seconds) + " s of board time in " +
       seconds(r.wall_seconds) + " s\n";
  s += "  faults: framing " + n(f.framing) + ", noise " + n(f.noise) + " (" + n(f.on_terminators) +
       " on CR or LF, " + n(f.bursts) + " bursts), holds " + n(f.holds) + " (" + n(f.holds_in_ack) +
       " during an acknowledgement), stuck transmitter " + n(f.stuck_transmitter) + ", start-ups " +
       n(f.start_ups) + "\n";
  s += "  board: recoveries " + n(l.recoveries) + ", uart_errors " + n(l.uart_errors) + ", tx_failures " +
       n(l.tx_failures) + ", accepted_lines " + n(l.lines.accepted_lines) + ", invalid_lines " +
       n(l.lines.invalid_lines) + ", line_overflows " + n(l.lines.line_overflows) +
       ", sequence_discontinuities " + n(l.lines.sequence_discontinuities) + "\n";
  s += "  lost before the ring: not received " + n(l.not_received) + ", before arming " + n(l.before_arming) +
       ", faulty byte and its reception " + n(l.faulty) + ", reception off " + n(l.reception_off) +
       ", overrun during a hold " + n(l.hold_overrun) + "\n";
  s += "  offered " + n(l.offered) + " (rx_bytes " + n(l.rx_bytes) + "): ring drops " + n(l.ring_drops) +
       ", discarded on resync " + n(l.discarded_on_resync) + ", fed " + n(l.fed) + ", queued " + n(l.queued) +
       "\n";
  // This line, the stop reason and the problems appear only when there is something to tell. A run
  // with none of them prints seven lines, and one with two problems prints nine.
  if (l.mid_byte_frames != 0U) s += "  frames decoded from inside a host byte: " + n(l.mid_byte_frames) + "\n";
  s += "  probes answered " + n(r.probes_answered) + " of " + n(r.probes) + "\n";
  if (r.stopped) s += "  the board stopped: " + *r.stopped + "\n";
  for (const std::string& p : r.problems) s += "  problem: " + p + "\n";
  s += "  unaccounted " + n(l.unaccounted) + "\n";
  return s;
}

// An empty list would give ok true, unaccounted 0 and no images, but main never passes one, as
// parse insists on an image.
std::string json(std::span<const CampaignReport> reports) {
  std::uint64_t unaccounted = 0;
  bool ok = true;
  std::string images = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    unaccounted += reports[i].ledger.unaccounted;
    // The same rule as the exit status in main, so "ok" is true exactly when the program returns
    // 0. Change the two together.
    ok = ok && reports[i].ok();
    images += (i != 0U ? ", " : "") + image_object(reports[i]);
  }
  images += "]";
  return object({{"ok", ok ? "true" : "false"}, {"unaccounted", n(unaccounted)}, {"images", images}}) + "\n";
}

}  // namespace korvel::soak
