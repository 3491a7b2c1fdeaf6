/* Reset and clock control: oscillators, PLL, bus clocks, peripheral clock
 * enables. */
#ifndef KORVEL_STM32F3XX_HAL_RCC_H
#define KORVEL_STM32F3XX_HAL_RCC_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  /* A zeroed structure holds RCC_PLL_NONE here, which is a different value from RCC_PLL_OFF;
     switching the PLL off has to be asked for explicitly. */
  uint32_t PLLState;  /* RCC_PLL_NONE, RCC_PLL_OFF or RCC_PLL_ON */
  /* The source fixes what PLLMUL multiplies. With the 8 MHz HSI the PLL input is 4 MHz, so
     RCC_PLL_MUL16 gives 64 MHz; an 8 MHz HSE with predivider 1 and RCC_PLL_MUL9 gives 72 MHz. */
  uint32_t PLLSource; /* RCC_PLLSOURCE_HSI (HSI/2) or RCC_PLLSOURCE_HSE (HSE/PREDIV) */
  uint32_t PLLMUL;    /* RCC_PLL_MUL2 to RCC_PLL_MUL16 */
} RCC_PLLInitTypeDef;

typedef struct
{
  /* A mask: RCC_OSCILLATORTYPE_HSE and RCC_OSCILLATORTYPE_HSI together make 3. A state field
     counts only if its block's bit is set here. */
  uint32_t OscillatorType; /* RCC_OSCILLATORTYPE_*: which blocks are applied */
  uint32_t HSEState;
  uint32_t HSEPredivValue; /* RCC_HSE_PREDIV_DIV1 to DIV16 */
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct
{
  /* A mask too; all four RCC_CLOCKTYPE_* bits together make 0x0F. */
  uint32_t ClockType;      /* RCC_CLOCKTYPE_*: which clocks are applied */
  uint32_t SYSCLKSource;   /* RCC_SYSCLKSOURCE_* */
  uint32_t AHBCLKDivider;  /* RCC_SYSCLK_DIV* */
  uint32_t APB1CLKDivider; /* RCC_HCLK_DIV* */
  /* Uses the same codes as APB1CLKDivider, so a value must be moved to the PPRE2 position before
     it goes into the register. */
  uint32_t APB2CLKDivider; /* RCC_HCLK_DIV* */
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE (0x00000000U)
#define RCC_OSCILLATORTYPE_HSE (0x00000001U)
#define RCC_OSCILLATORTYPE_HSI (0x00000002U)
#define RCC_OSCILLATORTYPE_LSE (0x00000004U)
#define RCC_OSCILLATORTYPE_LSI (0x00000008U)

#define RCC_HSE_OFF (0x00000000U)
#define RCC_HSE_ON RCC_CR_HSEON
/* Contains the HSEON bit as well, so a test of that bit alone can't tell bypass from RCC_HSE_ON. */
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)

#define RCC_HSE_PREDIV_DIV1 (0x00000000U)
/* The code is the divisor minus one: 1 divides by 2. */
#define RCC_HSE_PREDIV_DIV2 (0x00000001U)

#define RCC_HSI_OFF (0x00000000U)
#define RCC_HSI_ON RCC_CR_HSION
#define RCC_HSICALIBRATION_DEFAULT (0x10U)

#define RCC_LSE_OFF (0x00000000U)
#define RCC_LSI_OFF (0x00000000U)

#define RCC_PLL_NONE (0x00000000U)
#define RCC_PLL_OFF (0x00000001U)
#define RCC_PLL_ON (0x00000002U)

#define RCC_PLLSOURCE_HSI RCC_CFGR_PLLSRC_HSI_DIV2
#define RCC_PLLSOURCE_HSE RCC_CFGR_PLLSRC_HSE_PREDIV

/* PLLMUL field codes: multiplier - 2, at bit 18. */
#define RCC_PLL_MUL2 (0x0U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL3 (0x1U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL4 (0x2U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL5 (0x3U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL6 (0x4U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL7 (0x5U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL8 (0x6U << RCC_CFGR_PLLMUL_Pos)
/* Multiplier 9 has code 9 - 2 = 7, and 7 shifted left by 18 is 0x1C0000. The values are already in
   register position and must not be shifted again. */
#define RCC_PLL_MUL9 (0x7U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL10 (0x8U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL11 (0x9U << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL12 (0xAU << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL13 (0xBU << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL14 (0xCU << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL15 (0xDU << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL16 (0xEU << RCC_CFGR_PLLMUL_Pos)

#define RCC_CLOCKTYPE_SYSCLK (0x00000001U)
#define RCC_CLOCKTYPE_HCLK (0x00000002U)
#define RCC_CLOCKTYPE_PCLK1 (0x00000004U)
#define RCC_CLOCKTYPE_PCLK2 (0x00000008U)

#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE RCC_CFGR_SW_HSE
/* The PLL must be running before it is selected as the system clock. */
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL

#define RCC_SYSCLK_DIV1 RCC_CFGR_HPRE_DIV1
/* Dividers chain: HPRE divides SYSCLK into HCLK, and the APB dividers then divide HCLK. At 72 MHz,
   RCC_SYSCLK_DIV2 with RCC_HCLK_DIV2 leaves an APB clock of 18 MHz. */
#define RCC_SYSCLK_DIV2 RCC_CFGR_HPRE_DIV2

/* APB dividers, as PPRE1 field values; PPRE2 is the same code 3 bits up. */
#define RCC_HCLK_DIV1 RCC_CFGR_PPRE1_DIV1
#define RCC_HCLK_DIV2 RCC_CFGR_PPRE1_DIV2
#define RCC_HCLK_DIV4 RCC_CFGR_PPRE1_DIV4
#define RCC_HCLK_DIV8 RCC_CFGR_PPRE1_DIV8
#define RCC_HCLK_DIV16 RCC_CFGR_PPRE1_DIV16

/* Time-outs of the oscillator and clock-switch waits, in milliseconds. */
#define HSE_TIMEOUT_VALUE HSE_STARTUP_TIMEOUT
#define PLL_TIMEOUT_VALUE (2U)
#define CLOCKSWITCH_TIMEOUT_VALUE (5000U)

/* Peripheral clock enables; each reads its bit back, which holds the core
 * until the clock is running. */
#define KORVEL_RCC_CLK_ENABLE(REG, BIT)     \
  do                                        \
  {                                         \
    __IO uint32_t tmpreg;                   \
    SET_BIT(RCC->REG, BIT);                 \
    tmpreg = READ_BIT(RCC->REG, BIT);       \
    UNUSED(tmpreg);                         \
  } while (0)

/* The first argument is a register member name, expanded to RCC->AHBENR. The OR keeps the other
   enables in that register, so repeating a call changes nothing. A peripheral's clock has to be on
   before its registers are written. */
#define __HAL_RCC_GPIOA_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIODEN)
#define __HAL_RCC_GPIOE_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOEEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_USART1_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() KORVEL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct);
/* Flash needs more wait states as HCLK rises, so FLatency has to suit the HCLK that this structure
   selects. */
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

#ifdef __cplusplus
}
#endif

#include "stm32f3xx_hal_rcc_ex.h"

#endif /* KORVEL_STM32F3XX_HAL_RCC_H */
