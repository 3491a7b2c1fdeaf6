// korvel_cpu_campaign: a long lockstep campaign of the core against the
// Unicorn oracle, one shard of it per process.
//
//   korvel_cpu_campaign --instructions 12500000 --seed 7 --shard 3
//   korvel_cpu_campaign --seed 7 --shard 3 --trace 1234   (one program of it, step by step)
//
// Shard k of a seed draws its own programs (seed + k), so shards run in
// parallel in the background and their reports add up.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>

#include "campaign.hpp"

int main(int argc, char** argv) {
  using namespace korvel::emu::cpu::lockstep;
  CLI::App app{"Random Cortex-M4F programs run in lockstep on korvel's core and on Unicorn"};
  CampaignOptions options;
  std::uint64_t shard = 0;
  std::optional<std::uint64_t> traced;
  app.add_option("--instructions", options.instructions, "instructions to compare");
  app.add_option("--seed", options.seed, "campaign seed");
  app.add_option("--shard", shard, "shard number: the programs of seed + shard");
  app.add_option("--length", options.program_length, "instructions drawn per program");
  app.add_option("--examples", options.mismatches_kept, "mismatches to print");
  app.add_flag("--oracle-only", options.oracle_only, "step the oracle alone, to look at the generated code");
  app.add_option("--trace", traced, "run this program of the campaign again and print each step");
  CLI11_PARSE(app, argc, argv);
  options.seed += shard * 0x9E3779B97F4A7C15ULL;
  if (traced) {
    std::printf("%s", trace_campaign_program(options, *traced).c_str());
    return 0;
  }
  const CampaignReport report = run_campaign(options);
  std::printf("%s", report.summary().c_str());
  return report.mismatches == 0U ? 0 : 1;
}
