// A lockstep campaign: random programs from a seed, each run in lockstep
// until it mismatches, ends or reaches its length; the tallies of what was
// compared and what differed.
//
//   const CampaignReport report = run_campaign({.seed = 1, .instructions = 100'000});
//   std::printf("%s", report.summary().c_str());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lockstep.hpp"

namespace korvel::emu::cpu::lockstep {

struct CampaignOptions {
  std::uint64_t seed = 1;
  std::uint64_t instructions = 100'000;  // compared, over all programs
  unsigned program_length = 24;          // instructions drawn per program
  bool oracle_only = false;  // step the oracle alone (no comparison): to look at the generator
  std::size_t mismatches_kept = 20;
};

struct CampaignReport {
  std::uint64_t instructions = 0;
  std::uint64_t programs = 0;
  std::uint64_t mismatches = 0;             // programs that ended in a mismatch
  std::map<std::string, std::uint64_t> mismatch_fields;  // by the first field that differed
  std::map<std::string, std::uint64_t> accepted;         // by known-difference row
  std::map<std::string, std::uint64_t> exits;  // exits other than a retired instruction (the oracle alone: program ends)
  std::vector<Mismatch> examples;                        // the first few mismatches
  std::vector<std::uint64_t> example_programs;           // the program index of each
  std::string summary() const;
};

CampaignReport run_campaign(const CampaignOptions& options);

// The program with index `index` of the campaign with `seed`, as
// run_campaign draws it (to replay a mismatch).
Program campaign_program(std::uint64_t seed, std::uint64_t index, unsigned length);

// Program `index` of the campaign run again, one line per step: the
// instruction, its disassembly, how it ended and the rows accepted, the
// registers before it, and at the end the mismatch if any.
std::string trace_campaign_program(const CampaignOptions& options, std::uint64_t index);

}  // namespace korvel::emu::cpu::lockstep
