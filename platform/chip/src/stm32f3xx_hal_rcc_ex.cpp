/*
 * Reset and clock control, extension: the kernel clock of USART1. Other
 * peripheral clock selections are not part of this layer and give HAL_ERROR.
 */
#include "stm32f3xx_hal.h"

extern "C" HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit)
{
  if ((PeriphClkInit == nullptr) || ((PeriphClkInit->PeriphClockSelection & ~RCC_PERIPHCLK_USART1) != 0U))
  {
    return HAL_ERROR;
  }
  if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0U)
  {
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_USART1SW_Msk, PeriphClkInit->Usart1ClockSelection);
  }
  return HAL_OK;
}
