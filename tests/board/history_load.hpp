// A board under back-to-back frames whose user never drains its output,
// and the memory it holds: for the tests of bounded histories.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

#include "korvel/emu/board.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::board_test {

// Keeps the host line busy with valid requests, a little ahead of the
// line, without reading anything back.
class LoadedLine {
 public:
  explicit LoadedLine(emu::Board& board) : board_(board) {}

  void run(emu::Time duration) {
    const emu::Time end = board_.now() + duration;
    while (board_.now() < end) {
      while (board_.host().busy_until() < board_.now() + emu::milliseconds(2)) {
        const std::string line = protocol::request_line(sequence_++, "0A1B2C3D");
        board_.send(line);
        bytes_ += line.size();
      }
      const emu::RunResult r = board_.run_for(std::min<emu::Time>(emu::milliseconds(1), end - board_.now()));
      ASSERT_EQ(r.reason, emu::StopReason::TimeReached) << "the board stopped under load";
    }
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  emu::Board& board_;
  std::uint32_t sequence_ = 0;
  std::uint64_t bytes_ = 0;
};

// Bytes in use on the heap as glibc counts them, small blocks and mapped
// large ones; 0 where a sanitizer's allocator stands in for it.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 0;
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

struct FlatMemoryFigures {
  emu::Time measured = 0;             // board time between the two looks
  std::uint64_t host_bytes = 0;       // sent by the host in that time
  emu::HistoryDrops drops_before, drops_after;
  std::size_t history_bytes_before = 0, history_bytes_after = 0;
  std::size_t in_use_before = 0, in_use_after = 0;   // heap_in_use()
};

// Loads the board until every history has dropped entries (they are all
// full), then for `measured` more board time, and looks at the memory
// before and after that.
inline FlatMemoryFigures run_without_draining(emu::Board& board, emu::Time measured) {
  LoadedLine load(board);
  FlatMemoryFigures f;
  auto all_dropped = [&] {
    const emu::HistoryDrops d = board.history_drops();
    return d.transmitted != 0U && d.led != 0U && d.sent != 0U && d.received != 0U;
  };
  for (int slice = 0; slice < 600 && !all_dropped(); ++slice) {
    load.run(emu::milliseconds(500));
    if (::testing::Test::HasFatalFailure()) return f;
  }
  EXPECT_TRUE(all_dropped()) << "every history must fill under 5 minutes of load";
  f.drops_before = board.history_drops();
  f.history_bytes_before = board.history_bytes();
  f.in_use_before = heap_in_use();
  const std::uint64_t bytes_before = load.bytes();
  load.run(measured);
  f.measured = measured;
  f.host_bytes = load.bytes() - bytes_before;
  f.drops_after = board.history_drops();
  f.history_bytes_after = board.history_bytes();
  f.in_use_after = heap_in_use();
  return f;
}

// One line of the figures, for the log of a run.
inline void print_figures(const char* image, const FlatMemoryFigures& f) {
  std::printf("%s: %llu host bytes in %.0f board s; held by the histories %zu -> %zu bytes, in use %zu -> %zu bytes\n",
              image, static_cast<unsigned long long>(f.host_bytes), emu::to_seconds(f.measured),
              f.history_bytes_before, f.history_bytes_after, f.in_use_before, f.in_use_after);
}

// The histories held no more after the run than before it, each stayed at
// its limit, and the heap grew by less than a thousandth of what keeping
// every byte would have taken.
inline void expect_flat(const FlatMemoryFigures& f, std::size_t limit) {
  EXPECT_GT(f.drops_after.sent, f.drops_before.sent) << "the host must have gone on sending";
  EXPECT_GT(f.drops_after.transmitted, f.drops_before.transmitted) << "the board must have gone on answering";
  EXPECT_EQ(f.history_bytes_after, f.history_bytes_before) << "the histories must hold no more memory";
  EXPECT_LE(f.history_bytes_after, limit * (3U * sizeof(emu::LineByte) + sizeof(emu::Level)));
  const std::size_t kept_everything = f.host_bytes * sizeof(emu::LineByte);
  if (f.in_use_before != 0U) {
    EXPECT_LT(f.in_use_after, f.in_use_before + kept_everything / 1000U + 4096U)
        << "the heap grew from " << f.in_use_before << " to " << f.in_use_after << " bytes";
  }
}

}  // namespace korvel::board_test
