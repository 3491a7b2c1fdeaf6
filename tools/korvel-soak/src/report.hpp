// What one korvel-soak run reports, as text or as one JSON object, and the
// JSON read back (for merging shard reports).
//
//   SoakRun run;
//   run.seed = 7;
//   run.rounds = 100000;
//   run.shards = {Shard{3, 8}};
//   run.images.push_back(run_campaign(image, {.rounds = shard_rounds(100000, run.shards[0]), .seed = 9}));
//   std::string text = json(run);          // {"ok": ..., "unaccounted": N, ..., "images": [...]}
//   SoakRun again = parse_report(text);    // the same run
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "campaign.hpp"
#include "shard.hpp"

namespace korvel::soak {

struct SoakRun {
  std::uint64_t seed = 1;     // of the campaign (each shard runs on its own, see shard.hpp)
  std::uint64_t rounds = 0;   // per image, over all the campaign's shards
  std::vector<Shard> shards;  // those this report covers, of one count: one, or several merged
  bool interrupted = false;   // stopped by a signal before the rounds planned
  bool merged = false;        // made by merge() from shard reports
  std::vector<CampaignReport> images;

  std::uint64_t shard_count() const { return shards.empty() ? 1U : shards.front().count; }
  // Every shard of the campaign is in it.
  bool complete() const { return shards.size() == shard_count(); }
  std::uint64_t unaccounted() const;
  // Not interrupted, every image's checks held, and, for a merge, every
  // shard in it.
  bool ok() const;
};

// Several lines for one image, ending in "unaccounted N".
std::string summary(const CampaignReport& image);
// One line for the run: the campaign, its shards, the sum of unaccounted
// bytes and whether it is ok.
std::string campaign_summary(const SoakRun& run);
// Every image's summary, then the run's line.
std::string summary(const SoakRun& run);
// One JSON object and a newline; its key "unaccounted" sums every image.
std::string json(const SoakRun& run);

// A report that is no JSON, or not one that json() writes.
struct ReportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Reads what json() wrote; throws ReportError naming what is missing.
SoakRun parse_report(std::string_view text);

}  // namespace korvel::soak
