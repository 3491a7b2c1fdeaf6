/*
 * Board hook of HAL_Init: the clocks of SYSCFG and PWR, each read back so
 * that the core waits until the clock runs. Nothing else is set up here.
 */
#include "main.h"

extern "C" void HAL_MspInit(void)
{
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}
