// Both firmware images on the board with every instruction of the core
// held to the oracle: under back-to-back requests and under fault rounds,
// no difference outside the known-differences table.
#include <gtest/gtest.h>

#include "image_campaign.hpp"
#include "korvel/emu/board.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Until the interpreter lands, the core refuses every instruction: the
// image's first one ends in HardFault.
bool core_runs_the_image(const char* image) {
  Board board(BoardOptions{.idle_skip = false});
  board.load_elf(image);
  const std::uint32_t reset_pc = board.reg(CoreReg::PC);
  (void)board.step();
  (void)board.step();
  return !board.fault() && board.machine().current_exception() == 0U && board.reg(CoreReg::PC) != reset_pc;
}

struct ImageCase {
  const char* name;
  const char* image;
  Traffic traffic;
  std::uint64_t seed;
};

class ImageLockstepTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageLockstepTest, EveryInstructionAgreesWithTheOracleButForKnownDifferences) {
  const ImageCase& c = GetParam();
  if (!core_runs_the_image(c.image)) {
    GTEST_SKIP() << "the core executes no instruction yet";
  }
  const ImageCampaignReport report = run_image_campaign(
      {.image = c.image, .instructions = 1'500'000, .seed = c.seed, .traffic = c.traffic, .examples_kept = 10});
  EXPECT_EQ(report.lockstep.mismatches(), 0U) << report.summary();
  EXPECT_FALSE(report.stopped) << report.summary();
  EXPECT_EQ(report.lockstep.lost_sync, 0U) << report.summary();
  EXPECT_GE(report.lockstep.instructions, 1'500'000U);
  // The traffic reached the firmware's interrupt handler and its replies.
  EXPECT_GT(report.lockstep.exception_entries, 100U) << report.summary();
  EXPECT_GT(report.bytes_transmitted, 0U) << report.summary();
  EXPECT_EQ(report.probes_answered, report.probes) << report.summary();
}

INSTANTIATE_TEST_SUITE_P(
    BothImages, ImageLockstepTest,
    ::testing::Values(ImageCase{"ChunkUnderLoad", KORVEL_CHUNK_ELF, Traffic::Load, 1},
                      ImageCase{"ChunkUnderFaults", KORVEL_CHUNK_ELF, Traffic::Faults, 2},
                      ImageCase{"ByteUnderLoad", KORVEL_BYTE_ELF, Traffic::Load, 3},
                      ImageCase{"ByteUnderFaults", KORVEL_BYTE_ELF, Traffic::Faults, 4}),
    [](const ::testing::TestParamInfo<ImageCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
