/* The receive ring between the USART1 callbacks (producer) and the main
 * loop (consumer), and its flush by the recovery service. */
#include <string>

#include "link_test.h"

namespace korvel::test
{
namespace
{

using Ring = LinkTest;

/* Frames numbered from 1, padded with empty lines to exactly `size` bytes,
 * with the replies they must get in order. */
struct Traffic
{
  std::string bytes;
  std::vector<std::string> replies;
};

// Adds whole frames while the next one and its two line-end bytes still fit, then fills the rest.
// The loop ends because every round makes the traffic longer.
Traffic numbered_frames(std::size_t size)
{
  Traffic traffic;
  for (uint32_t sequence = 1U;; sequence++)
  {
    const Frame f = frame(sequence, "0A");
    if (traffic.bytes.size() + f.line.size() + 2U > size)
    {
      break;
    }
    traffic.bytes += f.line + "\r\n";
    traffic.replies.push_back(f.reply);
  }
  // Each added newline is an empty line, which earns no reply and does not count as invalid, so
  // the padding leaves the expected results alone.
  traffic.bytes.resize(size, '\n');
  return traffic;
}

// Equal indices mean an empty ring, so one of the 256 slots has to stay free: a 256th byte would
// bring rx_head back to rx_tail and make a full ring look empty.
TEST_F(Ring, Holds255BytesAndDropsThe256th)
{
  start();
  const std::string first(255U, 'x');

  ASSERT_EQ(send(first), 255U);
  EXPECT_EQ(rx_head, 255U);
  EXPECT_EQ(ring_drops, 0U) << "255 pushes without a pop all succeed";
  EXPECT_EQ(loss_epoch, 0U);

  ASSERT_EQ(send("y"), 1U);
  EXPECT_EQ(rx_head, 255U) << "a full ring drops the new byte; rx_head does not move";
  EXPECT_EQ(rx_tail, 0U);
  EXPECT_EQ(ring_drops, 1U) << "a byte dropped by a full ring raises ring_drops by 1";
  EXPECT_EQ(loss_epoch, 1U) << "a byte dropped by a full ring raises loss_epoch by 1";
  EXPECT_EQ(rx_bytes, 256U) << "rx_bytes still counts the dropped byte";
  // Nothing was popped, so the bytes still lie in slots 0 to 254 and the memory can be compared
  // directly.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rx_ring), 255U), first)
      << "the queued bytes stay as they are";
}

class RingOrder : public LinkTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(RingOrder, BytesComeOutInTheOrderTheyWentIn)
{
  // Equal indices give an empty ring at any position, so the parameter only moves the place where
  // the bytes wrap.
  rx_head = GetParam();
  rx_tail = GetParam();
  const Traffic traffic = numbered_frames(255U);
  start();

  ASSERT_EQ(send(traffic.bytes), 255U);
  EXPECT_EQ(ring_drops, 0U) << "the ring holds 255 bytes";
  drain();

  EXPECT_EQ(replies(), traffic.replies);
  EXPECT_EQ(sequence_discontinuities, 0U) << "the frames reached the line assembler in order";
  EXPECT_EQ(invalid_lines, 0U);
  // Starting from 250, the tail ends at 505 mod 256 = 249; from 0 it ends at 255.
  EXPECT_EQ(rx_tail, (GetParam() + 255U) % 256U);
  EXPECT_EQ(rx_head, rx_tail);
}

/* From index 0 the bytes fill slots 0 to 254; from 250 they wrap from 255 to 0. */
INSTANTIATE_TEST_SUITE_P(StartIndex, RingOrder, ::testing::Values(0U, 250U));

struct Flush
{
  uint32_t head;
  uint32_t tail;
  uint32_t queued;
};

void PrintTo(const Flush &f, std::ostream *out)
{
  *out << "rx_head " << f.head << " rx_tail " << f.tail;
}

class RingFlush : public LinkTest, public ::testing::WithParamInterface<Flush>
{
};

TEST_P(RingFlush, ResynchronisationCountsTheQueuedBytesAndEmptiesTheRing)
{
  start();
  // The indices are set without sending anything, because the count depends on them alone and not
  // on the ring's contents.
  rx_head = GetParam().head;
  rx_tail = GetParam().tail;
  // Differs from the epoch last seen, which makes the next pass flush without a restart.
  loss_epoch = 1U; /* a ring loss not yet acted on */

  run(1U);

  EXPECT_EQ(discarded_on_resync, GetParam().queued)
      << "a resynchronisation adds the number of queued bytes, (rx_head - rx_tail) mod 256";
  EXPECT_EQ(rx_tail, GetParam().head) << "the flush leaves rx_tail equal to rx_head";
  EXPECT_EQ(rx_head, GetParam().head);
}

// With head 3 and tail 250 the difference is -247, which is 9 mod 256. Head 99 and tail 100 give
// -1, so 255: a full ring that wraps. Equal indices must add 0, not 256.
INSTANTIATE_TEST_SUITE_P(Queued, RingFlush,
                         ::testing::Values(Flush{0U, 0U, 0U}, Flush{17U, 0U, 17U}, Flush{3U, 250U, 9U},
                                           Flush{255U, 0U, 255U}, Flush{99U, 100U, 255U}));

TEST_F(Ring, TakesBytesAgainAfterAFullRingIsFlushed)
{
  start();
  // One byte more than fits: the last is dropped, and that loss is what triggers the flush in the
  // next pass.
  ASSERT_EQ(send(std::string(256U, 'x')), 256U);

  run(1U);
  EXPECT_EQ(discarded_on_resync, 255U) << "a full ring adds 255";

  const Frame f = frame(1U, "0A");
  // The leading line end closes the line being discarded; without it the frame would be swallowed
  // as its remainder.
  feed("\r\n" + f.line + "\r\n");
  EXPECT_EQ(replies(), std::vector<std::string>{f.reply}) << "the first byte pushed after the flush is the next popped";
}

} // namespace
} // namespace korvel::test
