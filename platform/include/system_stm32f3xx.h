/* System start-up of the STM32F3xx: the core clock and the prescaler tables. */
#ifndef KORVEL_SYSTEM_STM32F3XX_H
#define KORVEL_SYSTEM_STM32F3XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t SystemCoreClock;        /* HCLK in Hz */
extern const uint8_t AHBPrescTable[16]; /* right shift of SYSCLK per HPRE code */
extern const uint8_t APBPrescTable[8];  /* right shift of HCLK per PPRE code */

void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_SYSTEM_STM32F3XX_H */
