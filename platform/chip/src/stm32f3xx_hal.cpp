/*
 * HAL core: start-up and the millisecond time base.
 *
 * The time base is the SysTick timer: HAL_InitTick programs it for one
 * interrupt per millisecond at the core clock of the moment, the SysTick
 * handler calls HAL_IncTick, and every wait of the HAL measures elapsed time
 * as the unsigned difference HAL_GetTick() - start, so a wait spans the wrap
 * of uwTick unharmed. HAL_InitTick, HAL_IncTick, HAL_GetTick and HAL_MspInit
 * are weak: a board may replace them by name.
 */
#include "stm32f3xx_hal.h"

volatile uint32_t uwTick;                               /* written by the SysTick interrupt only */
uint32_t uwTickPrio = (1UL << __NVIC_PRIO_BITS);        /* no valid priority until HAL_InitTick */
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT; /* 1 ms per tick */

/* Flash prefetch on, four bits of pre-emption priority and none of
 * sub-priority, the 1 kHz tick at TICK_INT_PRIORITY, then the board hook.
 * The tick's result is not reported: HAL_Init always returns HAL_OK. */
extern "C" HAL_StatusTypeDef HAL_Init(void)
{
#if (PREFETCH_ENABLE != 0U)
  __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

extern "C" __weak void HAL_MspInit(void)
{
}

/* One SysTick interrupt per tick at the current SystemCoreClock. Called again
 * by HAL_RCC_ClockConfig with uwTickPrio after every clock change. */
extern "C" __weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / (uint32_t)uwTickFreq)) != 0U)
  {
    return HAL_ERROR;
  }
  if (TickPriority >= (1UL << __NVIC_PRIO_BITS))
  {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

extern "C" __weak void HAL_IncTick(void)
{
  uwTick = uwTick + (uint32_t)uwTickFreq;
}

extern "C" __weak uint32_t HAL_GetTick(void)
{
  return uwTick;
}
