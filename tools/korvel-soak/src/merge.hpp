// Shard reports of one campaign (shard.hpp) merged into one report, whose
// ledger per image is the sum of the shards' ledgers and must close as
// theirs did.
//
//   SoakRun all = merge({parse_report(a), parse_report(b)});
//   all.complete();   // every shard of the campaign is in
#pragma once

#include <span>
#include <stdexcept>

#include "report.hpp"

namespace korvel::soak {

// Reports that are not shards of one campaign: another seed, round count,
// shard count or list of images, or a shard given twice.
struct MergeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sums the shards' counts, ledgers, seconds and rounds per image, keeps
// their problems (each prefixed with its shard) and the first stop of the
// board; interrupted when any shard was. Throws MergeError.
SoakRun merge(std::span<const SoakRun> reports);

}  // namespace korvel::soak
