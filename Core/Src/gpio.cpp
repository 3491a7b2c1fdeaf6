/* Pin set-up: the user LED on PB6, driven low before it becomes an output.
 * The USART1 pins are set up with the UART (usart.cpp). */
#include "gpio.h"

#include <cstring>

extern "C" void MX_GPIO_Init(void)
{
  GPIO_InitTypeDef GPIO_InitStruct;

  (void)memset(&GPIO_InitStruct, 0, sizeof GPIO_InitStruct);

  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();

  HAL_GPIO_WritePin(USER_LED_GPIO_Port, USER_LED_Pin, GPIO_PIN_RESET);

  GPIO_InitStruct.Pin = USER_LED_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(USER_LED_GPIO_Port, &GPIO_InitStruct);
}
