/*
 * Turns the raw counts of a load test into a text report, a JSON report and an exit status. When
 * board counters are available, close_ledger has to run first, since the report functions only
 * read the ledger stored in the Report. It lays the missing frames against the counter changes,
 * cause by cause, and what no cause can carry stays unaccounted. Text and JSON share the same rate
 * and latency helpers, so their figures come from one calculation.
 */
#include "stress_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "korvel/hostio/serial_device.hpp"

namespace korvel::link {
namespace {

struct Latency {
  std::uint32_t p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles: with 10 samples the median has rank ceil(5.0) = 5 and index 4, and the
// 99th percentile has rank ceil(9.9) = 10 and index 9. The vector is taken by value, so sorting it
// leaves the run's own order alone. With no samples all three figures are zero.
Latency latency_of(std::vector<std::uint32_t> us) {
  Latency l;
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size())));
    return us[std::min(us.size() - 1U, rank == 0 ? 0 : rank - 1U)];
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = us.back();
  return l;
}

double mean_frame_bytes(const Report& r) {
  return r.run.sent == 0 ? 0.0 : static_cast<double>(r.run.bytes_sent) / static_cast<double>(r.run.sent);
}

double frames_per_second(const Report& r) {
  return r.run.elapsed_seconds > 0 ? static_cast<double>(r.run.sent) / r.run.elapsed_seconds : 0.0;
}

// The rate the line would reach if it carried frames of the average size back to back; zero when
// nothing was sent.
double line_limit_fps(const Report& r) {
  const double bytes = mean_frame_bytes(r);
  return bytes > 0 ? hostio::kLineCharactersPerSecond / bytes : 0.0;
}

double line_busy_percent(const Report& r) {
  if (r.run.elapsed_seconds <= 0) return 0.0;
  return 100.0 * static_cast<double>(r.run.bytes_sent) / (hostio::kLineCharactersPerSecond * r.run.elapsed_seconds);
}

std::uint64_t count_faults(const std::vector<PlannedFrame>& frames, Fault f) {
  return static_cast<std::uint64_t>(
      std::count_if(frames.begin(), frames.end(), [f](const PlannedFrame& p) { return p.fault == f; }));
}

// The comparison comes first because the subtraction is unsigned: 2 moved against 5 expected gives
// 0, not a huge number.
std::uint64_t excess(std::uint32_t moved, std::uint64_t expected) { return moved > expected ? moved - expected : 0; }

// Frames whose bytes fill `bytes`, and one more for a frame cut at the edge.
std::uint64_t frames_in(std::uint32_t bytes, std::uint64_t frame_bytes) {
  // With 25 bytes lost and frames of 10, this gives (25 + 9) / 10 = 3, plus 1 for the cut frame,
  // so 4. Zero bytes must return early, or the extra frame would be charged for no loss.
  if (bytes == 0) return 0;
  return (bytes + frame_bytes - 1U) / frame_bytes + 1U;
}

[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* format, ...) {
  char line[256];
  std::va_list values;
  va_start(values, format);
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  out += line;
}

}  // namespace

Ledger close_ledger(const RunResult& run, const std::vector<PlannedFrame>& frames, const CounterSnapshot& before,
                    const CounterSnapshot& after) {
  Ledger l;
  l.change = difference(before, after);
  const CounterSnapshot& d = l.change;
  // An accepted line whose transmission failed is not expected to have produced a reply. If the
  // failures exceed the accepted lines, the result is held at zero instead of wrapping.
  l.board_replies = d["accepted_lines"] >= d["tx_failures"] ? d["accepted_lines"] - d["tx_failures"] : 0;
  l.unexplained_acks = run.ack_lines > l.board_replies ? run.ack_lines - l.board_replies : 0;

  // The shortest frame gives the largest number of frames for a given number of lost bytes, which
  // keeps frames_in an upper bound.
  std::uint64_t shortest = 0;
  for (const PlannedFrame& f : frames) {
    if (shortest == 0 || f.bytes.size() < shortest) shortest = f.bytes.size();
  }
  // An empty plan would otherwise make frames_in divide by zero.
  if (shortest == 0) shortest = 1;
  // What the deliberate faults move by themselves: one invalid line for a
  // bad checksum or a bad character, one overflow for an over-long line.
  const std::uint64_t expected_invalid = count_faults(frames, Fault::bad_sum) + count_faults(frames, Fault::bad_char);
  const std::uint64_t expected_overflows = count_faults(frames, Fault::overlong);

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
  // Late frames are also counted in missing, so they are taken out here and listed under their own
  // cause below. The min keeps the difference from wrapping.
  std::uint64_t left = run.missing - std::min(run.missing, run.late);
  for (const auto& [name, capacity] : causes) {
    // Causes are used up in table order. With 3 frames left, 1 transmit failure and room for 4
    // invalid lines, the first takes 1, the second takes 2, and later causes take nothing and are
    // not listed. The split is therefore one possible attribution within the limits, not a
    // measurement.
    const std::uint64_t take = std::min(left, capacity);
    if (take > 0) l.explained.emplace_back(name, take);
    left -= take;
  }
  // Late acknowledgements: the board answered, after the time-out.
  if (run.late > 0) l.explained.emplace_back("acknowledged_late", run.late);
  l.unexplained_missing = left;
  l.unaccounted = l.unexplained_missing + l.unexplained_acks;
  return l;
}

std::string report_text(const Report& r) {
  const Latency lat = latency_of(r.run.latencies_us);
  std::string out;
  append(out, "frames sent        %llu (%llu to be acknowledged, %llu to be rejected), %s, window %u\n",
      static_cast<unsigned long long>(r.run.sent), static_cast<unsigned long long>(r.run.answered_sent),
      static_cast<unsigned long long>(r.run.silent_sent), r.terminator_name.c_str(), r.window);
  append(out, "acknowledged       %llu\n", static_cast<unsigned long long>(r.run.acknowledged));
  append(out, "missing            %llu (of which late: %llu)\n", static_cast<unsigned long long>(r.run.missing),
      static_cast<unsigned long long>(r.run.late));
  append(out, "wrong              %llu\n", static_cast<unsigned long long>(r.run.wrong));
  append(out, "unexpected answers %llu\n", static_cast<unsigned long long>(r.run.unexpected));
  append(out, "throughput         %.1f frames/s of a line limit of %.1f (%.1f bytes a frame); line busy %.1f %%\n",
      frames_per_second(r), line_limit_fps(r), mean_frame_bytes(r), line_busy_percent(r));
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
    out += "                   counters moved:";
    for (std::size_t i = 0; i < kLinkWordCount; ++i) {
      const std::string name(kLinkWords[i].name);
      // Limits the list to volatile words that moved, without the five named here, whose
      // difference would not read as a count.
      if (kLinkWords[i].type.starts_with("volatile") && name != "rx_head" && name != "rx_tail" &&
          name != "loss_epoch" && name != "uart_error_flags" && name != "recovery_pending" && l.change.values[i] != 0) {
        append(out, " %s +%lu", name.c_str(), static_cast<unsigned long>(l.change.values[i]));
      }
    }
    out += "\n";
    append(out, "unaccounted        %llu\n", static_cast<unsigned long long>(l.unaccounted));
  }
  if (r.run.interrupted) out += "interrupted        the run was stopped before its end\n";
  return out;
}

nlohmann::ordered_json report_json(const Report& r) {
  const Latency lat = latency_of(r.run.latencies_us);
  nlohmann::ordered_json j = {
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
      {"elapsed_s", r.run.elapsed_seconds},
      {"frames_per_second", frames_per_second(r)},
      {"line_limit_fps", line_limit_fps(r)},
      {"line_busy_percent", line_busy_percent(r)},
      {"latency_us", {{"p50", lat.p50}, {"p99", lat.p99}, {"max", lat.max}}},
      {"interrupted", r.run.interrupted},
  };
  // Fault counts need the plan, so without the frames pointer the key is absent. When the plan has
  // no faults, the object is present but empty.
  if (r.frames) {
    nlohmann::ordered_json faults = nlohmann::ordered_json::object();
    for (Fault f : {Fault::bad_sum, Fault::bad_char, Fault::overlong, Fault::seq_gap}) {
      const auto n = count_faults(*r.frames, f);
      if (n > 0) faults[std::string(fault_name(f))] = n;
    }
    j["faults"] = faults;
  }
  if (r.ledger) {
    const Ledger& l = *r.ledger;
    nlohmann::ordered_json explained = nlohmann::ordered_json::object();
    for (const auto& [cause, frames] : l.explained) explained[cause] = frames;
    j["ledger"] = {
        {"counters", counters_json(l.change)},
        {"acknowledgement_lines", r.run.ack_lines},
        {"board_replies", l.board_replies},
        {"unexplained_acknowledgements", l.unexplained_acks},
        {"missing_explained_by", explained},
        {"unexplained_missing", l.unexplained_missing},
        {"unaccounted", l.unaccounted},
    };
  }
  return j;
}

// A run without a ledger is judged by its answers alone. Late acknowledgements fail it as well,
// since each one is already in missing.
int report_status(const Report& r) {
  const bool clean = r.run.missing == 0 && r.run.wrong == 0 && r.run.unexpected == 0 && !r.run.interrupted;
  const bool closes = !r.ledger || r.ledger->unaccounted == 0;
  return clean && closes ? 0 : 1;
}

}  // namespace korvel::link
