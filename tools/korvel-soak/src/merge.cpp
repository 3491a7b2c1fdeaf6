/*
 * Folds shard reports into one run. merge() takes seed, round count, shard count and image list
 * from the first report as the reference, then holds each report to them before adding its images
 * to the running sums by position. Only after the last report does it sort the shards and test the
 * balance of each summed ledger. A mismatch throws, and since the sums are local no partial result
 * leaves the function.
 */
#include "merge.hpp"

#include <algorithm>
#include <string>

namespace korvel::soak {

namespace {

void add(FaultCounts& a, const FaultCounts& b) {
  a.framing += b.framing;
  a.noise += b.noise;
  a.on_terminators += b.on_terminators;
  a.bursts += b.bursts;
  a.holds += b.holds;
  a.holds_in_ack += b.holds_in_ack;
  a.stuck_transmitter += b.stuck_transmitter;
  a.start_ups += b.start_ups;
}

// Names a report in errors and in merged problems: one shard gives "shard 1/3", a report that was
// itself merged "shard 1/3, 2/3".
std::string shards_text(const SoakRun& run) {
  std::string s;
  for (const Shard& shard : run.shards) s += (s.empty() ? "shard " : ", ") + to_string(shard);
  return s;
}

void add(CampaignReport& a, const CampaignReport& b, const std::string& from) {
  a.rounds += b.rounds;
  a.rounds_planned += b.rounds_planned;
  a.interrupted = a.interrupted || b.interrupted;
  a.frames += b.frames;
  a.probes += b.probes;
  a.probes_answered += b.probes_answered;
  add(a.faults, b.faults);
  a.ledger += b.ledger;
  for (const std::string& p : b.problems) a.problems.push_back(from + ": " + p);
  // The first stop in the order the reports were given wins, which need not be the lowest shard.
  if (!a.stopped && b.stopped) a.stopped = from + ": " + *b.stopped;
  a.board_seconds += b.board_seconds;
  a.wall_seconds += b.wall_seconds;
}

}  // namespace

SoakRun merge(std::span<const SoakRun> reports) {
  if (reports.empty()) throw MergeError("no report to merge");
  const SoakRun& first = reports.front();
  SoakRun out;
  out.merged = true;
  out.seed = first.seed;
  out.rounds = first.rounds;
  // Each image starts without counts, so the loop below adds the first report like the others. The
  // seed is the campaign's, as the shards' own seeds differ.
  for (const CampaignReport& image : first.images) {
    CampaignReport sum;
    sum.image = image.image;
    sum.seed = first.seed;
    out.images.push_back(sum);
  }
  for (const SoakRun& r : reports) {
    const std::string from = shards_text(r);
    if (r.seed != first.seed || r.rounds != first.rounds || r.shard_count() != first.shard_count()) {
      throw MergeError(from + " is of another campaign: seed " + std::to_string(r.seed) + ", " +
                       std::to_string(r.rounds) + " rounds in " + std::to_string(r.shard_count()) +
                       " shards, not seed " + std::to_string(first.seed) + ", " + std::to_string(first.rounds) +
                       " rounds in " + std::to_string(first.shard_count()));
    }
    // Has to precede the loop over images, which indexes out.images with this report's positions.
    if (r.images.size() != out.images.size()) throw MergeError(from + " has another list of images");
    for (const Shard& shard : r.shards) {
      if (std::find(out.shards.begin(), out.shards.end(), shard) != out.shards.end()) {
        throw MergeError("shard " + to_string(shard) + " is given twice");
      }
      out.shards.push_back(shard);
    }
    out.interrupted = out.interrupted || r.interrupted;
    for (std::size_t i = 0; i < r.images.size(); ++i) {
      if (r.images[i].image != out.images[i].image) throw MergeError(from + " has another list of images");
      add(out.images[i], r.images[i], from);
    }
  }
  std::sort(out.shards.begin(), out.shards.end());
  // A sum of closed ledgers balances; one that does not means a report was
  // not closed, or changed after it was written.
  for (CampaignReport& image : out.images) {
    const std::uint64_t misplaced = image.ledger.misplaced();
    // A shortage the shards already reported is kept as it is; the difference is entered only
    // where they claimed none.
    if (image.ledger.unaccounted == 0U && misplaced != 0U) {
      image.ledger.unaccounted = misplaced;
      image.problems.push_back("the merged ledger does not balance: " + std::to_string(misplaced) +
                               " byte(s) not exactly in one place");
    }
  }
  return out;
}

}  // namespace korvel::soak
