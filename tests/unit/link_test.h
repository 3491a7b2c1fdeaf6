/*
 * The fixture of the link tests: the firmware's main, compiled for the host
 * against the fake platform, with a fresh link state and a fresh fake in
 * every test.
 *
 * Why every test starts clean: the link state is file-scope in the main
 * module and nothing in the firmware ever resets it. Each of its 26
 * variables has external linkage under its own name (the debugger reads them
 * by name), so SetUp zeroes all of them through the declarations of
 * link_state.h, exactly as the start-up code's clearing of .bss does on the
 * chip, and zeroes the handle huart1. CTest also runs every test case in a
 * process of its own, so no state leaks between cases at all; zeroing keeps a
 * case correct when a whole executable is run by hand.
 */
#ifndef KORVEL_TEST_LINK_TEST_H
#define KORVEL_TEST_LINK_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_fake.h"
#include "link_state.h"
#include "usart.h"

/* The firmware's main under its host name (see CMakeLists.txt). */
int korvel_firmware_main();

namespace korvel::test
{

/* Which image this executable was built as. */
inline constexpr bool chunk_image = KORVEL_IDLE_IT != 0;

/* A valid frame for a sequence number and payload, with the reply the
 * firmware owes it (the checksum worked out here, independently). */
struct Frame
{
  std::string line;
  std::string reply;
};
Frame frame(uint32_t sequence, std::string_view payload = "");

class LinkTest : public ::testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;

  /* Runs start-up up to the first pass of the main loop (or the fatal stop). */
  void start();
  fake::Firmware &firmware();

  /* Lets the main loop make this many passes. */
  uint32_t run(uint32_t passes);
  /* Passes until the ring is empty: every queued byte has reached the line
   * assembler. */
  void drain();

  /* The USART1 interrupt delivering bytes as this image's reception takes
   * them: one byte per reception, or chunks of up to 32. Stops when no
   * reception is armed; returns the number of bytes taken. */
  std::size_t send(std::string_view bytes);
  /* send, then drain, in pieces the ring can hold. */
  void feed(std::string_view bytes);

  /* The transmitted replies as text. */
  static std::vector<std::string> replies();
  /* The last arming call. */
  static const fake::Arm &last_arm();

private:
  std::optional<fake::Firmware> firmware_;
};

const char *status_name(HAL_StatusTypeDef status);

/* Names the cases of a test parameterised by a HAL status. */
struct StatusName
{
  std::string operator()(const ::testing::TestParamInfo<HAL_StatusTypeDef> &param) const
  {
    return status_name(param.param);
  }
};

/* Link words without the ring traffic (rx_head, rx_tail, rx_bytes). */
Words without_traffic(Words words);

} // namespace korvel::test

#endif /* KORVEL_TEST_LINK_TEST_H */
