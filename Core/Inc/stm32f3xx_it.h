/* Exception and interrupt handlers bound in the vector table. */
#ifndef KORVEL_STM32F3XX_IT_H
#define KORVEL_STM32F3XX_IT_H

#ifdef __cplusplus
extern "C" {
#endif

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void USART1_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_IT_H */
