// Both firmware images on the board with every instruction of the core
// held to the oracle: under back-to-back requests and under fault rounds,
// no difference outside the known-differences table.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "image_campaign.hpp"
#include "korvel/emu/board.hpp"
#include "korvel/emu/hex.hpp"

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

// The shadow on a board that has run the chunk image for a while.
class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core_runs_the_image(KORVEL_CHUNK_ELF)) {
      GTEST_SKIP() << "the core executes no instruction yet";
    }
    board.load_elf(KORVEL_CHUNK_ELF);
    shadow = std::make_unique<ImageLockstep>(board.machine());
    (void)board.run_for(milliseconds(2));  // past the clock set-up
    ASSERT_GT(shadow->report().instructions, 10'000U);
    ASSERT_EQ(shadow->report().mismatches(), 0U) << shadow->report().summary();
  }
  Board board{BoardOptions{.idle_skip = false}};
  std::unique_ptr<ImageLockstep> shadow;
};

TEST_F(ShadowTest, ARegisterTheOracleHoldsDifferentlyIsOneDifferenceAtTheNextInstruction) {
  State s = shadow->oracle().state();
  s.r[12] ^= 0x00010000U;
  shadow->oracle().set_state(s);
  (void)board.step();
  const ImageLockstepReport& r = shadow->report();
  ASSERT_EQ(r.mismatches(), 1U) << r.summary();
  EXPECT_EQ(r.differences.at("r12"), 1U);
  ASSERT_EQ(r.examples.size(), 1U);
  EXPECT_EQ(r.examples[0].field, "r12");
  // The oracle was resynced: the run goes on without another.
  (void)board.run_for(microseconds(100));
  EXPECT_EQ(r.mismatches(), 1U) << r.summary();
}

TEST_F(ShadowTest, RamTheOracleHoldsDifferentlyShowsAtTheFirstInstructionThatLoadsIt) {
  const std::vector<std::uint8_t> noise(kSramSize, 0xA5U);
  ASSERT_TRUE(shadow->oracle().load(kSramBase, noise));
  (void)board.run_for(microseconds(100));
  EXPECT_GE(shadow->report().mismatches(), 1U) << shadow->report().summary();
}

TEST_F(ShadowTest, AStoreOnlyOneSideMadeShowsAtTheNextExceptionEntry) {
  // A byte of CCM RAM, which the image does not use: no load ever reads it.
  const std::array<std::uint8_t, 1> stray{0x5A};
  ASSERT_TRUE(shadow->oracle().load(kCcmBase + 0x100U, stray));
  (void)board.run_for(milliseconds(2));  // past a SysTick interrupt
  const ImageLockstepReport& r = shadow->report();
  ASSERT_EQ(r.mismatches(), 1U) << r.summary();
  EXPECT_EQ(r.differences.at("RAM outside the frame at an exception entry"), 1U);
  ASSERT_EQ(r.examples.size(), 1U);
  EXPECT_EQ(r.examples[0].field, "RAM outside the frame at an exception entry 0x10000100");
  EXPECT_EQ(r.examples[0].oracle, format_hex_short(0x5A));
}

TEST_F(ShadowTest, ADebuggerWriteIsADifferenceUnlessTheShadowIsResynced) {
  const std::uint64_t before = shadow->report().mismatches();
  board.set_reg(CoreReg::R12, board.reg(CoreReg::R12) ^ 0x00010000U);
  shadow->resync();
  (void)board.run_for(microseconds(50));
  EXPECT_EQ(shadow->report().mismatches(), before) << shadow->report().summary();
  board.set_reg(CoreReg::R12, board.reg(CoreReg::R12) ^ 0x00020000U);
  (void)board.step();
  EXPECT_EQ(shadow->report().mismatches(), before + 1U) << shadow->report().summary();
}

TEST(ImageLockstepShadow, RefusesAMachineThatSkipsIdlePasses) {
  Board board;  // the idle skip on
  EXPECT_THROW(ImageLockstep shadow(board.machine()), std::invalid_argument);
}

struct ImageCase {
  const char* name;
  const char* image;
  Traffic traffic;
  std::uint64_t seed;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class ImageLockstepTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageLockstepTest, EveryInstructionAgreesWithTheOracleButForKnownDifferences) {
  const ImageCase& c = GetParam();
  if (!core_runs_the_image(c.image)) {
    GTEST_SKIP() << "the core executes no instruction yet";
  }
  constexpr std::uint64_t kInstructions = KORVEL_IMAGE_INSTRUCTIONS;
  const ImageCampaignReport report = run_image_campaign(
      {.image = c.image, .instructions = kInstructions, .seed = c.seed, .traffic = c.traffic, .examples_kept = 10});
  EXPECT_EQ(report.lockstep.mismatches(), 0U) << report.summary();
  EXPECT_FALSE(report.stopped) << report.summary();
  EXPECT_EQ(report.lockstep.lost_sync, 0U) << report.summary();
  EXPECT_GE(report.lockstep.instructions, kInstructions);
  // The traffic reached the firmware's interrupt handler and its replies.
  EXPECT_GT(report.lockstep.exception_entries, 10U) << report.summary();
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
