// The parts of korvel-link stress that need no device: frames made one at a
// time, and the figures against the line that the report may claim.
#include <gtest/gtest.h>

#include "latency_histogram.hpp"
#include "stress_plan.hpp"
#include "stress_report.hpp"

namespace korvel::link {
namespace {

// With a fault on every fourth frame, 25 frames hold six faults; three kinds taken in turn give
// two of each.
TEST(FramePlan, MakesTheFramesOneAtATimeAndCountsWhatItMade) {
  PlanSettings settings;
  settings.count = 25;
  settings.payload_bytes.reset();
  settings.faults = {Fault::bad_sum, Fault::seq_gap, Fault::overlong};
  settings.fault_every = 4;
  settings.seed = 9;
  FramePlan plan(settings);
  std::vector<PlannedFrame> made;
  while (!plan.done()) made.push_back(plan.next());
  ASSERT_EQ(made.size(), 25U);
  EXPECT_EQ(plan.counts().made, 25U);
  // Frames 3, 7, 11, 15, 19, 23 carry the faults in turn.
  EXPECT_EQ(plan.counts().of(Fault::bad_sum), 2U);
  EXPECT_EQ(plan.counts().of(Fault::seq_gap), 2U);
  EXPECT_EQ(plan.counts().of(Fault::overlong), 2U);
  EXPECT_EQ(made[3].fault, Fault::bad_sum);
  EXPECT_FALSE(made[3].answered);
  EXPECT_EQ(made[7].fault, Fault::seq_gap);
  // Frame 6 carries no fault, so it gives the number to count from: if it has n, frame 7 has n +
  // 2.
  EXPECT_EQ(made[7].sequence, made[6].sequence + 2U) << "one number left out";
  // The extremes are worked out again from the frames themselves, as a check on the counts the
  // plan keeps while making them.
  std::size_t shortest = made.front().bytes.size();
  std::size_t longest = 0;
  for (const PlannedFrame& f : made) {
    shortest = std::min(shortest, f.bytes.size());
    longest = std::max(longest, f.bytes.size());
  }
  EXPECT_EQ(plan.counts().shortest_bytes, shortest);
  EXPECT_EQ(plan.counts().longest_bytes, longest);
  // The same settings make the same frames.
  const std::vector<PlannedFrame> again = plan_frames(settings);
  // An assertion, so that the loop below cannot index past the shorter vector.
  ASSERT_EQ(again.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(again[i].bytes, made[i].bytes) << i;
}

// Sets only what the line figures are computed from; the other counts stay at zero.
RunResult run_of(std::uint64_t frames, std::uint64_t bytes, double seconds) {
  RunResult r;
  r.sent = frames;
  r.bytes_sent = bytes;
  r.elapsed_seconds = seconds;
  return r;
}

PlanCounts frames_of(std::size_t longest) {
  PlanCounts c;
  c.longest_bytes = longest;
  c.shortest_bytes = longest;
  return c;
}

// The rows in numbers: 57600 bytes in 10 s is 5760 a second, half of 11520. 115488 bytes in 10 s
// comes to 100.25 %, close enough to be a clock error, so it is shown as 100 %. 480000 bytes in
// 0.88 s is about 4735 %, which no line of this speed carries, so no rate is claimed.
TEST(LineFigures, NeverClaimMoreThanTheLineCarries) {
  struct Case {
    const char* what;
    RunResult run;
    bool paced;
    double busy;  // the figure shown, when paced
  };
  // 11520 characters a second; frames of 96 bytes: 120 frames a second.
  const Case cases[] = {
      {"a line used to half", run_of(600, 57600, 10.0), true, 50.0},
      {"a full line, the host clock a little slow", run_of(1203, 115488, 10.0), true, 100.0},
      {"a peer that takes 47 times what a line carries", run_of(5000, 480000, 0.88), false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LineFigures f = line_figures(c.run, frames_of(96));
    EXPECT_EQ(f.paced, c.paced);
    EXPECT_DOUBLE_EQ(f.limit_fps, 120.0);
    if (c.paced) {
      EXPECT_NEAR(*f.busy_percent(), c.busy, 1e-9);
      // The full line measures 1203 / 10 = 120.3 frames/s, so this holds only if the figure is
      // capped at the limit.
      EXPECT_LE(*f.fps(), f.limit_fps);
      EXPECT_GT(f.error_percent, 0.0);
    } else {
      EXPECT_FALSE(f.busy_percent().has_value());
      EXPECT_FALSE(f.fps().has_value());
      // The raw measurement stays available even when no figure is claimed from it.
      EXPECT_GT(f.measured_busy_percent, 4000.0);
    }
  }
}

TEST(LineFigures, AnEmptyRunClaimsNothing) {
  // Both the elapsed time and the longest frame are zero here, so the figures must not come from
  // dividing by either.
  const LineFigures f = line_figures(RunResult{}, PlanCounts{});
  EXPECT_TRUE(f.paced);
  EXPECT_EQ(*f.busy_percent(), 0.0);
  EXPECT_EQ(*f.fps(), 0.0);
}

TEST(LatencyHistogram, QuantilesAreExactBelowAMillisecondAndWithinAFifthOfAPercentAbove) {
  LatencyHistogram exact;
  for (std::uint32_t us = 1; us <= 1000; ++us) exact.add(us);
  EXPECT_EQ(exact.count(), 1000U);
  // The values are 1 to 1000, one of each, so the quantile q is simply the value at rank 1000 q.
  EXPECT_EQ(exact.quantile(0.50), 500U);
  EXPECT_EQ(exact.quantile(0.99), 990U);
  EXPECT_EQ(exact.quantile(1.0), 1000U);
  EXPECT_EQ(exact.max(), 1000U);

  LatencyHistogram wide;
  const std::uint32_t values[] = {1024, 25017, 28938, 31971, 1'000'000, 4'294'967'295U};
  for (const std::uint32_t v : values) {
    // A histogram with a single value: any quantile must then give back that value, less the
    // rounding of its bucket.
    LatencyHistogram one;
    one.add(v);
    EXPECT_LE(one.quantile(0.5), v) << v;
    // Rounding goes downwards and by at most one part in 512: for 1024 the answer may be 1022 to
    // 1024. The maximum is kept apart from the buckets and stays exact.
    EXPECT_GE(static_cast<double>(one.quantile(0.5)), static_cast<double>(v) * (1.0 - 1.0 / 512)) << v;
    EXPECT_EQ(one.max(), v);
    wide.add(v);
  }
  EXPECT_EQ(wide.max(), 4'294'967'295U);
  EXPECT_EQ(LatencyHistogram{}.quantile(0.5), 0U);
}

TEST(ReportStatus, ACutShortOrUnreadRunIsNeverAPass) {
  // The passing report; each case below copies it and spoils one thing, so a changed status has
  // one cause.
  Report complete;
  complete.run = run_of(10, 960, 1.0);
  complete.run.answered_sent = 10;
  complete.run.acknowledged = 10;
  EXPECT_TRUE(report_passed(complete));
  EXPECT_EQ(report_status(complete), korvel::cli::ExitCode::success);

  Report interrupted = complete;
  interrupted.run.interrupted = true;
  EXPECT_EQ(report_status(interrupted), korvel::cli::ExitCode::did_not_hold);

  Report lost = complete;
  lost.run.lost = "/dev/ttyUSB0: the device went away";
  EXPECT_EQ(report_status(lost), korvel::cli::ExitCode::did_not_hold);

  Report unread = complete;
  unread.with_ledger = true;
  unread.ledger_unread = "127.0.0.1:3333: no answer from the GDB server (time-out)";
  EXPECT_FALSE(report_passed(unread));
  // The frames themselves were all acknowledged, so a ledger that could not be read gives its own
  // exit code rather than the one for a failed check.
  EXPECT_EQ(report_status(unread), korvel::cli::ExitCode::cannot_run);
  EXPECT_EQ(report_json(unread)["ledger"]["read"], false);
  EXPECT_EQ(report_json(unread)["passed"], false);
}

}  // namespace
}  // namespace korvel::link
