/*
 * System start-up of the STM32F303xC: the first call of the reset handler,
 * the core clock variable and the prescaler tables.
 *
 * SystemInit runs before .data is copied and .bss cleared, so it uses no
 * static variable. It leaves RCC at its reset state (the clock tree is
 * brought up in main) and does not touch SCB VTOR: the core takes the vector
 * table from address 0, where the boot configuration maps the start of flash.
 */
#include "stm32f3xx.h"

/* HCLK in Hz: the HSI until HAL_RCC_ClockConfig switches to the PLL. */
uint32_t SystemCoreClock = 8000000U;

/* Right shift of SYSCLK for each code of RCC CFGR HPRE. */
const uint8_t AHBPrescTable[16] = {0U, 0U, 0U, 0U, 0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U, 6U, 7U, 8U, 9U};

/* Right shift of HCLK for each code of RCC CFGR PPRE1 and PPRE2. */
const uint8_t APBPrescTable[8] = {0U, 0U, 0U, 0U, 1U, 2U, 3U, 4U};

/* Full access to the FPU (CP10 and CP11), so that floating-point
 * instructions do not fault; the image uses the hard-float calling
 * convention. The barriers make the new access rights hold for the next
 * instruction. */
extern "C" void SystemInit(void)
{
  SET_BIT(SCB->CPACR, SCB_CPACR_CP10_CP11_Msk);
  __DSB();
  __ISB();
}
