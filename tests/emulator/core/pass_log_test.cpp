// The idle skip's log of what one loop pass read from and stored to RAM.
#include "korvel/emu_private/pass_log.hpp"

#include <gtest/gtest.h>

#include <array>

namespace korvel::emu {
namespace {

class PassLogTest : public ::testing::Test {
 protected:
  // A store as the engine makes it: the hook first, then the bytes.
  void store(std::uint32_t index, std::uint8_t value) {
    log.write(index, 1);
    ram[index] = value;
  }

  std::array<std::uint8_t, 16> ram{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PassLog log{ram};
};

TEST_F(PassLogTest, KeepsWhatThePassReadBeforeItStoredThere) {
  log.restart();
  log.read(0, 2);   // bytes 0 and 1: read first
  store(4, 0x55);   // byte 4: stored first ...
  log.read(4, 1);   // ... so reading it back depends on nothing
  log.read(0, 4);   // bytes 0 and 1 again, 2 and 3 for the first time
  const std::vector<PassLog::Byte> expected_reads = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  EXPECT_EQ(log.reads(), expected_reads);
  const std::vector<PassLog::Byte> expected_writes = {{4, 5}};
  EXPECT_EQ(log.writes(), expected_writes) << "the value before the first store";
  EXPECT_FALSE(log.overflowed());
}

TEST_F(PassLogTest, RestoredOnlyWhenEveryStoredByteHoldsItsOldValue) {
  log.restart();
  store(2, 0x99);
  store(3, 0x98);
  EXPECT_FALSE(log.restored());
  store(2, 3);
  EXPECT_FALSE(log.restored()) << "byte 3 still changed";
  store(3, 4);
  EXPECT_TRUE(log.restored());
  EXPECT_EQ(log.writes().size(), 2U);
  EXPECT_TRUE(log.hold(log.writes()));
}

TEST_F(PassLogTest, ARestartForgetsThePreviousPass) {
  log.restart();
  log.read(0, 1);
  store(1, 0);
  log.restart();
  EXPECT_TRUE(log.reads().empty());
  EXPECT_TRUE(log.writes().empty());
  log.read(1, 1);
  ASSERT_EQ(log.reads().size(), 1U) << "byte 1 is read first in this pass";
  EXPECT_EQ(log.reads()[0].value, 0U);
}

TEST_F(PassLogTest, AnAccessOutsideRamIsNeverRestored) {
  log.restart();
  log.write(15, 2);
  EXPECT_TRUE(log.overflowed());
  EXPECT_FALSE(log.restored());
}

TEST(PassLog, MoreBytesThanItHoldsAreNeverRestored) {
  std::vector<std::uint8_t> big(PassLog::kLimit + 8U, 0U);
  PassLog log{big};
  log.restart();
  log.write(0, static_cast<unsigned>(PassLog::kLimit));
  EXPECT_FALSE(log.overflowed());
  log.write(static_cast<std::uint32_t>(PassLog::kLimit), 1);
  EXPECT_TRUE(log.overflowed());
  EXPECT_FALSE(log.restored());
}

}  // namespace
}  // namespace korvel::emu
