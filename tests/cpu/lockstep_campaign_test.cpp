// A fixed-seed lockstep campaign in the normal test suite: 100,000 random
// instructions on the core and on the oracle, every difference outside the
// known-differences table a failure.
#include <gtest/gtest.h>

#include "campaign.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Until the interpreter lands, the core refuses every instruction.
bool core_runs_instructions() {
  Lockstep lockstep;
  Program nop;
  nop.memory.push_back({kFlashBase, {0x00, 0xBF}});
  nop.initial.r[15] = kFlashBase;
  (void)lockstep.load(nop);
  return lockstep.core().run(1).exit == Exit::Limit;
}

TEST(LockstepCampaign, HundredThousandRandomInstructionsAgreeWithTheOracleButForKnownDifferences) {
  if (!core_runs_instructions()) {
    GTEST_SKIP() << "the core executes no instruction yet";
  }
  const CampaignReport report = run_campaign({.seed = 20240611, .instructions = 100'000, .program_length = 24,
                                              .oracle_only = false, .mismatches_kept = 10});
  EXPECT_EQ(report.mismatches, 0U) << report.summary();
  EXPECT_EQ(report.instructions, 100'000U);
}

TEST(LockstepCampaign, TheGeneratedCodeRunsOnTheOracleMostlyToItsEnd) {
  // The generator's encodings are valid and its addresses mapped often
  // enough that a program of 24 instructions seldom stops at its first.
  const CampaignReport report =
      run_campaign({.seed = 5, .instructions = 20'000, .program_length = 24, .oracle_only = true, .mismatches_kept = 0});
  EXPECT_LT(report.programs, report.instructions / 4U) << report.summary();
}

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
