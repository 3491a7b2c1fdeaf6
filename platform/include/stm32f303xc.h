/*
 * STM32F303xC device header: interrupt numbers, register blocks, base
 * addresses and the bit names that the firmware and the HAL layer use.
 * Written from the chip's reference facts: names follow the usual register
 * and bit names (USART_ISR_RXNE is bit 5 of USART ISR).
 */
#ifndef KORVEL_STM32F303XC_H
#define KORVEL_STM32F303XC_H

#ifdef __cplusplus
extern "C" {
#endif

/* These macros and the enum below must stay ahead of the core_cm4.h include: that header stops the
   build with #error when __NVIC_PRIO_BITS is missing, and its inline helpers take IRQn_Type
   parameters. */
#define __CM4_REV 0x0001U
#define __MPU_PRESENT 1U
/* Four bits give priorities 0 (most urgent) to 15, held in the top half of a priority byte:
   NVIC_SetPriority stores 5 as 5 << 4 = 0x50. A priority of 16 shifts to 0x100, is masked to 0 and
   so becomes the most urgent level. */
#define __NVIC_PRIO_BITS 4U
#define __Vendor_SysTickConfig 0U
#define __FPU_PRESENT 1U

/* The values are the hardware's vector positions and must not be renumbered. The sign picks the
   register in the core helpers, and for device interrupts the number gives word and bit:
   USART1_IRQn is 37, so NVIC_EnableIRQ writes bit 5 (37 & 31) of ISER[1] (37 >> 5). */
typedef enum
{
  /* NMI and HardFault have fixed priorities and no SHP byte, so they must not be passed to
     NVIC_SetPriority. The first valid exception is MemoryManagement_IRQn: -12 & 0xF = 4, less 4,
     gives SHP[0]; SysTick_IRQn gives SHP[11]. */
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_TSC_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN_TX_IRQn = 19,
  USB_LP_CAN_RX0_IRQn = 20,
  CAN_RX1_IRQn = 21,
  CAN_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_TIM15_IRQn = 24,
  TIM1_UP_TIM16_IRQn = 25,
  TIM1_TRG_COM_TIM17_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
  TIM8_BRK_IRQn = 43,
  TIM8_UP_IRQn = 44,
  TIM8_TRG_COM_IRQn = 45,
  TIM8_CC_IRQn = 46,
  ADC3_IRQn = 47,
  /* Positions 48 to 50 are reserved on this chip, so the explicit values matter: counting on from
     ADC3_IRQn would give a wrong vector. */
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_DAC_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Channel1_IRQn = 56,
  DMA2_Channel2_IRQn = 57,
  DMA2_Channel3_IRQn = 58,
  DMA2_Channel4_IRQn = 59,
  DMA2_Channel5_IRQn = 60,
  ADC4_IRQn = 61,
  COMP1_2_3_IRQn = 64,
  COMP4_5_6_IRQn = 65,
  COMP7_IRQn = 66,
  /* 74 to 76 take the USB interrupts in place of 19, 20 and 42 when the remap bit in SYSCFG is
     set, which frees the vectors shared with CAN. */
  USB_HP_IRQn = 74,
  USB_LP_IRQn = 75,
  USBWakeUp_RMP_IRQn = 76,
  FPU_IRQn = 81
} IRQn_Type;

#ifdef __cplusplus
}
#endif

#include "core_cm4.h"
#include "system_stm32f3xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Register blocks. */
typedef struct
{
  /* Field order and width are the register map: the struct is laid over the peripheral's base, so
     inserting, removing or resizing a field moves every register after it. AHBENR at offset 0x14
     from RCC_BASE 0x40021000 is 0x40021014. */
  __IO uint32_t CR;       /* 0x00 */
  __IO uint32_t CFGR;     /* 0x04 */
  __IO uint32_t CIR;      /* 0x08 */
  __IO uint32_t APB2RSTR; /* 0x0C */
  __IO uint32_t APB1RSTR; /* 0x10 */
  __IO uint32_t AHBENR;   /* 0x14 */
  __IO uint32_t APB2ENR;  /* 0x18 */
  __IO uint32_t APB1ENR;  /* 0x1C */
  __IO uint32_t BDCR;     /* 0x20 */
  __IO uint32_t CSR;      /* 0x24 */
  __IO uint32_t AHBRSTR;  /* 0x28 */
  __IO uint32_t CFGR2;    /* 0x2C */
  __IO uint32_t CFGR3;    /* 0x30 */
} RCC_TypeDef;

typedef struct
{
  __IO uint32_t ACR;     /* 0x00 */
  __IO uint32_t KEYR;    /* 0x04 */
  __IO uint32_t OPTKEYR; /* 0x08 */
  __IO uint32_t SR;      /* 0x0C */
  __IO uint32_t CR;      /* 0x10 */
  __IO uint32_t AR;      /* 0x14 */
  /* Fills the hole at 0x18; without it OBR and WRPR would each sit 4 bytes too low. */
  uint32_t RESERVED;     /* 0x18 */
  __IO uint32_t OBR;     /* 0x1C */
  __IO uint32_t WRPR;    /* 0x20 */
} FLASH_TypeDef;

typedef struct
{
  __IO uint32_t CR;  /* 0x00 */
  __IO uint32_t CSR; /* 0x04 */
} PWR_TypeDef;

typedef struct
{
  __IO uint32_t MODER;   /* 0x00 */
  __IO uint32_t OTYPER;  /* 0x04 */
  __IO uint32_t OSPEEDR; /* 0x08 */
  __IO uint32_t PUPDR;   /* 0x0C */
  __IO uint32_t IDR;     /* 0x10 */
  __IO uint32_t ODR;     /* 0x14 */
  /* The low half sets pins and the high half resets them in one write, so an interrupt cannot come
     between a read and a write as it can with ODR. Pin 5 is set by 1 << 5 and reset by 1 << 21. */
  __IO uint32_t BSRR;    /* 0x18 */
  __IO uint32_t LCKR;    /* 0x1C */
  /* Four bits per pin, eight pins per word: pin 9 uses AFR[1], bits 4 to 7. */
  __IO uint32_t AFR[2];  /* 0x20 AFRL, 0x24 AFRH */
  __IO uint32_t BRR;     /* 0x28 */
} GPIO_TypeDef;

typedef struct
{
  __IO uint32_t CR1;  /* 0x00 */
  __IO uint32_t CR2;  /* 0x04 */
  __IO uint32_t CR3;  /* 0x08 */
  __IO uint32_t BRR;  /* 0x0C */
  __IO uint32_t GTPR; /* 0x10 */
  __IO uint32_t RTOR; /* 0x14 */
  __IO uint32_t RQR;  /* 0x18 */
  __IO uint32_t ISR;  /* 0x1C */
  __IO uint32_t ICR;  /* 0x20 */
  __IO uint32_t RDR;  /* 0x24 */
  __IO uint32_t TDR;  /* 0x28 */
} USART_TypeDef;

/* Memory map. */
#define FLASH_BASE (0x08000000U)
/* Core-coupled RAM is out of reach of the DMA controllers, so DMA buffers must live in SRAM. */
#define CCMDATARAM_BASE (0x10000000U)
#define SRAM_BASE (0x20000000U)
#define PERIPH_BASE (0x40000000U)

#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000U)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000U)
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x08000000U)

#define PWR_BASE (APB1PERIPH_BASE + 0x00007000U)
#define SYSCFG_BASE (APB2PERIPH_BASE + 0x00000000U)
#define USART1_BASE (APB2PERIPH_BASE + 0x00003800U)
#define RCC_BASE (AHB1PERIPH_BASE + 0x00001000U)
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x00002000U)
#define GPIOA_BASE (AHB2PERIPH_BASE + 0x00000000U)
#define GPIOB_BASE (AHB2PERIPH_BASE + 0x00000400U)
#define GPIOC_BASE (AHB2PERIPH_BASE + 0x00000800U)
#define GPIOD_BASE (AHB2PERIPH_BASE + 0x00000C00U)
#define GPIOE_BASE (AHB2PERIPH_BASE + 0x00001000U)
#define GPIOF_BASE (AHB2PERIPH_BASE + 0x00001400U)

/* The platform backend decides where each block lives, so code that must also run on the host has
   to use these names and not cast the base addresses itself. */
#define PWR KORVEL_REG_BLOCK(PWR_TypeDef, PWR_BASE)
#define USART1 KORVEL_REG_BLOCK(USART_TypeDef, USART1_BASE)
#define RCC KORVEL_REG_BLOCK(RCC_TypeDef, RCC_BASE)
/* The controller's registers at FLASH_R_BASE; FLASH_BASE is the start of the flash memory itself. */
#define FLASH KORVEL_REG_BLOCK(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOE_BASE)
#define GPIOF KORVEL_REG_BLOCK(GPIO_TypeDef, GPIOF_BASE)

/* RCC CR */
#define RCC_CR_HSION (1U << 0U)
#define RCC_CR_HSIRDY (1U << 1U)
#define RCC_CR_HSITRIM_Pos 3U
#define RCC_CR_HSITRIM_Msk (0x1FU << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSICAL_Pos 8U
#define RCC_CR_HSICAL_Msk (0xFFU << RCC_CR_HSICAL_Pos)
#define RCC_CR_HSEON (1U << 16U)
#define RCC_CR_HSERDY (1U << 17U)
#define RCC_CR_HSEBYP (1U << 18U)
#define RCC_CR_CSSON (1U << 19U)
/* Source, multiplier and PREDIV may be changed only while the PLL is off; after setting this bit,
   wait for PLLRDY before selecting the PLL in SW. */
#define RCC_CR_PLLON (1U << 24U)
#define RCC_CR_PLLRDY (1U << 25U)

/* RCC CFGR */
#define RCC_CFGR_SW_Pos 0U
#define RCC_CFGR_SW_Msk (3U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSI (0U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSE (1U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_PLL (2U << RCC_CFGR_SW_Pos)
/* SWS is the hardware's report of the clock in use, two bits above the SW request. A switch to the
   PLL writes 2 and is complete when the SWS field reads 2 << 2 = 8. */
#define RCC_CFGR_SWS_Pos 2U
#define RCC_CFGR_SWS_Msk (3U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSI (0U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSE (1U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_PLL (2U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE_Msk (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV1 (0U << RCC_CFGR_HPRE_Pos)
/* The top bit of the code turns division on, so divide by 2 is 8 and not 1; PPRE1 works alike,
   with 4 for divide by 2. */
#define RCC_CFGR_HPRE_DIV2 (8U << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 8U
#define RCC_CFGR_PPRE1_Msk (7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV1 (0U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV2 (4U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV4 (5U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV8 (6U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV16 (7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 11U
#define RCC_CFGR_PPRE2_Msk (7U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PLLSRC_Pos 16U /* F303xC: bit 16 alone, 0 = HSI/2, 1 = HSE/PREDIV */
#define RCC_CFGR_PLLSRC_Msk (1U << RCC_CFGR_PLLSRC_Pos)
#define RCC_CFGR_PLLSRC RCC_CFGR_PLLSRC_Msk
#define RCC_CFGR_PLLSRC_HSI_DIV2 (0U)
#define RCC_CFGR_PLLSRC_HSE_PREDIV (1U << RCC_CFGR_PLLSRC_Pos)
/* The same physical bit as bit 0 of CFGR2 PREDIV, so a write to either changes the other. */
#define RCC_CFGR_PLLXTPRE (1U << 17U)
/* The code is the factor less 2: times 9 is 7 << 18, which turns 8 MHz into 72 MHz. */
#define RCC_CFGR_PLLMUL_Pos 18U
#define RCC_CFGR_PLLMUL_Msk (0xFU << RCC_CFGR_PLLMUL_Pos)

/* RCC AHBENR */
#define RCC_AHBENR_DMA1EN (1U << 0U)
#define RCC_AHBENR_SRAMEN (1U << 2U)
#define RCC_AHBENR_FLITFEN (1U << 4U)
#define RCC_AHBENR_GPIOAEN (1U << 17U)
#define RCC_AHBENR_GPIOBEN (1U << 18U)
#define RCC_AHBENR_GPIOCEN (1U << 19U)
#define RCC_AHBENR_GPIODEN (1U << 20U)
#define RCC_AHBENR_GPIOEEN (1U << 21U)
#define RCC_AHBENR_GPIOFEN (1U << 22U)

/* RCC APB2ENR, APB1ENR */
#define RCC_APB2ENR_SYSCFGEN (1U << 0U)
#define RCC_APB2ENR_USART1EN (1U << 14U)
#define RCC_APB1ENR_PWREN (1U << 28U)

/* RCC CFGR2, CFGR3 */
#define RCC_CFGR2_PREDIV_Pos 0U
/* The divisor is the code plus 1, so 0 passes HSE undivided and 1 halves it. */
#define RCC_CFGR2_PREDIV_Msk (0xFU << RCC_CFGR2_PREDIV_Pos)
#define RCC_CFGR2_PREDIV RCC_CFGR2_PREDIV_Msk
#define RCC_CFGR3_USART1SW_Pos 0U
#define RCC_CFGR3_USART1SW_Msk (3U << RCC_CFGR3_USART1SW_Pos)
#define RCC_CFGR3_USART1SW_PCLK2 (0U << RCC_CFGR3_USART1SW_Pos)
#define RCC_CFGR3_USART1SW_SYSCLK (1U << RCC_CFGR3_USART1SW_Pos)
#define RCC_CFGR3_USART1SW_LSE (2U << RCC_CFGR3_USART1SW_Pos)
#define RCC_CFGR3_USART1SW_HSI (3U << RCC_CFGR3_USART1SW_Pos)

/* FLASH ACR */
#define FLASH_ACR_LATENCY_Pos 0U
/* Wait states: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz. Raise them before speeding the
   clock up and lower them after slowing it down, or the core may fetch wrong data. */
#define FLASH_ACR_LATENCY_Msk (7U << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY FLASH_ACR_LATENCY_Msk
#define FLASH_ACR_HLFCYA (1U << 3U)
#define FLASH_ACR_PRFTBE (1U << 4U)
#define FLASH_ACR_PRFTBS (1U << 5U)

/* USART CR1 */
#define USART_CR1_UE (1U << 0U)
#define USART_CR1_UESM (1U << 1U)
#define USART_CR1_RE (1U << 2U)
#define USART_CR1_TE (1U << 3U)
#define USART_CR1_IDLEIE (1U << 4U)
#define USART_CR1_RXNEIE (1U << 5U)
#define USART_CR1_TCIE (1U << 6U)
#define USART_CR1_TXEIE (1U << 7U)
#define USART_CR1_PEIE (1U << 8U)
#define USART_CR1_PS (1U << 9U)
#define USART_CR1_PCE (1U << 10U)
#define USART_CR1_WAKE (1U << 11U)
/* Word length counts the parity bit: 8 data bits plus parity need M0 together with PCE. */
#define USART_CR1_M0 (1U << 12U)
#define USART_CR1_M USART_CR1_M0
#define USART_CR1_MME (1U << 13U)
#define USART_CR1_CMIE (1U << 14U)
#define USART_CR1_OVER8 (1U << 15U)
#define USART_CR1_RTOIE (1U << 26U)
#define USART_CR1_EOBIE (1U << 27U)
#define USART_CR1_M1 (1U << 28U)

/* USART CR2 */
#define USART_CR2_LBDIE (1U << 6U)
#define USART_CR2_CLKEN (1U << 11U)
#define USART_CR2_STOP_Pos 12U
#define USART_CR2_STOP_Msk (3U << USART_CR2_STOP_Pos)
#define USART_CR2_STOP USART_CR2_STOP_Msk
/* The suffix names bit 1 of the field, not one stop bit: this value, 2, selects two stop bits. */
#define USART_CR2_STOP_1 (2U << USART_CR2_STOP_Pos)
#define USART_CR2_LINEN (1U << 14U)
#define USART_CR2_SWAP (1U << 15U)
#define USART_CR2_RXINV (1U << 16U)
#define USART_CR2_TXINV (1U << 17U)
#define USART_CR2_DATAINV (1U << 18U)
#define USART_CR2_MSBFIRST (1U << 19U)
#define USART_CR2_ABREN (1U << 20U)
#define USART_CR2_RTOEN (1U << 23U)

/* USART CR3 */
#define USART_CR3_EIE (1U << 0U)
#define USART_CR3_IREN (1U << 1U)
#define USART_CR3_HDSEL (1U << 3U)
#define USART_CR3_SCEN (1U << 5U)
#define USART_CR3_DMAR (1U << 6U)
#define USART_CR3_DMAT (1U << 7U)
#define USART_CR3_RTSE (1U << 8U)
#define USART_CR3_CTSE (1U << 9U)
#define USART_CR3_CTSIE (1U << 10U)
#define USART_CR3_ONEBIT (1U << 11U)
#define USART_CR3_OVRDIS (1U << 12U)

/* USART BRR */
#define USART_BRR_DIV_FRACTION_Msk (0xFU)
/* With 16-times oversampling BRR holds clock / baud: 72 MHz / 115200 = 625 = 0x271, mantissa 39
   and fraction 1. */
#define USART_BRR_DIV_MANTISSA_Msk (0xFFF0U)

/* USART RQR */
#define USART_RQR_ABRRQ (1U << 0U)
#define USART_RQR_SBKRQ (1U << 1U)
#define USART_RQR_MMRQ (1U << 2U)
#define USART_RQR_RXFRQ (1U << 3U)
#define USART_RQR_TXFRQ (1U << 4U)

/* USART ISR */
#define USART_ISR_PE (1U << 0U)
#define USART_ISR_FE (1U << 1U)
#define USART_ISR_NE (1U << 2U)
#define USART_ISR_ORE (1U << 3U)
#define USART_ISR_IDLE (1U << 4U)
#define USART_ISR_RXNE (1U << 5U)
/* TC means the last frame has left the line, while TXE says just that TDR can take another byte;
   wait for TC before turning the transmitter off. */
#define USART_ISR_TC (1U << 6U)
#define USART_ISR_TXE (1U << 7U)
#define USART_ISR_LBDF (1U << 8U)
#define USART_ISR_CTSIF (1U << 9U)
#define USART_ISR_CTS (1U << 10U)
#define USART_ISR_RTOF (1U << 11U)
#define USART_ISR_EOBF (1U << 12U)
#define USART_ISR_ABRE (1U << 14U)
#define USART_ISR_ABRF (1U << 15U)
#define USART_ISR_BUSY (1U << 16U)
#define USART_ISR_CMF (1U << 17U)
#define USART_ISR_SBKF (1U << 18U)
#define USART_ISR_RWU (1U << 19U)
#define USART_ISR_WUF (1U << 20U)
#define USART_ISR_TEACK (1U << 21U)
#define USART_ISR_REACK (1U << 22U)

/* USART ICR */
#define USART_ICR_PECF (1U << 0U)
/* Flags are cleared by writing 1 and zeros have no effect, so a plain write suffices. RXNE has no
   bit here: reading RDR clears it. */
#define USART_ICR_FECF (1U << 1U)
#define USART_ICR_NCF (1U << 2U)
#define USART_ICR_ORECF (1U << 3U)
#define USART_ICR_IDLECF (1U << 4U)
#define USART_ICR_TCCF (1U << 6U)
#define USART_ICR_LBDCF (1U << 8U)
#define USART_ICR_CTSCF (1U << 9U)
#define USART_ICR_RTOCF (1U << 11U)
#define USART_ICR_EOBCF (1U << 12U)
#define USART_ICR_CMCF (1U << 17U)
#define USART_ICR_WUCF (1U << 20U)

/* USART RDR, TDR */
#define USART_RDR_RDR (0x1FFU)
/* Nine bits cover the longest word. With parity on, the top bit of the word is the parity bit, so
   a reader of RDR must mask it off: & 0xFF for 8 data bits plus parity. */
#define USART_TDR_TDR (0x1FFU)

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F303XC_H */
