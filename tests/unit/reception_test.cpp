/* The USART1 callbacks: what each reception pushes and counts, when it
 * re-arms, and how errors, impossible sizes and a foreign handle are
 * handled. */
#include <array>
#include <cstring>
#include <string>

#include "link_test.h"

namespace korvel::test
{
namespace
{

using Reception = LinkTest;

// Copies by count, so zero bytes are kept. It does not wrap: from + count must stay within the 256
// bytes of rx_ring.
std::string ring_contents(uint32_t from, uint32_t count)
{
  return std::string(reinterpret_cast<const char *>(rx_ring) + from, count);
}

/* One data reception of this image carrying `bytes` (one byte in
 * korvel_byte), with error bits if given. */
bool receive(std::string_view bytes, uint32_t error_bits = 0U)
{
  const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
  if constexpr (chunk_image)
  {
    return fake::deliver_chunk(huart1, std::span<const uint8_t>(data, bytes.size()), error_bits);
  }
  else
  {
    // Delivers the first byte only, so bytes must not be empty.
    return fake::deliver_byte(huart1, data[0], error_bits);
  }
}

// 32 characters fill idle_chunk completely; the other image takes a single byte. The tests derive
// their expected counts from this size, so they hold for both images.
const std::string one_reception = chunk_image ? "0123456789abcdefghijklmnopqrstuv" : "Q";

TEST_F(Reception, PushesCountsAndRearmsEachReception)
{
  start();

  ASSERT_TRUE(receive(one_reception));

  const auto size = static_cast<uint32_t>(one_reception.size());
  EXPECT_EQ(rx_head, size);
  EXPECT_EQ(ring_contents(0U, size), one_reception) << "the bytes are pushed in order";
  EXPECT_EQ(rx_bytes, size) << "rx_bytes counts every byte taken without error";
  EXPECT_EQ(recovery_pending, 0U);
  // One arming call comes from start-up and one from the callback; the comparison with the first
  // shows that buffer and size are the same again.
  ASSERT_EQ(fake::arms().size(), 2U) << "the data callback re-arms reception";
  EXPECT_EQ(last_arm().result, HAL_OK);
  EXPECT_EQ(last_arm().buffer, fake::arms().front().buffer);
  EXPECT_EQ(last_arm().size, fake::arms().front().size);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
}

class ImpossibleChunk : public LinkTest, public ::testing::WithParamInterface<uint16_t>
{
};

TEST_P(ImpossibleChunk, OnlyRaisesRecoveryPending)
{
  start();
  // idle_chunk and a freshly reset ring are both zero, so a wrong push would not show without this
  // fill.
  std::memset(rx_ring, 0xAA, sizeof rx_ring);
  const Words before = link_words();

  fake::deliver_event(huart1, GetParam());

  Words expected = before;
  expected["recovery_pending"] = 1U;
  // The ring words are left in here, because rx_head and rx_bytes must not move either.
  EXPECT_EQ(word_differences(expected, link_words()), "")
      << "an event of Size 0 or above 32 sets recovery_pending and nothing else";
  EXPECT_EQ(ring_contents(0U, 256U), std::string(256U, '\xAA')) << "nothing is pushed";
  EXPECT_EQ(fake::arms().size(), 1U) << "Start_Rx is not called";
}

// The two sizes just outside the valid range of 1 to 32.
INSTANTIATE_TEST_SUITE_P(Size, ImpossibleChunk, ::testing::Values(0U, 33U));

class ErrorBitsInData : public LinkTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(ErrorBitsInData, DropTheDataAndCountTheErrorOnce)
{
  start();
  const Words before = link_words();

  // No pass of the main loop follows, so recovery_pending is still set when the words are
  // compared.
  ASSERT_TRUE(receive(one_reception, GetParam()));

  Words expected = before;
  expected["uart_errors"] = 1U;
  expected["uart_error_flags"] = GetParam();
  expected["recovery_pending"] = 1U;
  EXPECT_EQ(word_differences(expected, link_words()), "")
      << "data with error bits are neither pushed nor counted; the error callback of the same entry "
         "counts the error once";
  EXPECT_EQ(fake::arms().size(), 1U) << "reception is not re-armed";
}

// The last case sets three bits in one delivery: uart_errors still rises by 1, while
// uart_error_flags holds all three.
INSTANTIATE_TEST_SUITE_P(Bits, ErrorBitsInData,
                         ::testing::Values(HAL_UART_ERROR_FE, HAL_UART_ERROR_NE, HAL_UART_ERROR_ORE,
                                           HAL_UART_ERROR_FE | HAL_UART_ERROR_NE | HAL_UART_ERROR_ORE));

class RearmFailure : public LinkTest, public ::testing::WithParamInterface<HAL_StatusTypeDef>
{
};

TEST_P(RearmFailure, RaisesRecoveryAndTheMainLoopRestartsReception)
{
  start();
  // Queued after start(), since the arming call of start-up would otherwise take this result. The
  // callback's re-arm takes it, and the recovery's own arming call succeeds again.
  fake::results(fake::Op::uart_arm).next({GetParam()});

  ASSERT_TRUE(receive(one_reception));
  const auto size = static_cast<uint32_t>(one_reception.size());
  EXPECT_EQ(rx_bytes, size) << "the data are still pushed and counted";
  EXPECT_EQ(rx_head, size);
  EXPECT_EQ(rearm_failures, 1U) << "a failed re-arm in a data callback counts in rearm_failures";
  EXPECT_EQ(recovery_pending, 1U) << "and raises recovery_pending";

  // No pass has run since the push, so the ring still holds every byte and discarded_on_resync
  // must equal size.
  run(1U);
  EXPECT_EQ(fake::aborts().size(), 1U);
  EXPECT_EQ(recoveries, 1U);
  EXPECT_EQ(recovery_pending, 0U);
  EXPECT_EQ(discarded_on_resync, size) << "the recovery flushes what was queued";
  EXPECT_EQ(last_arm().result, HAL_OK);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX) << "the recovery service re-arms reception";
}

INSTANTIATE_TEST_SUITE_P(Results, RearmFailure, ::testing::Values(HAL_BUSY, HAL_ERROR, HAL_TIMEOUT),
                         StatusName{});

TEST_F(Reception, DataWhileRecoveryIsPendingArePushedButNotRearmed)
{
  start();
  // Raises recovery_pending from the interrupt side. A run() before the next reception would let
  // the recovery service clear the flag, and the situation under test would be gone.
  fake::deliver_error(huart1, HAL_UART_ERROR_FE); /* framing error: the reception goes on */
  ASSERT_EQ(recovery_pending, 1U);
  ASSERT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);

  ASSERT_TRUE(receive(one_reception));

  const auto size = static_cast<uint32_t>(one_reception.size());
  EXPECT_EQ(rx_bytes, size) << "a data callback while recovery_pending is 1 pushes and counts its data";
  EXPECT_EQ(ring_contents(0U, size), one_reception);
  EXPECT_EQ(fake::arms().size(), 1U) << "but does not call Start_Rx";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY) << "reception stays off until the recovery service";
  EXPECT_EQ(uart_errors, 1U);
}

TEST_F(Reception, ForeignHandleChangesNothing)
{
  start();
  std::memset(rx_ring, 0xAA, sizeof rx_ring);
  const Words before = link_words();
  UART_HandleTypeDef other{};
  other.Instance = KORVEL_REG_BLOCK(USART_TypeDef, 0x40004400U); /* USART2 */
  // A zeroed handle is in the RESET state, and the HAL arms a reception only from READY.
  other.RxState = HAL_UART_STATE_READY;
  std::array<uint8_t, 32> buffer{};
  const std::array<uint8_t, 3> bytes = {'a', 'b', 'c'};

  // The other handle goes through a received byte, a chunk, events of a possible and an impossible
  // size, a bare completion, and errors with and without data. A callback that ignored the handle
  // would show in the link words, the ring or the number of arming calls.
  ASSERT_EQ(HAL_UART_Receive_IT(&other, buffer.data(), 1U), HAL_OK);
  ASSERT_TRUE(fake::deliver_byte(other, 'x'));
  ASSERT_EQ(HAL_UARTEx_ReceiveToIdle_IT(&other, buffer.data(), 32U), HAL_OK);
  ASSERT_TRUE(fake::deliver_chunk(other, bytes));
  fake::deliver_event(other, 5U);
  fake::deliver_event(other, 0U);
  fake::deliver_rx_complete(other);
  ASSERT_EQ(HAL_UART_Receive_IT(&other, buffer.data(), 1U), HAL_OK);
  ASSERT_TRUE(fake::deliver_byte(other, 'y', HAL_UART_ERROR_FE));
  fake::deliver_error(other, HAL_UART_ERROR_ORE | HAL_UART_ERROR_NE);

  EXPECT_EQ(word_differences(before, link_words()), "")
      << "a callback for another UART changes no counter, flag or ring index";
  EXPECT_EQ(ring_contents(0U, 256U), std::string(256U, '\xAA'));
  // One call from start() and the three made above.
  EXPECT_EQ(fake::arms().size(), 4U) << "only the test's own arming calls: no re-arm for another UART";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
}

#if KORVEL_IDLE_IT
TEST_F(Reception, ChunkIntoARingWithRoomForFewerBytesQueuesWhatFits)
{
  start();
  // One slot stays free to tell a full ring from an empty one, so it holds 255 bytes: (5 - 10) mod
  // 256 = 251 are queued and 4 fit. No pass may run after the indexes are set, or the main loop
  // would start to empty the ring.
  rx_tail = 10U;
  rx_head = 5U; /* 251 bytes queued: room for 4 */
  const std::string chunk = "abcdefghij";

  ASSERT_TRUE(receive(chunk));

  // The head stops at 9, one short of the tail at 10.
  EXPECT_EQ(rx_head, 9U) << "the first 4 bytes are queued";
  EXPECT_EQ(ring_contents(5U, 4U), "abcd");
  EXPECT_EQ(ring_drops, 6U) << "the other Size - k bytes are dropped one by one";
  // The epoch moves once for each dropped byte: 10 - 4 = 6.
  EXPECT_EQ(loss_epoch, 6U);
  EXPECT_EQ(rx_bytes, 10U) << "rx_bytes still grows by Size";
  EXPECT_EQ(fake::arms().size(), 2U) << "the callback carries on and re-arms";
}

TEST_F(Reception, OneByteCallbackInTheChunkImagePushesTheUnusedRxByte)
{
  start();
  std::memset(rx_ring, 0xAA, sizeof rx_ring);

  fake::deliver_rx_complete(huart1);

  EXPECT_EQ(rx_bytes, 1U);
  EXPECT_EQ(rx_head, 1U);
  EXPECT_EQ(rx_ring[0], 0U) << "rx_byte, which nothing fills in korvel_chunk, is pushed";
  ASSERT_EQ(fake::arms().size(), 2U) << "then Start_Rx is called as usual";
  // The kind of reception armed depends on the image, not on the callback that asked for it.
  EXPECT_EQ(last_arm().kind, fake::ArmKind::receive_to_idle_it);
  EXPECT_EQ(last_arm().result, HAL_OK);
}
#else
TEST_F(Reception, EventCallbackInTheByteImagePushesTheUnusedChunk)
{
  start();
  // The fill differs from the zeroed idle_chunk, so the five zeros found below must have been
  // pushed.
  std::memset(rx_ring, 0xAA, sizeof rx_ring);

  fake::deliver_event(huart1, 5U);

  EXPECT_EQ(rx_bytes, 5U);
  EXPECT_EQ(rx_head, 5U);
  EXPECT_EQ(ring_contents(0U, 5U), std::string(5U, '\0'))
      << "idle_chunk, which nothing fills in korvel_byte, is pushed";
  ASSERT_EQ(fake::arms().size(), 2U) << "then Start_Rx is called as usual";
  EXPECT_EQ(last_arm().kind, fake::ArmKind::receive_it);
  EXPECT_EQ(last_arm().result, HAL_OK);
}
#endif

} // namespace
} // namespace korvel::test
