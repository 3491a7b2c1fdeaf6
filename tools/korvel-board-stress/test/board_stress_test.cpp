// The load test in board time on the real images: the rows of the README's
// table of what the link sustains give their counts, with the ledger
// closed; the host's reaction time is what moves them, and a run is the
// same every time.
#include <gtest/gtest.h>

#include <string>

#include "board_counters.hpp"
#include "board_stress.hpp"
#include "stress_report.hpp"

namespace korvel::board_stress {
namespace {

struct Row {
  const char* image;
  std::uint64_t count;
  unsigned payload_bytes;
  unsigned sequence_digits;
  unsigned window;
  const char* terminator;
  std::uint64_t missing;
};

struct Outcome {
  link::RunResult run;
  link::Ledger ledger;
};

Outcome stress(const Row& row, emu::Time host_delay = 0) {
  emu::Board board;
  board.load_elf(row.image);
  EXPECT_TRUE(wait_until_receiving(board, emu::milliseconds(100)));
  const link::CounterSnapshot before = board_counters(board);
  link::PlanSettings p;
  p.count = row.count;
  p.payload_bytes = row.payload_bytes;
  p.sequence_digits = row.sequence_digits;
  p.first_sequence = 10;
  p.terminator = row.terminator;
  link::FramePlan plan(p);
  BoardStressSettings s;
  s.window = row.window;
  s.host_delay = host_delay;
  Outcome out{run_on_board(board, s, plan), {}};
  out.ledger = link::close_ledger(out.run, plan.counts(), before, board_counters(board));
  return out;
}

std::string describe(const Row& r) {
  return std::string(r.image).substr(std::string(r.image).rfind('/') + 1) + " window " + std::to_string(r.window) +
         " payload " + std::to_string(r.payload_bytes) + (std::string(r.terminator) == "\r\n" ? " CR LF" : " CR or LF");
}

TEST(TheLinkInBoardTime, EachRowOfTheTableGivesItsCountsAndTheLedgerCloses) {
  const Row rows[] = {
      {KORVEL_CHUNK_ELF, 500, 32, 25, 1, "\r\n", 0},  {KORVEL_BYTE_ELF, 500, 32, 25, 1, "\r\n", 0},
      {KORVEL_CHUNK_ELF, 1000, 32, 25, 64, "\r", 0},  {KORVEL_BYTE_ELF, 1000, 32, 25, 64, "\n", 0},
      {KORVEL_CHUNK_ELF, 3000, 0, 0, 16, "\r", 0},    {KORVEL_BYTE_ELF, 3000, 0, 0, 16, "\n", 0},
      {KORVEL_CHUNK_ELF, 3000, 0, 0, 64, "\r\n", 0},  {KORVEL_BYTE_ELF, 3000, 0, 0, 64, "\r\n", 0},
      {KORVEL_CHUNK_ELF, 3000, 0, 0, 32, "\r", 50},   {KORVEL_BYTE_ELF, 3000, 0, 0, 32, "\n", 50},
      {KORVEL_CHUNK_ELF, 3000, 0, 0, 64, "\r", 98},   {KORVEL_BYTE_ELF, 3000, 0, 0, 64, "\r", 74},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(describe(row));
    const Outcome o = stress(row);
    EXPECT_EQ(o.run.missing, row.missing);
    EXPECT_EQ(o.run.acknowledged, row.count - row.missing);
    EXPECT_EQ(o.run.unexpected + o.run.wrong + o.run.late, 0U);
    EXPECT_FALSE(o.run.cut_short());
    EXPECT_EQ(o.ledger.unaccounted, 0U);
    if (row.missing != 0U) {
      EXPECT_NE(o.ledger.change["ring_drops"], 0U) << "the losses are ring overflows";
    }
  }
}

// What made the counts of a real-time run depend on the machine: the
// host's reaction time. A host 20 ms late keeps fewer frames in the ring.
TEST(TheLinkInBoardTime, AHostThatReactsLaterLosesFewerFramesToTheRing) {
  const Row row{KORVEL_CHUNK_ELF, 3000, 0, 0, 32, "\r", 50};
  const Outcome at_once = stress(row);
  const Outcome later = stress(row, emu::milliseconds(20));
  EXPECT_EQ(at_once.run.missing, 50U);
  EXPECT_EQ(later.run.missing, 0U);
  EXPECT_EQ(later.ledger.unaccounted, 0U);
}

TEST(TheLinkInBoardTime, TheSameSettingsGiveTheSameRunEveryTime) {
  const Row row{KORVEL_BYTE_ELF, 1000, 0, 0, 32, "\n", 0};
  const Outcome first = stress(row);
  const Outcome second = stress(row);
  EXPECT_EQ(first.run.missing, second.run.missing);
  EXPECT_EQ(first.run.bytes_received, second.run.bytes_received);
  EXPECT_EQ(first.run.elapsed_seconds, second.run.elapsed_seconds);
  EXPECT_EQ(first.run.latency_us.max(), second.run.latency_us.max());
  EXPECT_EQ(first.ledger.change.values, second.ledger.change.values);
}

}  // namespace
}  // namespace korvel::board_stress
