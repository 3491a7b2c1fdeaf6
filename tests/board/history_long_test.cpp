// An hour of back-to-back frames on a board with the default histories, its
// user never draining them: memory stays flat. Some minutes of wall time,
// so it runs only in a build configured with KORVEL_LONG_TESTS=ON (ctest
// -L long); half a minute in history_test.cpp stands for it in the default run.

#include "board_fixture.hpp"
#include "history_load.hpp"

namespace korvel::board_test {
namespace {

using LoadedHourTest = BoardTest;

TEST_P(LoadedHourTest, AUserWhoNeverDrainsRunsAnHourOfBackToBackFramesInFlatMemory) {
  boot();
  ASSERT_EQ(board().options().history_limit, kDefaultHistoryLimit);
  const FlatMemoryFigures f = run_without_draining(board(), seconds(3600));
  print_figures(GetParam().name, f);
  expect_flat(f, kDefaultHistoryLimit);
}

INSTANTIATE_TEST_SUITE_P(Images, LoadedHourTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
