// The report of a load test: what was sent and answered, throughput
// against the line's limit, acknowledgement latency, and, with the board's
// link words read before and after, the ledger that accounts for every
// frame: each acknowledgement against an accepted line, each missing frame
// against the counters that moved and can explain it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_counters.hpp"
#include "stress_plan.hpp"
#include "stress_run.hpp"

namespace korvel::link {

struct Ledger {
  CounterSnapshot change;                 // after minus before, modulo 2^32
  std::uint64_t board_replies = 0;        // accepted_lines less tx_failures
  std::uint64_t unexplained_acks = 0;     // acknowledgement lines beyond board_replies
  std::vector<std::pair<std::string, std::uint64_t>> explained;  // missing frames by cause
  std::uint64_t unexplained_missing = 0;
  std::uint64_t unaccounted = 0;
};

Ledger close_ledger(const RunResult& run, const std::vector<PlannedFrame>& frames, const CounterSnapshot& before,
                    const CounterSnapshot& after);

struct Report {
  std::string terminator_name;
  unsigned window = 1;
  RunResult run;
  std::vector<PlannedFrame> const* frames = nullptr;
  std::optional<Ledger> ledger;
};

std::string report_text(const Report& r);
nlohmann::ordered_json report_json(const Report& r);

// The report's verdict: 0 when every answered frame was acknowledged and
// nothing unexpected came (and the ledger closes), 1 otherwise.
int report_status(const Report& r);

}  // namespace korvel::link
