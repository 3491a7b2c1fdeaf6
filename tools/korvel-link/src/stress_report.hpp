// The report of a load test: what was sent and answered, throughput
// against the line's limit, acknowledgement latency, and, with the board's
// link words read before and after, the ledger that accounts for every
// frame: each acknowledgement against an accepted line, each missing frame
// against the counters that moved and can explain it.
//
// Throughput and line use are measured with the host's clock against the
// line's 11520 characters a second; they are shown as estimates with their
// error, never above the line's limit. A peer that takes bytes faster than
// the line could carry them is not a paced line: the figures are then not
// given at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/cli/exit_code.hpp"
#include "link_counters.hpp"
#include "stress_plan.hpp"
#include "stress_run.hpp"

namespace korvel::link {

struct Ledger {
  CounterSnapshot before;
  CounterSnapshot after;
  CounterSnapshot change;                 // after minus before, modulo 2^32
  std::uint64_t board_replies = 0;        // accepted_lines less tx_failures
  std::uint64_t unexplained_acks = 0;     // acknowledgement lines beyond board_replies
  std::vector<std::pair<std::string, std::uint64_t>> explained;  // missing frames by cause
  std::uint64_t unexplained_missing = 0;
  std::uint64_t unaccounted = 0;
};

Ledger close_ledger(const RunResult& run, const PlanCounts& frames, const CounterSnapshot& before,
                    const CounterSnapshot& after);

// The run's figures against the line.
struct LineFigures {
  double mean_frame_bytes = 0.0;
  double limit_fps = 0.0;                 // frames a second the line carries at that size
  double measured_fps = 0.0;              // host clock
  double measured_busy_percent = 0.0;     // host clock: bytes sent against what the line carries
  double error_percent = 0.0;             // of the busy figure: one frame's line time and the clocks' drift
  bool paced = true;                      // the measured figure is within its error of the limit or below

  // The estimates shown, at most the line's limit; nullopt when not paced.
  std::optional<double> fps() const;
  std::optional<double> busy_percent() const;
};
LineFigures line_figures(const RunResult& run, const PlanCounts& frames);

struct Report {
  std::string terminator_name;
  unsigned window = 1;
  RunResult run;
  PlanCounts frames;
  bool with_ledger = false;                // --gdb and --elf were given
  std::optional<Ledger> ledger;            // when the link words could be read after the run
  std::optional<std::string> ledger_unread;  // why they could not
};

std::string report_text(const Report& r);
nlohmann::ordered_json report_json(const Report& r);

// Every answered frame was acknowledged, nothing unexpected came, the run
// was not cut short, and the ledger (when asked for) was read and closes.
bool report_passed(const Report& r);
// The exit status: success when passed; could not run when only the
// ledger could not be read after a complete run; did not hold otherwise.
korvel::cli::ExitCode report_status(const Report& r);

}  // namespace korvel::link
