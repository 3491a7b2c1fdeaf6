/* The HAL layer's core: start-up, the millisecond time base. The modules
 * compiled in are chosen by the configuration header stm32f3xx_hal_conf.h. */
#ifndef KORVEL_STM32F3XX_HAL_H
#define KORVEL_STM32F3XX_HAL_H

#include "stm32f3xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum
{
  HAL_TICK_FREQ_10HZ = 100U,
  HAL_TICK_FREQ_100HZ = 10U,
  HAL_TICK_FREQ_1KHZ = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;          /* milliseconds since HAL_Init */
extern uint32_t uwTickPrio;               /* priority of the tick interrupt */
extern HAL_TickFreqTypeDef uwTickFreq;    /* milliseconds per tick */

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_HAL_H */
