/*
 * Platform backend for the chip: register blocks live at their addresses,
 * the intrinsics are the Cortex-M4 instructions.
 */
#ifndef KORVEL_PLATFORM_BACKEND_H
#define KORVEL_PLATFORM_BACKEND_H

#include <stdint.h>

#define KORVEL_REG_BLOCK(type, base) ((type *)(base))
#define KORVEL_INLINE static inline __attribute__((always_inline))

#ifdef __cplusplus
extern "C" {
#endif

/* Data memory barrier, full system; also a compiler barrier. */
KORVEL_INLINE void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }
KORVEL_INLINE void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
KORVEL_INLINE void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
KORVEL_INLINE void __NOP(void) { __asm volatile("nop"); }

KORVEL_INLINE void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
KORVEL_INLINE void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }

KORVEL_INLINE uint32_t __get_PRIMASK(void)
{
  uint32_t result;

  __asm volatile("mrs %0, primask" : "=r"(result)::"memory");
  return result;
}

KORVEL_INLINE void __set_PRIMASK(uint32_t priMask)
{
  __asm volatile("msr primask, %0" ::"r"(priMask) : "memory");
}

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_PLATFORM_BACKEND_H */
