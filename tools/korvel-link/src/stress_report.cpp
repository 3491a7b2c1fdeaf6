/*
 * Turns the results of a load test into a verdict, a text report and a JSON report. From the
 * board's counters before and after the run, close_ledger works out which losses they can explain,
 * and the Report carries that Ledger along with the run. Both writers take their rates from
 * line_figures and their verdict from report_passed, so the two forms agree. What the counters do
 * not explain is summed in unaccounted, which must be zero for a requested ledger to pass.
 */
#include "stress_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "korvel/hostio/serial_device.hpp"

namespace korvel::link {
namespace {

using korvel::cli::ExitCode;

// How far the host's clock and the board's (korvel-emu paces its board
// clock to the host's; a real board runs on its own crystal) may drift
// apart over a run, as a share of it.
constexpr double kClockDrift = 0.01;

struct Latency {
  std::uint32_t p50 = 0, p99 = 0, max = 0;
};

Latency latency_of(const LatencyHistogram& us) { return Latency{us.quantile(0.50), us.quantile(0.99), us.max()}; }

// Without the comparison, a count below the expected one would wrap to a huge unsigned number.
std::uint64_t excess(std::uint32_t moved, std::uint64_t expected) { return moved > expected ? moved - expected : 0; }

// Frames whose bytes fill `bytes`, and one more for a frame cut at the edge.
std::uint64_t frames_in(std::uint32_t bytes, std::uint64_t frame_bytes) {
  // Zero bytes must give 0, or the extra frame would excuse a loss that nothing caused. For 30
  // bytes of 24-byte frames the result is 2, rounded up, plus 1 for the edge: 3.
  if (bytes == 0) return 0;
  return (bytes + frame_bytes - 1U) / frame_bytes + 1U;
}

// The link words the ledger shows as changes: the counters, not the ring
// indexes, the epoch or the flags.
bool is_counter(const LinkWord& w) {
  // A new volatile link word that is not a counter has to be named here too, or the report lists
  // its change as one.
  const std::string_view n = w.name;
  return w.type.starts_with("volatile") && n != "rx_head" && n != "rx_tail" && n != "loss_epoch" &&
         n != "uart_error_flags" && n != "recovery_pending";
}

// The attribute lets GCC and Clang check the arguments against the format. Text past 319
// characters is cut; the reasons for an unread ledger or a lost device are therefore not cut,
// being added with += instead.
[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* format, ...) {
  char line[320];
  std::va_list values;
  va_start(values, format);
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  out += line;
}

nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Ledger close_ledger(const RunResult& run, const PlanCounts& frames, const CounterSnapshot& before,
                    const CounterSnapshot& after) {
  Ledger l;
  l.before = before;
  l.after = after;
  l.change = difference(before, after);
  const CounterSnapshot& d = l.change;
  // An accepted line whose reply could not be sent yields no acknowledgement. With 100 accepted
  // lines and 2 failures the board gave 98 replies, so 99 acknowledgement lines would leave 1
  // unexplained.
  l.board_replies = d["accepted_lines"] >= d["tx_failures"] ? d["accepted_lines"] - d["tx_failures"] : 0;
  l.unexplained_acks = run.ack_lines > l.board_replies ? run.ack_lines - l.board_replies : 0;

  // The shortest frame gives the highest number of frames a span of bytes can have held, so the
  // capacities err upwards. The floor of 1 keeps frames_in from dividing by zero when no frame was
  // made.
  const std::uint64_t shortest = std::max<std::uint64_t>(frames.shortest_bytes, 1);
  // What the deliberate faults move by themselves: one invalid line for a
  // bad checksum or a bad character, one overflow for an over-long line.
  const std::uint64_t expected_invalid = frames.of(Fault::bad_sum) + frames.of(Fault::bad_char);
  const std::uint64_t expected_overflows = frames.of(Fault::overlong);

  // Each cause with the most frames it can have cost. A UART error damages
  // one byte: its frame, and the next one too when the byte was a
  // terminator; the recovery throws the rest of the line away. Bytes thrown
  // away by resynchronisation or dropped by a full ring cost the frames
  // they spanned.
  const std::pair<std::string, std::uint64_t> causes[] = {
      {"tx_failures", d["tx_failures"]},
      {"invalid_lines", excess(d["invalid_lines"], expected_invalid)},
      {"line_overflows", excess(d["line_overflows"], expected_overflows)},
      {"uart_errors", 2U * static_cast<std::uint64_t>(d["uart_errors"])},
      {"discarded_on_resync", frames_in(d["discarded_on_resync"], shortest)},
      {"ring_drops", frames_in(d["ring_drops"], shortest)},
  };
  // Late frames count among the missing and get their own entry below, so they are taken out
  // first; min keeps the difference from wrapping.
  std::uint64_t left = run.missing - std::min(run.missing, run.late);
  // Each cause takes what it can from the frames still left. With 4 left, one tx failure takes 1,
  // one UART error takes 2, and 1 stays unexplained. The order of the causes decides which of them
  // is named, not how many frames remain.
  for (const auto& [name, capacity] : causes) {
    const std::uint64_t take = std::min(left, capacity);
    if (take > 0) l.explained.emplace_back(name, take);
    left -= take;
  }
  // Late acknowledgements: the board answered, after the time-out.
  if (run.late > 0) l.explained.emplace_back("acknowledged_late", run.late);
  l.unexplained_missing = left;
  // The two are added, not set off against each other: 2 lost frames and 2 surplus
  // acknowledgements make 4.
  l.unaccounted = l.unexplained_missing + l.unexplained_acks;
  return l;
}

std::optional<double> LineFigures::fps() const {
  if (!paced) return std::nullopt;
  return std::min(measured_fps, limit_fps);
}

std::optional<double> LineFigures::busy_percent() const {
  if (!paced) return std::nullopt;
  return std::min(measured_busy_percent, 100.0);
}

LineFigures line_figures(const RunResult& run, const PlanCounts& frames) {
  LineFigures f;
  const double line = hostio::kLineCharactersPerSecond;
  if (run.sent > 0) f.mean_frame_bytes = static_cast<double>(run.bytes_sent) / static_cast<double>(run.sent);
  if (f.mean_frame_bytes > 0) f.limit_fps = line / f.mean_frame_bytes;
  // Without time or bytes there is no rate to judge: the measured figures stay 0 and paced stays
  // true, so the report shows 0 instead of the text for an unpaced peer.
  if (run.elapsed_seconds <= 0 || run.bytes_sent == 0) return f;
  f.measured_fps = static_cast<double>(run.sent) / run.elapsed_seconds;
  f.measured_busy_percent = 100.0 * static_cast<double>(run.bytes_sent) / (line * run.elapsed_seconds);
  // The last frame may still be on the line when the clock stops, and the
  // two clocks drift.
  const double last_frame_s = static_cast<double>(frames.longest_bytes) / line;
  // The last frame weighs more in a short run. With 26-byte frames over 1 s the error is 100 *
  // (0.00226 + 0.01), about 1.23: 11600 bytes make 100.7 % and still count as paced, 11700 make
  // 101.6 % and do not.
  f.error_percent = 100.0 * (last_frame_s / run.elapsed_seconds + kClockDrift);
  f.paced = f.measured_busy_percent <= 100.0 + f.error_percent;
  return f;
}

std::string report_text(const Report& r) {
  const Latency lat = latency_of(r.run.latency_us);
  const LineFigures line = line_figures(r.run, r.frames);
  std::string out;
  append(out, "frames sent        %llu (%llu to be acknowledged, %llu to be rejected), %s, window %u\n",
      static_cast<unsigned long long>(r.run.sent), static_cast<unsigned long long>(r.run.answered_sent),
      static_cast<unsigned long long>(r.run.silent_sent), r.terminator_name.c_str(), r.window);
  append(out, "acknowledged       %llu\n", static_cast<unsigned long long>(r.run.acknowledged));
  append(out, "missing            %llu (of which late: %llu)\n", static_cast<unsigned long long>(r.run.missing),
      static_cast<unsigned long long>(r.run.late));
  append(out, "wrong              %llu\n", static_cast<unsigned long long>(r.run.wrong));
  append(out, "unexpected answers %llu\n", static_cast<unsigned long long>(r.run.unexpected));
  // fps() and busy_percent() hold a value only when paced is true, so the dereferences below
  // depend on this test.
  if (line.paced) {
    append(out, "throughput         %.1f frames/s of a line limit of %.1f (%.1f bytes a frame)\n", *line.fps(),
        line.limit_fps, line.mean_frame_bytes);
    append(out, "line busy          %.1f %% (host clock: %.1f %% +- %.1f %%)\n", *line.busy_percent(),
        line.measured_busy_percent, line.error_percent);
  } else {
    append(out,
        "throughput         not measured: the peer took %llu bytes in %.3f s, %.0f %% of what a 115200-baud line "
        "carries (it does not pace its bytes)\n",
        static_cast<unsigned long long>(r.run.bytes_sent), r.run.elapsed_seconds, line.measured_busy_percent);
  }
  append(out, "latency            median %lu us, 99th percentile %lu us, max %lu us\n", static_cast<unsigned long>(lat.p50),
      static_cast<unsigned long>(lat.p99), static_cast<unsigned long>(lat.max));
  if (r.ledger) {
    const Ledger& l = *r.ledger;
    append(out, "ledger             %llu acknowledgement lines against %llu replies (accepted_lines %lu less tx_failures %lu)\n",
        static_cast<unsigned long long>(r.run.ack_lines), static_cast<unsigned long long>(l.board_replies),
        static_cast<unsigned long>(l.change["accepted_lines"]), static_cast<unsigned long>(l.change["tx_failures"]));
    for (const auto& [cause, frames] : l.explained) {
      append(out, "                   %llu missing explained by %s\n", static_cast<unsigned long long>(frames), cause.c_str());
    }
    out += "                   counter changes:";
    for (std::size_t i = 0; i < kLinkWordCount; ++i) {
      if (is_counter(kLinkWords[i]) && l.change.values[i] != 0) {
        append(out, " %s +%lu", std::string(kLinkWords[i].name).c_str(), static_cast<unsigned long>(l.change.values[i]));
      }
    }
    out += "\n";
    append(out, "unaccounted        %llu\n", static_cast<unsigned long long>(l.unaccounted));
  } else if (r.ledger_unread) {
    out += "ledger             unread: " + *r.ledger_unread + "\n";
  }
  if (r.run.interrupted) out += "interrupted        the run was stopped before its end\n";
  if (r.run.lost) out += "cut short          " + *r.run.lost + "\n";
  out += std::string("result             ") + (report_passed(r) ? "passed" : "failed") + "\n";
  return out;
}

nlohmann::ordered_json report_json(const Report& r) {
  const Latency lat = latency_of(r.run.latency_us);
  const LineFigures line = line_figures(r.run, r.frames);
  nlohmann::ordered_json j = {
      {"passed", report_passed(r)},
      {"sent", r.run.sent},
      {"to_acknowledge", r.run.answered_sent},
      {"to_reject", r.run.silent_sent},
      {"acknowledged", r.run.acknowledged},
      {"missing", r.run.missing},
      {"late", r.run.late},
      {"wrong", r.run.wrong},
      {"unexpected", r.run.unexpected},
      {"terminator", r.terminator_name},
      {"window", r.window},
      {"bytes_sent", r.run.bytes_sent},
      {"bytes_received", r.run.bytes_received},
      {"elapsed_s", r.run.elapsed_seconds},
      {"frames_per_second", optional_number(line.fps())},
      {"line_limit_fps", line.limit_fps},
      {"line_busy_percent", optional_number(line.busy_percent())},
      {"line_busy_measured_percent", line.measured_busy_percent},
      {"line_busy_error_percent", line.error_percent},
      {"line_paced", line.paced},
      {"latency_us", {{"p50", lat.p50}, {"p99", lat.p99}, {"max", lat.max}}},
      {"interrupted", r.run.interrupted},
      {"lost_device", r.run.lost ? nlohmann::ordered_json(*r.run.lost) : nlohmann::ordered_json(nullptr)},
  };
  nlohmann::ordered_json faults = nlohmann::ordered_json::object();
  // Only faults that occurred get a key; with none, "faults" is an empty object and not absent.
  for (const Fault f : kFaults) {
    if (const auto n = r.frames.of(f); n > 0) faults[std::string(fault_name(f))] = n;
  }
  j["faults"] = faults;
  if (r.ledger) {
    const Ledger& l = *r.ledger;
    nlohmann::ordered_json explained = nlohmann::ordered_json::object();
    for (const auto& [cause, frames] : l.explained) explained[cause] = frames;
    j["ledger"] = {
        {"read", true},
        {"counters_before", counters_json(l.before)},
        {"counters_after", counters_json(l.after)},
        {"counter_changes", counters_json(l.change)},
        {"acknowledgement_lines", r.run.ack_lines},
        {"board_replies", l.board_replies},
        {"unexplained_acknowledgements", l.unexplained_acks},
        {"missing_explained_by", explained},
        {"unexplained_missing", l.unexplained_missing},
        {"unaccounted", l.unaccounted},
    };
  } else if (r.with_ledger) {
    // A reader can tell a ledger that was asked for but not read, with its reason, from one not
    // asked for, which leaves the key out.
    j["ledger"] = {{"read", false}, {"why", r.ledger_unread.value_or("not read")}};
  }
  return j;
}

// A missing frame fails the run even when the ledger explains it. With none missing,
// unexplained_missing is 0 as well, so a ledger can then fail the run only through surplus
// acknowledgements or by not having been read.
bool report_passed(const Report& r) {
  const bool clean = r.run.missing == 0 && r.run.wrong == 0 && r.run.unexpected == 0 && !r.run.cut_short();
  const bool closes = !r.with_ledger || (r.ledger && r.ledger->unaccounted == 0);
  return clean && closes;
}

ExitCode report_status(const Report& r) {
  if (report_passed(r)) return ExitCode::success;
  const bool clean = r.run.missing == 0 && r.run.wrong == 0 && r.run.unexpected == 0 && !r.run.cut_short();
  // A ledger that was read but does not close falls through to did_not_hold, since the test did
  // run and gave a result.
  if (clean && r.with_ledger && !r.ledger) return ExitCode::cannot_run;
  return ExitCode::did_not_hold;
}

}  // namespace korvel::link
