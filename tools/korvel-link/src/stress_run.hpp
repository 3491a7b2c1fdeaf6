// korvel-link stress: the load test itself. Up to `window` answered frames
// are in flight at once; each acknowledgement is matched by its sequence
// number and checked for its checksum; a frame with no acknowledgement
// within the time-out is missing. Nothing is hidden: acknowledgements that
// match no frame in flight are counted as unexpected, late ones as late.
// Frames are made as they are sent; what the run keeps does not grow with
// the count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/cli/output_queue.hpp"
#include "korvel/hostio/deadline.hpp"
#include "latency_histogram.hpp"
#include "stress_plan.hpp"

namespace korvel::link {

struct RunSettings {
  std::string port;
  unsigned window = 1;
  std::optional<double> rate_fps;  // nullopt: as fast as the window allows
  hostio::Duration ack_timeout = std::chrono::seconds(1);
  hostio::Duration drain = std::chrono::milliseconds(200);  // quiet wait for late answers at the end
  korvel::cli::OutputQueue* progress = nullptr;               // a terminal for the live line, or none
};

struct RunResult {
  std::uint64_t sent = 0;
  std::uint64_t answered_sent = 0;   // frames the board must acknowledge
  std::uint64_t silent_sent = 0;     // frames it must reject
  std::uint64_t acknowledged = 0;    // in time, right checksum
  std::uint64_t missing = 0;         // answered frames never acknowledged
  std::uint64_t late = 0;            // of the missing: acknowledged after the time-out
  std::uint64_t wrong = 0;           // an acknowledgement of a frame in flight with the wrong checksum
  std::uint64_t unexpected = 0;      // lines that acknowledge nothing sent (or answer a rejected frame)
  std::uint64_t ack_lines = 0;       // every well-formed acknowledgement line received
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  double elapsed_seconds = 0.0;      // host clock, from the first byte written to the last answer or write
  LatencyHistogram latency_us;      // of the acknowledged frames
  bool interrupted = false;          // a stop signal ended the run early
  std::optional<std::string> lost;   // the device failed mid-run: why (the run ended there)

  bool cut_short() const { return interrupted || lost.has_value(); }
};

// Sends every frame of `plan` (or until a stop signal or the device fails:
// the result then says so). Throws hostio::IoError only when the device
// cannot be opened, before anything is sent.
RunResult run_stress(const RunSettings& settings, FramePlan& plan);

}  // namespace korvel::link
