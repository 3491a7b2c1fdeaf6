/*
 * Cortex-M4 core: the system control space (SCB, NVIC, SysTick, CPACR) as
 * register blocks, the NVIC and SysTick helpers, and the intrinsics. The
 * intrinsics and the place where a register block lives come from the
 * platform backend (the chip, or the host fake).
 */
#ifndef KORVEL_CORE_CM4_H
#define KORVEL_CORE_CM4_H

#include <stdint.h>

#ifndef __NVIC_PRIO_BITS
#error "the device header defines __NVIC_PRIO_BITS before including the core header"
#endif

#define __I volatile const /* read only */
#define __O volatile       /* write only */
#define __IO volatile      /* read and write */
#define __IM volatile const
#define __OM volatile
#define __IOM volatile

/* KORVEL_REG_BLOCK(type, address), the intrinsics (__DMB, __DSB, __ISB,
 * __NOP, __disable_irq, __enable_irq, __get_PRIMASK, __set_PRIMASK) and
 * KORVEL_INLINE. */
#include "platform_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  __IM uint32_t CPUID;   /* 0x00 */
  __IOM uint32_t ICSR;   /* 0x04 */
  __IOM uint32_t VTOR;   /* 0x08 */
  __IOM uint32_t AIRCR;  /* 0x0C */
  __IOM uint32_t SCR;    /* 0x10 */
  __IOM uint32_t CCR;    /* 0x14 */
  __IOM uint8_t SHP[12]; /* 0x18 to 0x23: system handler priorities 4 to 15 */
  __IOM uint32_t SHCSR;  /* 0x24 */
  __IOM uint32_t CFSR;   /* 0x28 */
  __IOM uint32_t HFSR;   /* 0x2C */
  __IOM uint32_t DFSR;   /* 0x30 */
  __IOM uint32_t MMFAR;  /* 0x34 */
  __IOM uint32_t BFAR;   /* 0x38 */
  __IOM uint32_t AFSR;   /* 0x3C */
  __IM uint32_t PFR[2U]; /* 0x40 */
  __IM uint32_t DFR;     /* 0x48 */
  __IM uint32_t ADR;     /* 0x4C */
  __IM uint32_t MMFR[4U]; /* 0x50 */
  __IM uint32_t ISAR[5U]; /* 0x60 */
  uint32_t RESERVED0[5U];
  __IOM uint32_t CPACR;  /* 0x88 */
} SCB_Type;

typedef struct
{
  __IOM uint32_t CTRL; /* 0x00 */
  __IOM uint32_t LOAD; /* 0x04 */
  __IOM uint32_t VAL;  /* 0x08 */
  __IM uint32_t CALIB; /* 0x0C */
} SysTick_Type;

typedef struct
{
  __IOM uint32_t ISER[8U]; /* 0x000 */
  uint32_t RESERVED0[24U];
  __IOM uint32_t ICER[8U]; /* 0x080 */
  uint32_t RESERVED1[24U];
  __IOM uint32_t ISPR[8U]; /* 0x100 */
  uint32_t RESERVED2[24U];
  __IOM uint32_t ICPR[8U]; /* 0x180 */
  uint32_t RESERVED3[24U];
  __IOM uint32_t IABR[8U]; /* 0x200 */
  uint32_t RESERVED4[56U];
  __IOM uint8_t IP[240U];  /* 0x300 */
  uint32_t RESERVED5[644U];
  __OM uint32_t STIR;      /* 0xE00 */
} NVIC_Type;

#define SCS_BASE (0xE000E000U)
#define SysTick_BASE (SCS_BASE + 0x0010U)
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)

#define SCB KORVEL_REG_BLOCK(SCB_Type, SCB_BASE)
#define SysTick KORVEL_REG_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC KORVEL_REG_BLOCK(NVIC_Type, NVIC_BASE)

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY_VALUE 0x05FAU
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7U << SCB_AIRCR_PRIGROUP_Pos)

#define SCB_CPACR_CP10_CP11_Msk (0xFU << 20U) /* CP10 [21:20], CP11 [23:22] */

#define SysTick_CTRL_COUNTFLAG_Msk (1U << 16U)
#define SysTick_CTRL_CLKSOURCE_Msk (1U << 2U)
#define SysTick_CTRL_TICKINT_Msk (1U << 1U)
#define SysTick_CTRL_ENABLE_Msk (1U << 0U)
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFU)

/* Priority grouping: PRIGROUP is written with the vector key. */
KORVEL_INLINE void NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  const uint32_t group = PriorityGroup & 7U;
  uint32_t reg = SCB->AIRCR;

  reg &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  reg |= (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) | (group << SCB_AIRCR_PRIGROUP_Pos);
  SCB->AIRCR = reg;
}

KORVEL_INLINE uint32_t NVIC_GetPriorityGrouping(void)
{
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

/* Device interrupts (IRQn >= 0) in NVIC IP, system exceptions (IRQn < 0)
 * in SCB SHP; only the top __NVIC_PRIO_BITS bits exist. */
KORVEL_INLINE void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
  const uint8_t value = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU);

  if ((int32_t)IRQn >= 0)
  {
    NVIC->IP[(uint32_t)IRQn] = value;
  }
  else
  {
    SCB->SHP[((uint32_t)IRQn & 0xFU) - 4U] = value;
  }
}

KORVEL_INLINE uint32_t NVIC_GetPriority(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0)
  {
    return (uint32_t)NVIC->IP[(uint32_t)IRQn] >> (8U - __NVIC_PRIO_BITS);
  }
  return (uint32_t)SCB->SHP[((uint32_t)IRQn & 0xFU) - 4U] >> (8U - __NVIC_PRIO_BITS);
}

KORVEL_INLINE void NVIC_EnableIRQ(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0)
  {
    NVIC->ISER[(uint32_t)IRQn >> 5U] = 1U << ((uint32_t)IRQn & 0x1FU);
  }
}

KORVEL_INLINE void NVIC_DisableIRQ(IRQn_Type IRQn)
{
  if ((int32_t)IRQn >= 0)
  {
    NVIC->ICER[(uint32_t)IRQn >> 5U] = 1U << ((uint32_t)IRQn & 0x1FU);
    __DSB();
    __ISB();
  }
}

/* Encodes a pre-emption and sub-priority for the given grouping. */
KORVEL_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority,
                                           uint32_t SubPriority)
{
  const uint32_t group = PriorityGroup & 7U;
  const uint32_t preempt_bits =
      ((7U - group) > __NVIC_PRIO_BITS) ? (uint32_t)__NVIC_PRIO_BITS : (7U - group);
  const uint32_t sub_bits =
      ((group + __NVIC_PRIO_BITS) < 7U) ? 0U : ((group - 7U) + __NVIC_PRIO_BITS);

  return ((PreemptPriority & ((1U << preempt_bits) - 1U)) << sub_bits) |
         (SubPriority & ((1U << sub_bits) - 1U));
}

/* SysTick from the processor clock with its interrupt at the lowest
 * priority; 1 when the reload does not fit in 24 bits. */
KORVEL_INLINE uint32_t SysTick_Config(uint32_t ticks)
{
  if ((ticks - 1U) > SysTick_LOAD_RELOAD_Msk)
  {
    return 1U;
  }
  SysTick->LOAD = ticks - 1U;
  NVIC_SetPriority(SysTick_IRQn, (1U << __NVIC_PRIO_BITS) - 1U);
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0U;
}

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_CORE_CM4_H */
