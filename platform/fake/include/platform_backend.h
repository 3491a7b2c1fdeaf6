/*
 * Platform backend for host tests: register blocks live in host memory
 * (one zero-filled block per peripheral base address), and the intrinsics
 * are recorded by the fake (see korvel_fake.h).
 */
#ifndef KORVEL_PLATFORM_BACKEND_H
#define KORVEL_PLATFORM_BACKEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host stand-in for the register block at a chip address. */
void *korvel_fake_block(uint32_t base);

void __DMB(void);
void __DSB(void);
void __ISB(void);
void __NOP(void);
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t priMask);

#ifdef __cplusplus
}
#endif

#define KORVEL_REG_BLOCK(type, base) ((type *)korvel_fake_block((uint32_t)(base)))
#define KORVEL_INLINE static inline

#endif /* KORVEL_PLATFORM_BACKEND_H */
