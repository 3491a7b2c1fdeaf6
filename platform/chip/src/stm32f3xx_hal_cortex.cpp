/*
 * Cortex: interrupt priorities and enables, the SysTick timer. Thin wrappers
 * over the core header's NVIC and SysTick helpers.
 */
#include "stm32f3xx_hal.h"

extern "C" void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  NVIC_SetPriorityGrouping(PriorityGroup);
}

/* The priority is encoded for the grouping in force: under
 * NVIC_PRIORITYGROUP_4 the sub-priority is dropped and the register of the
 * interrupt holds PreemptPriority x 16. */
extern "C" void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  NVIC_SetPriority(IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

extern "C" void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  NVIC_EnableIRQ(IRQn);
}

extern "C" void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
  NVIC_DisableIRQ(IRQn);
}

/* 0 when SysTick runs with the given reload, 1 when it does not fit. */
extern "C" uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb)
{
  return SysTick_Config(TicksNumb);
}
