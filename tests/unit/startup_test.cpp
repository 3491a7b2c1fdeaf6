/* Start-up of main: the order of the set-up calls, the first arming of
 * reception in each image, and the fatal stop when set-up fails. */
#include <algorithm>
#include <array>

#include "link_test.h"

namespace korvel::test
{
namespace
{

using StartUp = LinkTest;

// Fixed at compile time by the image under test, and used as the last expected milestone.
constexpr const char *arming_call = chunk_image ? "HAL_UARTEx_ReceiveToIdle_IT" : "HAL_UART_Receive_IT";

TEST_F(StartUp, BringsUpHalClockLedPinAndUsart1BeforeArmingReception)
{
  start();

  // Names both arming calls although an image may make only one. If the other were made as well,
  // or instead, it would pass the filter and fail the comparison.
  const std::array<std::string, 8> milestones = {"HAL_Init",
                                                 "HAL_RCC_OscConfig",
                                                 "HAL_RCC_ClockConfig",
                                                 "HAL_RCCEx_PeriphCLKConfig",
                                                 "HAL_GPIO_Init(GPIOB)",
                                                 "HAL_UART_Init",
                                                 "HAL_UART_Receive_IT",
                                                 "HAL_UARTEx_ReceiveToIdle_IT"};
  std::vector<std::string_view> seen;
  // Keeps order and repeats and drops every other call, so a set-up step made twice or out of turn
  // fails, while further HAL calls in between do not matter.
  std::copy_if(fake::calls().begin(), fake::calls().end(), std::back_inserter(seen), [&](std::string_view call) {
    return std::find(milestones.begin(), milestones.end(), call) != milestones.end();
  });
  const std::vector<std::string_view> expected = {"HAL_Init",
                                             "HAL_RCC_OscConfig",
                                             "HAL_RCC_ClockConfig",
                                             "HAL_RCCEx_PeriphCLKConfig",
                                             "HAL_GPIO_Init(GPIOB)",
                                             "HAL_UART_Init",
                                             arming_call};
  EXPECT_EQ(seen, expected) << "main calls HAL_Init, SystemClock_Config, MX_GPIO_Init, MX_USART1_UART_Init, "
                               "then Start_Rx, each once";

  EXPECT_FALSE(firmware().halted().has_value());
  // start() returns before the first pass, so what is checked here is the work of start-up alone.
  EXPECT_EQ(firmware().passes(), 0U);
  EXPECT_TRUE(fake::transmits().empty());
  EXPECT_TRUE(fake::toggles().empty());
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX) << "the first reception is armed";
}

TEST_F(StartUp, ArmsTheReceptionOfItsImage)
{
  start();

  // Exactly one arming is required before front() is read; a second one during start-up would also
  // fail here.
  ASSERT_EQ(fake::arms().size(), 1U);
  const fake::Arm &arm = fake::arms().front();
  EXPECT_EQ(arm.huart, &huart1);
  // This is not a template, so the branch that is not taken must still compile: idle_chunk and
  // rx_byte have to be declared for both images.
  if constexpr (chunk_image)
  {
    EXPECT_EQ(arm.kind, fake::ArmKind::receive_to_idle_it) << "korvel_chunk receives to idle line";
    EXPECT_EQ(arm.buffer, idle_chunk);
    // The whole of idle_chunk, so a larger size would let reception write past its end.
    EXPECT_EQ(arm.size, 32U);
  }
  else
  {
    EXPECT_EQ(arm.kind, fake::ArmKind::receive_it) << "korvel_byte receives one byte per reception";
    EXPECT_EQ(arm.buffer, &rx_byte);
    EXPECT_EQ(arm.size, 1U);
  }
}

struct SetUpStep
{
  const char *what;
  // The operation that is made to fail. uart_arm serves both images, whichever arming call they
  // use.
  fake::Op op;
  HAL_StatusTypeDef result;
  // Selects which half of the test applies: a normal start with one arming, or the fatal stop.
  bool halts;
};

void PrintTo(const SetUpStep &step, std::ostream *out)
{
  *out << step.what << " returns " << status_name(step.result);
}

class StartUpFailure : public LinkTest, public ::testing::WithParamInterface<SetUpStep>
{
};

TEST_P(StartUpFailure, EndsInTheFatalStopWithInterruptsMaskedAndNothingSent)
{
  const SetUpStep &step = GetParam();
  // Must come before start(), which runs the whole of start-up. The result holds for every call of
  // the operation, so repeating the step could not hide the failure.
  fake::results(step.op).always(step.result);

  start();

  if (!step.halts)
  {
    EXPECT_FALSE(firmware().halted().has_value()) << "the result of HAL_Init is not examined";
    EXPECT_EQ(fake::arms().size(), 1U);
    // The checks below hold only for a halted firmware.
    return;
  }
  // Has to stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(firmware().halted().has_value()) << "a failed set-up step ends in Error_Handler";
  EXPECT_EQ(firmware().halted()->primask, 1U) << "Error_Handler masks interrupts";
  EXPECT_EQ(firmware().passes(), 0U) << "the main loop never starts";
  // Counts successful armings rather than all of them: when the first Start_Rx is the failing
  // step, its arming call can be on record with the failed result.
  EXPECT_EQ(std::count_if(fake::arms().begin(), fake::arms().end(),
                          [](const fake::Arm &arm) { return arm.result == HAL_OK; }),
            0)
      << "no reception is armed";
  // A valid frame, which a running link would answer with a reply and an LED toggle. send stops
  // where no reception is armed, so 0 means that not even the first byte was taken.
  EXPECT_EQ(send("S,1,0A,4D\r\n"), 0U) << "nothing is received";
  EXPECT_TRUE(fake::transmits().empty()) << "nothing is sent";
  EXPECT_TRUE(fake::toggles().empty());
}

// Start_Rx appears twice to show that BUSY is as fatal as ERROR at start-up. The shared
// description does no harm, since it is only printed and the cases are told apart by their index.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartUpFailure,
    ::testing::Values(SetUpStep{"HAL_Init", fake::Op::hal_init, HAL_ERROR, false},
                      SetUpStep{"HAL_RCC_OscConfig", fake::Op::rcc_osc_config, HAL_TIMEOUT, true},
                      SetUpStep{"HAL_RCC_ClockConfig", fake::Op::rcc_clock_config, HAL_ERROR, true},
                      SetUpStep{"HAL_RCCEx_PeriphCLKConfig", fake::Op::rcc_periph_clk_config, HAL_ERROR, true},
                      SetUpStep{"HAL_UART_Init", fake::Op::uart_init, HAL_ERROR, true},
                      SetUpStep{"the first Start_Rx", fake::Op::uart_arm, HAL_ERROR, true},
                      SetUpStep{"the first Start_Rx", fake::Op::uart_arm, HAL_BUSY, true}));

} // namespace
} // namespace korvel::test
