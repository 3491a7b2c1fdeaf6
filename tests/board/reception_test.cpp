// Reception: how each image hands received bytes to the ring, seen at its
// data callbacks.
#include "board_fixture.hpp"

namespace korvel::board_test {
namespace {

class ReceptionTest : public BoardTest {
 protected:
  // The sizes of the data callbacks that `text` (sent back to back) causes:
  // Size of HAL_UARTEx_RxEventCallback in korvel_chunk, 1 per
  // HAL_UART_RxCpltCallback in korvel_byte.
  std::vector<unsigned> deliveries(std::string_view text) {
    Board& b = board();
    const bool chunked = GetParam().chunked;
    const Symbol callback = b.symbol_or_throw(chunked ? "HAL_UARTEx_RxEventCallback" : "HAL_UART_RxCpltCallback");
    const Symbol other = b.symbol_or_throw(chunked ? "HAL_UART_RxCpltCallback" : "HAL_UARTEx_RxEventCallback");
    b.add_breakpoint(callback.address);
    b.add_breakpoint(other.address);
    b.send(text);
    std::vector<unsigned> sizes;
    const Time end = b.now() + milliseconds(20);
    for (;;) {
      const RunResult r = b.run_until_time(end);
      if (r.reason != StopReason::Breakpoint) {
        EXPECT_EQ(r.reason, StopReason::TimeReached) << describe_stop(r);
        break;
      }
      EXPECT_EQ(r.pc, callback.address) << "the image called the data callback of the other variant";
      sizes.push_back(chunked ? (b.reg(CoreReg::R1) & 0xFFFFU) : 1U);
    }
    b.clear_breakpoints();
    return sizes;
  }

  // A valid request of exactly `length` bytes with its CR LF.
  static std::string request_of_length(std::size_t length) {
    for (std::uint32_t seq : {1U, 10U}) {
      const std::size_t fixed = protocol::request_line(seq, "").size();
      if (length >= fixed && (length - fixed) % 2U == 0U) {
        return protocol::request_line(seq, std::string(length - fixed, 'B'));
      }
    }
    return {};
  }
};

struct BurstCase {
  std::size_t bytes;
  std::vector<unsigned> chunks;  // korvel_chunk's Size values
};

TEST_P(ReceptionTest, BurstsArriveInChunksOfUpTo32OrOneByteAtATime) {
  const BurstCase cases[] = {
      {11, {11}},
      {32, {32}},          // the idle line after a full chunk delivers nothing
      {33, {32, 1}},
      {70, {32, 32, 6}},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes back to back");
    boot();
    const std::string line = request_of_length(c.bytes);
    ASSERT_EQ(line.size(), c.bytes);
    const std::vector<unsigned> sizes = deliveries(line);
    if (GetParam().chunked) {
      EXPECT_EQ(sizes, c.chunks);
    } else {
      EXPECT_EQ(sizes, std::vector<unsigned>(c.bytes, 1U)) << "korvel_byte delivers each byte through its own callback";
    }
    EXPECT_EQ(word("rx_bytes"), c.bytes);
    settle();
    EXPECT_EQ(board().transmitted_text(), *protocol::expected_reply(line.substr(0, line.size() - 2)));
    EXPECT_EQ(word("accepted_lines"), 1U);
  }
}

TEST_P(ReceptionTest, BytesSpreadOutInTimeArriveWhole) {
  boot();
  board().send_with_gaps("S,9,0A,55\r\n", board().bit_time() * 25U);
  settle();
  EXPECT_EQ(board().transmitted_text(), "A,9,55\r\n");
  EXPECT_EQ(word("rx_bytes"), 11U);
  EXPECT_EQ(word("uart_errors"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Images, ReceptionTest, ::testing::Values(kChunk, kByte, kChunkCycles, kByteCycles), image_name);

}  // namespace
}  // namespace korvel::board_test
