/* Cortex: interrupt priorities and enables, the SysTick timer. */
#ifndef KORVEL_STM32F3XX_HAL_CORTEX_H
#define KORVEL_STM32F3XX_HAL_CORTEX_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values of SCB AIRCR PRIGROUP: group 4 is four bits of pre-emption
 * priority and none of sub-priority. */
#define NVIC_PRIORITYGROUP_0 (0x00000007U)
#define NVIC_PRIORITYGROUP_1 (0x00000006U)
#define NVIC_PRIORITYGROUP_2 (0x00000005U)
#define NVIC_PRIORITYGROUP_3 (0x00000004U)
#define NVIC_PRIORITYGROUP_4 (0x00000003U)

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_HAL_CORTEX_H */
