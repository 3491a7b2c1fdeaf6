/*
 * Runs the firmware's main on the host and plays the receive interrupt against it. SetUp() clears
 * the fake, the link state and huart1; start() then creates the firmware object, without which
 * run() throws. feed() alternates send(), which fills the ring, with drain(), which runs passes
 * until the main loop has emptied it. Replies and arming calls are read back from the fake's
 * records.
 */
#include "link_test.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

namespace korvel::test
{

Frame frame(uint32_t sequence, std::string_view payload)
{
  const std::string head = "S," + std::to_string(sequence) + "," + std::string(payload);
  uint32_t sum = 0U;
  for (const char c : head)
  {
    sum += static_cast<uint8_t>(c);
  }
  // Room for two digits and the NUL; the mask keeps the number at two digits. Sequence 1 with
  // payload 0A sums to 0x14D, which gives S,1,0A,4D and the reply A,1,4D.
  char checksum[3];
  (void)std::snprintf(checksum, sizeof checksum, "%02X", static_cast<unsigned>(sum & 0xFFU));
  return {head + "," + checksum, "A," + std::to_string(sequence) + "," + checksum + "\r\n"};
}

void LinkTest::SetUp()
{
  fake::reset();
  reset_link_state();
  std::memset(static_cast<void *>(&huart1), 0, sizeof huart1);
}

void LinkTest::TearDown()
{
  firmware_.reset();
}

void LinkTest::start()
{
  firmware_.emplace(&korvel_firmware_main);
}

fake::Firmware &LinkTest::firmware()
{
  return firmware_.value();
}

uint32_t LinkTest::run(uint32_t passes)
{
  return firmware().run(passes);
}

void LinkTest::drain()
{
  // The guard ends the wait after 1000 passes if the ring does not empty, and a run that makes no
  // pass ends it at once.
  for (uint32_t guard = 0U; (rx_tail != rx_head) && (guard < 1000U); guard++)
  {
    if (run(1U) == 0U)
    {
      return;
    }
  }
}

std::size_t LinkTest::send(std::string_view bytes)
{
  const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
  std::size_t taken = 0U;

  while (taken < bytes.size())
  {
    if constexpr (chunk_image)
    {
      // 70 bytes go as chunks of 32, 32 and 6.
      const std::size_t size = std::min<std::size_t>(32U, bytes.size() - taken);
      if (!fake::deliver_chunk(huart1, std::span<const uint8_t>(data + taken, size)))
      {
        break;
      }
      taken += size;
    }
    else
    {
      if (!fake::deliver_byte(huart1, data[taken]))
      {
        break;
      }
      taken += 1U;
    }
  }
  return taken;
}

void LinkTest::feed(std::string_view bytes)
{
  while (!bytes.empty())
  {
    // 200 bytes fit the 256-byte ring, and each piece starts with the ring drained, so none are
    // dropped. A failed ASSERT leaves feed() only; the calling test goes on.
    const std::string_view piece = bytes.substr(0U, 200U);
    ASSERT_EQ(send(piece), piece.size()) << "reception stays armed while the link is healthy";
    drain();
    bytes.remove_prefix(piece.size());
  }
}

std::vector<std::string> LinkTest::replies()
{
  std::vector<std::string> texts;
  for (const fake::Transmit &t : fake::transmits())
  {
    texts.emplace_back(t.bytes.begin(), t.bytes.end());
  }
  return texts;
}

const fake::Arm &LinkTest::last_arm()
{
  return fake::arms().back();
}

const char *status_name(HAL_StatusTypeDef status)
{
  switch (status)
  {
  case HAL_OK:
    return "HAL_OK";
  case HAL_ERROR:
    return "HAL_ERROR";
  case HAL_BUSY:
    return "HAL_BUSY";
  case HAL_TIMEOUT:
    return "HAL_TIMEOUT";
  }
  return "an unknown status";
}

// The map is taken by value, so the caller's snapshot keeps these words.
Words without_traffic(Words words)
{
  words.erase("rx_head");
  words.erase("rx_tail");
  words.erase("rx_bytes");
  return words;
}

} // namespace korvel::test
