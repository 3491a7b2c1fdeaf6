/* Reset and clock control, extension: peripheral kernel clock selection. */
#ifndef KORVEL_STM32F3XX_HAL_RCC_EX_H
#define KORVEL_STM32F3XX_HAL_RCC_EX_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  uint32_t PeriphClockSelection; /* RCC_PERIPHCLK_*: which selections are applied */
  uint32_t RTCClockSelection;
  uint32_t Usart1ClockSelection; /* RCC_USART1CLKSOURCE_* */
} RCC_PeriphCLKInitTypeDef;

#define RCC_PERIPHCLK_USART1 (0x00000001U)

#define RCC_USART1CLKSOURCE_PCLK2 RCC_CFGR3_USART1SW_PCLK2
#define RCC_USART1CLKSOURCE_SYSCLK RCC_CFGR3_USART1SW_SYSCLK
#define RCC_USART1CLKSOURCE_LSE RCC_CFGR3_USART1SW_LSE
#define RCC_USART1CLKSOURCE_HSI RCC_CFGR3_USART1SW_HSI

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_HAL_RCC_EX_H */
